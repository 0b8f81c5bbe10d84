// Processor types and their helpers, shared by the processors' sources and their tests.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "domain/media/codec/h264.h"
#include "domain/media/codec/h265.h"
#include "domain/media/codec/lpcm.h"
#include "domain/media/codec/mpeg4audio.h"
#include "domain/media/codec/opus.h"
#include "domain/media/stream/formatprocessor/processor.h"

namespace corvane::media::formatprocessor {

// The four common fields and the random timestamp start.
class Common : public Processor {
 public:
  std::uint32_t RandomStart() const { return randomStart; }

 protected:
  Common(logging::Logger logger, std::size_t max, bool generate)
      : UDPMaxPayloadSize(max), GenerateRTPPackets(generate), logger_(std::move(logger)) {}

  // Clears the padding and checks the marshalled size against the limit.
  base::Status CheckSize(rtp::Packet& packet) const;
  base::Status DrawRandomStart();
  std::uint32_t Stamp(std::int64_t pts, std::uint32_t packetiser_ts) const {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(pts)) + randomStart + packetiser_ts;
  }

  std::size_t UDPMaxPayloadSize;
  bool GenerateRTPPackets;
  logging::Logger logger_;
  std::uint32_t randomStart = 0;
};

// H.264 parameter sets found in one RTP payload (single unit or STAP-A).
struct H264ExtractedParams {
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
};
H264ExtractedParams rtpH264ExtractParams(const Bytes& payload);
std::vector<Bytes> remuxH264AccessUnit(const format::H264& format, const std::vector<Bytes>& au);

struct H265ExtractedParams {
  std::optional<Bytes> vps;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
};
// `donl`: aggregation packets carry decoding order numbers before their units.
H265ExtractedParams rtpH265ExtractParams(const Bytes& payload, bool donl = false);
std::vector<Bytes> remuxH265AccessUnit(const format::H265& format, const std::vector<Bytes>& au);

class h264 final : public Common {
 public:
  h264(logging::Logger logger, std::size_t max, std::shared_ptr<format::H264> format, bool generate)
      : Common(std::move(logger), max, generate), Format(std::move(format)) {}
  base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                             std::int64_t pts, bool decode) override;
  base::Status ProcessUnit(unit::Unit& unit) override;

 protected:
  base::Status initialize() override;

 private:
  base::Status createEncoder(std::optional<std::uint32_t> ssrc, std::optional<std::uint16_t> seq);
  void updateTrackParametersFromRTPPacket(const Bytes& payload);
  void updateTrackParametersFromAU(const std::vector<Bytes>& au);

  std::shared_ptr<format::H264> Format;
  std::optional<codec::h264::Encoder> encoder;
  std::optional<codec::h264::Decoder> decoder;
};

class h265 final : public Common {
 public:
  h265(logging::Logger logger, std::size_t max, std::shared_ptr<format::H265> format, bool generate)
      : Common(std::move(logger), max, generate), Format(std::move(format)) {}
  base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                             std::int64_t pts, bool decode) override;
  base::Status ProcessUnit(unit::Unit& unit) override;

 protected:
  base::Status initialize() override;

 private:
  base::Status createEncoder(std::optional<std::uint32_t> ssrc, std::optional<std::uint16_t> seq);
  void updateTrackParametersFromRTPPacket(const Bytes& payload);
  void updateTrackParametersFromAU(const std::vector<Bytes>& au);

  std::shared_ptr<format::H265> Format;
  std::optional<codec::h265::Encoder> encoder;
  std::optional<codec::h265::Decoder> decoder;
};

class mpeg4Audio final : public Common {
 public:
  mpeg4Audio(logging::Logger logger, std::size_t max, std::shared_ptr<format::MPEG4Audio> format,
             bool generate)
      : Common(std::move(logger), max, generate), Format(std::move(format)) {}
  base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                             std::int64_t pts, bool decode) override;
  base::Status ProcessUnit(unit::Unit& unit) override;

 protected:
  base::Status initialize() override;

 private:
  codec::mpeg4audio::Layout layout() const;

  std::shared_ptr<format::MPEG4Audio> Format;
  std::optional<codec::mpeg4audio::Encoder> encoder;
  std::optional<codec::mpeg4audio::Decoder> decoder;
};

// G.711 and LPCM share the linear-PCM packetiser: G.711 as 8-bit samples.
template <typename FormatT, typename UnitT>
class pcm final : public Common {
 public:
  pcm(logging::Logger logger, std::size_t max, std::shared_ptr<FormatT> format, bool generate)
      : Common(std::move(logger), max, generate), Format(std::move(format)) {}
  base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                             std::int64_t pts, bool decode) override;
  base::Status ProcessUnit(unit::Unit& unit) override;

 protected:
  base::Status initialize() override;

 private:
  int bitDepth() const;

  std::shared_ptr<FormatT> Format;
  std::optional<codec::lpcm::Encoder> encoder;
  std::optional<codec::lpcm::Decoder> decoder;
};
using g711 = pcm<format::G711, unit::G711>;
using lpcm = pcm<format::LPCM, unit::LPCM>;

class opus final : public Common {
 public:
  opus(logging::Logger logger, std::size_t max, std::shared_ptr<format::Opus> format, bool generate)
      : Common(std::move(logger), max, generate), Format(std::move(format)) {}
  base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                             std::int64_t pts, bool decode) override;
  base::Status ProcessUnit(unit::Unit& unit) override;

 protected:
  base::Status initialize() override;

 private:
  std::shared_ptr<format::Opus> Format;
  std::optional<codec::opus::Encoder> encoder;
  // Set by the first packet processed with `decode`: from then on every packet is decoded.
  bool decoding = false;
};

class generic final : public Common {
 public:
  generic(logging::Logger logger, std::size_t max, std::shared_ptr<format::Format> format, bool generate)
      : Common(std::move(logger), max, generate), Format(std::move(format)) {}
  base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                             std::int64_t pts, bool decode) override;
  base::Status ProcessUnit(unit::Unit& unit) override;

 protected:
  base::Status initialize() override;

 private:
  std::shared_ptr<format::Format> Format;
};

}  // namespace corvane::media::formatprocessor
