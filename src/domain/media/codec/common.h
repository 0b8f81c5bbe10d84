// Shared pieces of the RTP payload formats: decode outcomes, packet numbering and byte helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "domain/media/rtp/bytes.h"
#include "domain/media/rtp/packet.h"

namespace corvane::media::codec {

// What one packet did to a depacketiser. The two incomplete outcomes are not failures: the
// payload is simply not complete yet.
enum class DecodeStatus {
  kComplete,             // a payload is complete and was returned
  kNeedMore,             // more packets are needed to complete the payload
  kNonStartingFragment,  // a non-starting fragment arrived without the starting one
};

// Default largest payload of packets we make (1472-byte packets less the 12-byte header).
inline constexpr std::size_t kDefaultPayloadMaxSize = 1460;

// SSRC, sequence numbers and payload type of the packets a packetiser makes. Without a given SSRC
// or initial sequence number both are drawn from the cryptographic random source.
class PacketNumbering {
 public:
  PacketNumbering(std::uint8_t payload_type, std::optional<std::uint32_t> ssrc,
                  std::optional<std::uint16_t> initial_sequence_number);

  rtp::Packet Make(Bytes payload, bool marker, std::uint32_t timestamp = 0);
  // The packets of one payload cut into `payloads`, in order: timestamp 0, the last one marked.
  std::vector<rtp::Packet> MakeAll(std::vector<Bytes> payloads);
  std::uint32_t SSRC() const { return ssrc_; }
  std::uint8_t PayloadType() const { return payload_type_; }

 private:
  std::uint8_t payload_type_;
  std::uint32_t ssrc_;
  std::uint16_t sequence_number_;
};

// The options of a format whose encoder needs only the packet numbering and the size limit, and of
// one whose payload type is fixed by the format.
struct PacketOptions {
  std::uint8_t payload_type = 96;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint16_t> initial_sequence_number;
  std::size_t payload_max_size = kDefaultPayloadMaxSize;
};
struct FixedTypePacketOptions {
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint16_t> initial_sequence_number;
  std::size_t payload_max_size = kDefaultPayloadMaxSize;
};

// The skeleton every packetiser shares: its options, the numbering of its packets, and New, which
// refuses a payload size limit below `Encoder::kMinPayloadSize` and makes the encoder (a format
// with further rules declares a New of its own, which may end in this one). `Options` holds
// `ssrc`, `initial_sequence_number`, `payload_max_size` and, unless the format has a fixed payload
// type, `payload_type`. An encoder derives from Packetiser<itself, its options> and names it a
// friend, so that New reaches its private constructor and limit.
template <typename Encoder, typename Options>
class Packetiser {
 public:
  static base::Result<Encoder> New(const Options& options) {
    if (options.payload_max_size < Encoder::kMinPayloadSize)
      return base::Fail("payload size limit is too small");
    return Encoder(options);
  }

 protected:
  Packetiser(const Options& options, std::uint8_t payload_type)
      : options_(options), numbering_(payload_type, options.ssrc, options.initial_sequence_number) {}
  explicit Packetiser(const Options& options) : Packetiser(options, options.payload_type) {}

  Options options_;
  PacketNumbering numbering_;
};

// Builds the payloads of several packets in one buffer, so that packetising one payload costs one
// allocation however many packets it makes.
class PayloadArena {
 public:
  explicit PayloadArena(std::size_t reserve) { buf_.reserve(reserve); }
  void Begin() { start_ = buf_.size(); }
  void Put(std::uint8_t b) { buf_.push_back(b); }
  void Put16(std::uint16_t v) {
    buf_.push_back(static_cast<std::uint8_t>(v >> 8));
    buf_.push_back(static_cast<std::uint8_t>(v));
  }
  void Put(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  void End() { parts_.emplace_back(start_, buf_.size() - start_); }
  std::size_t Current() const { return buf_.size() - start_; }
  // The payloads, in order; the arena is empty afterwards.
  std::vector<Bytes> Finish();

 private:
  std::vector<std::uint8_t> buf_;
  std::vector<std::pair<std::size_t, std::size_t>> parts_;
  std::size_t start_ = 0;
};

// Reads big-endian bit fields.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  // Up to 32 bits; fails when fewer remain.
  base::Result<std::uint32_t> Read(int bits);
  std::size_t Remaining() const { return data_.size() * 8 - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Reads the bits of a NAL unit's payload as its RBSP: a 03 byte after two zero bytes (emulation
// prevention) is skipped.
class RbspReader {
 public:
  explicit RbspReader(std::span<const std::uint8_t> payload) : data_(payload) {}
  // Nothing once the data has ended.
  std::optional<bool> Bit();
  // An unsigned Exp-Golomb code (ue(v)); nothing when the data ends first or the code is longer
  // than 32 bits.
  std::optional<std::uint32_t> UE();

 private:
  std::span<const std::uint8_t> data_;
  std::size_t next_ = 0;  // next byte of data_
  int zeros_ = 0;         // zero bytes just before next_
  std::uint8_t byte_ = 0;
  int bits_ = 0;  // bits of byte_ not read yet
};

// Writes big-endian bit fields into a zeroed buffer.
class BitWriter {
 public:
  explicit BitWriter(std::span<std::uint8_t> out) : out_(out) {}
  // REQUIRES: bits <= 32 and the buffer has room.
  void Write(std::uint32_t value, int bits);

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

}  // namespace corvane::media::codec
