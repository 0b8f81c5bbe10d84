// Processor types and their helpers, shared by the processors' sources and their tests.
#pragma once

#include <chrono>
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
// `with_params`: the format's SPS and PPS go in front even without an IDR slice.
std::vector<Bytes> remuxH264AccessUnit(const format::H264& format, const std::vector<Bytes>& au,
                                       bool with_params = false);

struct H265ExtractedParams {
  std::optional<Bytes> vps;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
};
// `donl`: aggregation packets carry decoding order numbers before their units.
H265ExtractedParams rtpH265ExtractParams(const Bytes& payload, bool donl = false);
std::vector<Bytes> remuxH265AccessUnit(const format::H265& format, const std::vector<Bytes>& au);

// H.264 and H.265 alike: RTP packets become access units (re-packetised when they exceed the
// payload limit), and access units become RTP packets. `Derived` supplies the codec's parts:
// createEncoder, newDecoder, remux and the two parameter-set updates.
template <class Derived, class UnitT, class FormatT, class EncoderT, class DecoderT>
class AccessUnitProcessor : public Common {
 public:
  base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                             std::int64_t pts, bool decode) override {
    auto& self = static_cast<Derived&>(*this);
    auto u = std::make_shared<UnitT>();
    u->NTP = ntp;
    u->PTS = pts;
    self.updateTrackParametersFromRTPPacket(packet.payload);

    if (!encoder) {
      packet.header.padding = false;
      packet.padding_size = 0;
      if (packet.MarshalSize() > UDPMaxPayloadSize) {
        logger_.Info("RTP packets are too big, remuxing them into smaller ones");
        if (auto s = self.createEncoder(packet.header.ssrc, packet.header.sequence_number); !s)
          return base::Fail(s.error());
      }
    }

    if (decode || decoder || encoder) {
      if (!decoder) decoder.emplace(self.newDecoder());
      const std::uint32_t timestamp = packet.header.timestamp;
      std::vector<Bytes> au;
      auto st = decoder->Decode(packet, au);
      const Arrival previous = std::exchange(last_, Arrival{ntp, pts});
      if (!encoder) u->RTPPackets.push_back(std::move(packet));
      if (!st) return base::Fail(st.error());
      if (*st != codec::DecodeStatus::kComplete) return u;

      // An access unit ended by the next one's first packet has the times of its own packets.
      if (decoder->Timestamp() != timestamp) {
        u->NTP = previous.ntp;
        u->PTS = previous.pts;
      }
      checkOrder(u->PTS);
      u->AU = self.remux(au);
      if (encoder && !u->AU.empty()) {
        auto packets = encoder->Encode(u->AU);
        if (!packets) return base::Fail(packets.error());
        for (auto& p : *packets) p.header.timestamp = decoder->Timestamp();
        u->RTPPackets = std::move(*packets);
      }
      return u;
    }

    u->RTPPackets.push_back(std::move(packet));
    return u;
  }

  base::Status ProcessUnit(unit::Unit& unit) override {
    auto& self = static_cast<Derived&>(*this);
    auto* u = dynamic_cast<UnitT*>(&unit);
    if (u == nullptr) return base::Fail(Derived::kNotThisUnit);
    if (!encoder) return base::Fail("RTP packetiser is not available");
    self.updateTrackParametersFromAU(u->AU);
    checkOrder(u->PTS);
    u->AU = self.remux(u->AU);
    if (u->AU.empty()) return base::Ok();
    auto packets = encoder->Encode(u->AU);
    if (!packets) return base::Fail(packets.error());
    for (auto& p : *packets) p.header.timestamp = Stamp(u->PTS, p.header.timestamp);
    u->RTPPackets = std::move(*packets);
    return base::Ok();
  }

 protected:
  AccessUnitProcessor(logging::Logger logger, std::size_t max, std::shared_ptr<FormatT> format, bool generate)
      : Common(std::move(logger), max, generate), Format(std::move(format)) {}

  std::shared_ptr<FormatT> Format;
  std::optional<EncoderT> encoder;
  std::optional<DecoderT> decoder;

 private:
  struct Arrival {
    unit::Time ntp{};
    std::int64_t pts = 0;
  };

  // Presentation times that go back a little (at most a second) mean B-frames, which browsers play
  // badly or not at all; the stream still goes to every reader as it is. Said once per stream. A
  // step further back is the camera's clock or encoder starting over: said each time, at info.
  void checkOrder(std::int64_t pts) {
    if (have_pts_ && pts < last_unit_pts_) {
      const auto back = last_unit_pts_ - pts;
      const int rate = Format->ClockRate();
      if (rate > 0 && back > rate) {
        logger_.WithField("back", std::chrono::milliseconds(back * 1000 / rate)).Info(Derived::kStepBack);
      } else if (!reordered_) {
        reordered_ = true;
        logger_.Warn(Derived::kReorderedWarning);
      }
    }
    have_pts_ = true;
    last_unit_pts_ = pts;
  }

  Arrival last_;  // of the previous packet
  bool have_pts_ = false;
  std::int64_t last_unit_pts_ = 0;
  bool reordered_ = false;
};

class h264 final
    : public AccessUnitProcessor<h264, unit::H264, format::H264, codec::h264::Encoder, codec::h264::Decoder> {
 public:
  static constexpr const char* kNotThisUnit = "unit is not an H264 unit";
  static constexpr const char* kReorderedWarning =
      "H264 stream has B-frames: browsers show only a few frames a second; turn B-frames off in the camera";
  static constexpr const char* kStepBack =
      "H264 stream's timestamps stepped back: the camera restarted its clock or encoder; playing on";
  h264(logging::Logger logger, std::size_t max, std::shared_ptr<format::H264> format, bool generate)
      : AccessUnitProcessor(std::move(logger), max, std::move(format), generate) {}

 protected:
  base::Status initialize() override;

 private:
  friend AccessUnitProcessor;
  base::Status createEncoder(std::optional<std::uint32_t> ssrc, std::optional<std::uint16_t> seq);
  codec::h264::Decoder newDecoder() const { return codec::h264::Decoder(Format->packetization_mode); }
  // Sets that changed since the last access unit let through go in front of the next one, so
  // readers between key frames learn them at once.
  std::vector<Bytes> remux(const std::vector<Bytes>& au);
  void updateTrackParametersFromRTPPacket(const Bytes& payload);
  void updateTrackParametersFromAU(const std::vector<Bytes>& au);

  bool params_changed_ = false;
};

class h265 final
    : public AccessUnitProcessor<h265, unit::H265, format::H265, codec::h265::Encoder, codec::h265::Decoder> {
 public:
  static constexpr const char* kNotThisUnit = "unit is not an H265 unit";
  static constexpr const char* kReorderedWarning =
      "H265 stream has B-frames, which browsers do not play; turn B-frames off in the camera";
  static constexpr const char* kStepBack =
      "H265 stream's timestamps stepped back: the camera restarted its clock or encoder; playing on";
  h265(logging::Logger logger, std::size_t max, std::shared_ptr<format::H265> format, bool generate)
      : AccessUnitProcessor(std::move(logger), max, std::move(format), generate) {}

 protected:
  base::Status initialize() override;

 private:
  friend AccessUnitProcessor;
  base::Status createEncoder(std::optional<std::uint32_t> ssrc, std::optional<std::uint16_t> seq);
  codec::h265::Decoder newDecoder() const { return codec::h265::Decoder(Format->max_don_diff); }
  std::vector<Bytes> remux(const std::vector<Bytes>& au) const;
  void updateTrackParametersFromRTPPacket(const Bytes& payload);
  void updateTrackParametersFromAU(const std::vector<Bytes>& au);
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

// G.711, G.722 and LPCM share the linear-PCM packetiser: G.711 as 8-bit samples, G.722 as one
// 8-bit mono sample per code-word octet (its RTP clock ticks once per octet).
template <typename FormatT, typename UnitT>
class PCM final : public Common {
 public:
  PCM(logging::Logger logger, std::size_t max, std::shared_ptr<FormatT> format, bool generate)
      : Common(std::move(logger), max, generate), Format(std::move(format)) {}
  base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                             std::int64_t pts, bool decode) override;
  base::Status ProcessUnit(unit::Unit& unit) override;

 protected:
  base::Status initialize() override;

 private:
  int bitDepth() const;
  int channelCount() const;

  std::shared_ptr<FormatT> Format;
  std::optional<codec::lpcm::Encoder> encoder;
  std::optional<codec::lpcm::Decoder> decoder;
};
using g711 = PCM<format::G711, unit::G711>;
using lpcm = PCM<format::LPCM, unit::LPCM>;
using g722 = PCM<format::G722, unit::G722>;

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
