// RTCP packets (RFC 3550 6.4-6.6): sender and receiver reports, source descriptions, goodbye, and
// any other type kept raw. Parsing takes compound packets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::media::rtcp {

enum : std::uint8_t {
  kTypeSenderReport = 200,
  kTypeReceiverReport = 201,
  kTypeSourceDescription = 202,
  kTypeGoodbye = 203,
  kTypeTransportFeedback = 205,
  kTypePayloadSpecificFeedback = 206,
};

// The feedback message type of a Picture Loss Indication (RFC 4585 6.3.1).
inline constexpr std::uint8_t kFormatPictureLossIndication = 1;
// The feedback message type of a Generic NACK (RFC 4585 6.2.1).
inline constexpr std::uint8_t kFormatGenericNack = 1;

struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::uint32_t total_lost = 0;  // 24 bits
  std::uint32_t last_sequence_number = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;
  std::uint32_t delay = 0;
};

class Packet {
 public:
  virtual ~Packet() = default;
  // The packet's type name as logged ("rtcp.SenderReport").
  virtual std::string_view TypeName() const = 0;
  virtual std::uint8_t PacketType() const = 0;
  virtual std::size_t MarshalSize() const = 0;
  virtual base::Result<std::vector<std::uint8_t>> Marshal() const = 0;
};

struct SenderReport final : Packet {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;

  std::string_view TypeName() const override { return "rtcp.SenderReport"; }
  std::uint8_t PacketType() const override { return kTypeSenderReport; }
  std::size_t MarshalSize() const override { return 28 + 24 * reports.size(); }
  base::Result<std::vector<std::uint8_t>> Marshal() const override;
};

struct ReceiverReport final : Packet {
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;

  std::string_view TypeName() const override { return "rtcp.ReceiverReport"; }
  std::uint8_t PacketType() const override { return kTypeReceiverReport; }
  std::size_t MarshalSize() const override { return 8 + 24 * reports.size(); }
  base::Result<std::vector<std::uint8_t>> Marshal() const override;
};

struct SourceDescriptionItem {
  std::uint8_t type = 0;  // 1 CNAME ... 8 PRIV
  std::string text;
};
struct SourceDescriptionChunk {
  std::uint32_t source = 0;
  std::vector<SourceDescriptionItem> items;
};

struct SourceDescription final : Packet {
  std::vector<SourceDescriptionChunk> chunks;

  std::string_view TypeName() const override { return "rtcp.SourceDescription"; }
  std::uint8_t PacketType() const override { return kTypeSourceDescription; }
  std::size_t MarshalSize() const override;
  base::Result<std::vector<std::uint8_t>> Marshal() const override;
};

struct Goodbye final : Packet {
  std::vector<std::uint32_t> sources;
  std::string reason;

  std::string_view TypeName() const override { return "rtcp.Goodbye"; }
  std::uint8_t PacketType() const override { return kTypeGoodbye; }
  std::size_t MarshalSize() const override;
  base::Result<std::vector<std::uint8_t>> Marshal() const override;
};

// A Picture Loss Indication (RFC 4585 6.3.1): asks the sender of `media_ssrc` for a key frame.
// Built to be sent; parsing keeps feedback raw.
struct PictureLossIndication final : Packet {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;

  std::string_view TypeName() const override { return "rtcp.PictureLossIndication"; }
  std::uint8_t PacketType() const override { return kTypePayloadSpecificFeedback; }
  std::size_t MarshalSize() const override { return 12; }
  base::Result<std::vector<std::uint8_t>> Marshal() const override;
};

// A Generic NACK (RFC 4585 6.2.1): asks the sender of `media_ssrc` to send the packets numbered
// `lost` again. Each entry covers a number and the 16 after it, so numbers close together share one.
// Built to be sent; parsing keeps feedback raw.
struct GenericNack final : Packet {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;  // in the order they are to be asked for, each once

  std::string_view TypeName() const override { return "rtcp.GenericNack"; }
  std::uint8_t PacketType() const override { return kTypeTransportFeedback; }
  std::size_t MarshalSize() const override { return 12 + 4 * Entries().size(); }
  base::Result<std::vector<std::uint8_t>> Marshal() const override;
  // The (packet ID, bitmask of the 16 following) pairs that cover `lost`.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> Entries() const;
};

// Any other packet type (feedback, application-defined, extended reports), kept as its bytes.
struct RawPacket final : Packet {
  std::vector<std::uint8_t> data;  // the whole packet, header included

  std::string_view TypeName() const override { return "rtcp.RawPacket"; }
  std::uint8_t PacketType() const override { return data.size() > 1 ? data[1] : 0; }
  std::size_t MarshalSize() const override { return data.size(); }
  base::Result<std::vector<std::uint8_t>> Marshal() const override { return data; }
};

// Parses a compound packet into its parts.
base::Result<std::vector<std::shared_ptr<Packet>>> Unmarshal(std::span<const std::uint8_t> data);
// Concatenates the parts into one compound packet.
base::Result<std::vector<std::uint8_t>> MarshalCompound(const std::vector<std::shared_ptr<Packet>>& packets);

}  // namespace corvane::media::rtcp
