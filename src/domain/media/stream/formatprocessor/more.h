// Processors of VP8, VP9, AV1, MPEG-4 video, MPEG-1/2 audio and video, AC-3 and Motion JPEG.
#pragma once

#include <concepts>
#include <optional>
#include <string_view>
#include <utility>

#include "domain/media/codec/ac3.h"
#include "domain/media/codec/av1.h"
#include "domain/media/codec/mjpeg.h"
#include "domain/media/codec/mpeg1audio.h"
#include "domain/media/codec/mpeg1video.h"
#include "domain/media/codec/mpeg4video.h"
#include "domain/media/codec/vp8.h"
#include "domain/media/codec/vp9.h"
#include "domain/media/stream/formatprocessor/internal.h"

namespace corvane::media::formatprocessor {

// Grants tests the initialisation that New performs.
class ProcessorAccess;

// What distinguishes one packetised codec from another: its records, payload format and the
// payload field of its unit.
struct VP8Codec {
  using FormatT = format::VP8;
  using UnitT = unit::VP8;
  using Encoder = codec::vp8::Encoder;
  using Decoder = codec::vp8::Decoder;
  using Payload = Bytes;
  static constexpr std::string_view kName = "VP8";
  static Payload& Field(UnitT& u) { return u.Frame; }
  static base::Result<Encoder> NewEncoder(const FormatT& f, std::size_t max_payload);
};
struct VP9Codec {
  using FormatT = format::VP9;
  using UnitT = unit::VP9;
  using Encoder = codec::vp9::Encoder;
  using Decoder = codec::vp9::Decoder;
  using Payload = Bytes;
  static constexpr std::string_view kName = "VP9";
  static Payload& Field(UnitT& u) { return u.Frame; }
  static base::Result<Encoder> NewEncoder(const FormatT& f, std::size_t max_payload);
};
struct AV1Codec {
  using FormatT = format::AV1;
  using UnitT = unit::AV1;
  using Encoder = codec::av1::Encoder;
  using Decoder = codec::av1::Decoder;
  using Payload = std::vector<Bytes>;
  static constexpr std::string_view kName = "AV1";
  static Payload& Field(UnitT& u) { return u.TU; }
  static base::Result<Encoder> NewEncoder(const FormatT& f, std::size_t max_payload);
};
struct MJPEGCodec {
  using FormatT = format::MJPEG;
  using UnitT = unit::MJPEG;
  using Encoder = codec::mjpeg::Encoder;
  using Decoder = codec::mjpeg::Decoder;
  using Payload = Bytes;
  static constexpr std::string_view kName = "M-JPEG";
  static Payload& Field(UnitT& u) { return u.Frame; }
  static base::Result<Encoder> NewEncoder(const FormatT& f, std::size_t max_payload);
  // Cameras may send frames in packets above the limit (over TCP): those frames are packetised
  // again by a packetiser that continues the camera's numbering.
  static base::Result<Encoder> NewRemuxer(std::size_t max_payload, std::uint32_t ssrc, std::uint16_t seq);
};
struct MPEG1VideoCodec {
  using FormatT = format::MPEG1Video;
  using UnitT = unit::MPEG1Video;
  using Encoder = codec::mpeg1video::Encoder;
  using Decoder = codec::mpeg1video::Decoder;
  using Payload = Bytes;
  static constexpr std::string_view kName = "MPEG-1/2 video";
  static Payload& Field(UnitT& u) { return u.Frame; }
  static base::Result<Encoder> NewEncoder(const FormatT& f, std::size_t max_payload);
};
struct MPEG1AudioCodec {
  using FormatT = format::MPEG1Audio;
  using UnitT = unit::MPEG1Audio;
  using Encoder = codec::mpeg1audio::Encoder;
  using Decoder = codec::mpeg1audio::Decoder;
  using Payload = std::vector<Bytes>;
  static constexpr std::string_view kName = "MPEG-1/2 audio";
  static Payload& Field(UnitT& u) { return u.Frames; }
  static base::Result<Encoder> NewEncoder(const FormatT& f, std::size_t max_payload);
};
struct AC3Codec {
  using FormatT = format::AC3;
  using UnitT = unit::AC3;
  using Encoder = codec::ac3::Encoder;
  using Decoder = codec::ac3::Decoder;
  using Payload = std::vector<Bytes>;
  static constexpr std::string_view kName = "AC-3";
  static Payload& Field(UnitT& u) { return u.Frames; }
  static base::Result<Encoder> NewEncoder(const FormatT& f, std::size_t max_payload);
};

// Codecs whose oversized packets are packetised again instead of refused.
template <typename Codec>
concept Remuxable = requires(std::size_t max, std::uint32_t ssrc, std::uint16_t seq) {
  { Codec::NewRemuxer(max, ssrc, seq) } -> std::same_as<base::Result<typename Codec::Encoder>>;
};

// The common path: every received packet is checked against the size limit and, once decoding
// has begun, depacketised; a payload that is not complete yet is not an error. A remuxable codec
// switches at its first oversized packet to depacketising every packet and sending each complete
// payload again in packets within the limit, as H.264 does.
template <typename Codec>
class Packetised final : public Common {
 public:
  Packetised(logging::Logger logger, std::size_t max, std::shared_ptr<typename Codec::FormatT> format,
             bool generate)
      : Common(std::move(logger), max, generate), Format(std::move(format)) {}
  base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                             std::int64_t pts, bool decode) override;
  base::Status ProcessUnit(unit::Unit& unit) override;

 protected:
  base::Status initialize() override;

 private:
  friend class ProcessorAccess;

  base::Result<std::shared_ptr<unit::Unit>> remux(const rtp::Packet& packet,
                                                  std::shared_ptr<typename Codec::UnitT> unit);

  std::shared_ptr<typename Codec::FormatT> Format;
  std::optional<typename Codec::Encoder> encoder;
  std::optional<typename Codec::Decoder> decoder;
  // Made at the first oversized packet of a remuxable codec, then used for every packet.
  std::optional<typename Codec::Encoder> remuxer;
};

using vp8 = Packetised<VP8Codec>;
using vp9 = Packetised<VP9Codec>;
using av1 = Packetised<AV1Codec>;
using mjpeg = Packetised<MJPEGCodec>;
using mpeg1Video = Packetised<MPEG1VideoCodec>;
using mpeg1Audio = Packetised<MPEG1AudioCodec>;
using ac3 = Packetised<AC3Codec>;

// MPEG-4 video also keeps the format's configuration (the headers before the first group of
// VOPs) current, and sends it again in front of every group of VOPs.
class mpeg4Video final : public Common {
 public:
  mpeg4Video(logging::Logger logger, std::size_t max, std::shared_ptr<format::MPEG4Video> format,
             bool generate)
      : Common(std::move(logger), max, generate), Format(std::move(format)) {}
  base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                             std::int64_t pts, bool decode) override;
  base::Status ProcessUnit(unit::Unit& unit) override;

 protected:
  base::Status initialize() override;

 private:
  friend class ProcessorAccess;

  void updateTrackParameters(const Bytes& data);
  Bytes remuxFrame(const Bytes& frame) const;

  std::shared_ptr<format::MPEG4Video> Format;
  std::optional<codec::mpeg4video::Encoder> encoder;
  std::optional<codec::mpeg4video::Decoder> decoder;
};

}  // namespace corvane::media::formatprocessor
