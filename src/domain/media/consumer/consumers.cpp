#include <fmt/format.h>

#include "base/random.h"
#include "domain/media/codec/av1.h"
#include "domain/media/codec/vp8.h"
#include "domain/media/codec/vp9.h"
#include "domain/media/consumer/consumer.h"

namespace corvane::media::consumer {

std::int64_t multiplyAndDivide2(std::int64_t v, std::int64_t m, std::int64_t d) {
  const std::int64_t secs = v / d;
  const std::int64_t rem = v % d;
  return secs * m + rem * m / d;
}

std::chrono::nanoseconds timestampToDuration(std::int64_t d, int clock_rate) {
  return std::chrono::nanoseconds(multiplyAndDivide2(d, 1'000'000'000, clock_rate));
}

std::int16_t MulawToLinear(std::uint8_t v) {
  v = static_cast<std::uint8_t>(~v);
  const int sign = v & 0x80;
  const int exponent = (v >> 4) & 0x07;
  const int mantissa = v & 0x0F;
  int sample = ((mantissa << 3) + 0x84) << exponent;
  sample -= 0x84;
  return static_cast<std::int16_t>(sign != 0 ? -sample : sample);
}

std::int16_t AlawToLinear(std::uint8_t v) {
  v ^= 0x55;
  const int sign = v & 0x80;
  const int exponent = (v >> 4) & 0x07;
  const int mantissa = v & 0x0F;
  int sample = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
  return static_cast<std::int16_t>(sign != 0 ? sample : -sample);
}

Bytes ExpandG711(const Bytes& samples, bool mulaw) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto s = static_cast<std::uint16_t>(mulaw ? MulawToLinear(samples[i]) : AlawToLinear(samples[i]));
    out[2 * i] = static_cast<std::uint8_t>(s >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(s);
  }
  return Bytes(std::move(out));
}

std::optional<Found> FindFormat(const description::Session& desc, format::Kind kind) {
  for (const auto& m : desc.medias) {
    if (!m) continue;
    for (const auto& f : m->formats) {
      if (f && f->GetKind() == kind) return Found{m, f};
    }
  }
  return std::nullopt;
}

namespace {

std::uint32_t randUint32() { return base::RandomUint32(); }

template <typename Enc, typename Opts>
base::Result<Enc> MakeEncoder(Opts opts) {
  opts.payload_max_size = kWebRTCPayloadMaxSize;
  return Enc::New(opts);
}

// A gap in the source's numbers (packets lost on the way in) kept as a gap in the numbers sent, of
// at most kMaxToldGap: the browser then holds back the pictures after the loss instead of decoding
// them broken, and plays on from the key frame the camera is asked for (measured in Chromium with
// H.264: more frames decoded at 5 and 10 % loss than passing them on as if nothing was lost, or than
// dropping them until the key frame). A source that jumps far ahead shows as a gap of kMaxToldGap;
// a number behind the last adds nothing.
class SourceGaps {
 public:
  static constexpr std::uint16_t kMaxToldGap = 64;

  // Takes the source's next packet number.
  void Follow(std::uint16_t seq) {
    if (have_source_seq_) {
      const auto gap = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - source_seq_ - 1));
      if (gap > 0)
        skipped_ = static_cast<std::uint16_t>(skipped_ + std::min<std::uint16_t>(gap, kMaxToldGap));
      if (gap < 0) return;
    }
    have_source_seq_ = true;
    source_seq_ = seq;
  }
  void Follow(const unit::Unit& u) {
    for (const auto& p : u.GetRTPPackets()) Follow(p.header.sequence_number);
  }
  // To be added to the numbers of the packets sent.
  std::uint16_t Skipped() const { return skipped_; }

 private:
  bool have_source_seq_ = false;
  std::uint16_t source_seq_ = 0;  // the source's latest number
  std::uint16_t skipped_ = 0;
};

// Packets of one access unit or frame, stamped from the unit's first packet, numbered on past the
// source's gaps.
void WriteEncoded(ConsumerBase& consumer, std::vector<rtp::Packet>& packets, const unit::Unit& u,
                  int clock_rate, SourceGaps& gaps) {
  gaps.Follow(u);
  const std::uint32_t base_ts = u.GetRTPPackets().front().header.timestamp;
  for (auto& p : packets) {
    const std::uint32_t offset = p.header.timestamp;
    p.header.timestamp = offset + base_ts;
    p.header.sequence_number = static_cast<std::uint16_t>(p.header.sequence_number + gaps.Skipped());
    consumer.Send(p, u.GetNTP() + std::chrono::duration_cast<unit::Time::duration>(
                                      timestampToDuration(offset, clock_rate)));
  }
}

// Access units decoded from the source's packets and packetised again for the browser; the source's
// gaps stay gaps (SourceGaps).
class H264Consumer final : public ConsumerBase {
 public:
  H264Consumer(Found f, std::shared_ptr<track::OutgoingTrack> t, codec::h264::Encoder enc,
               logging::Logger logger)
      : ConsumerBase(std::move(f), std::move(t)), encoder(std::move(enc)), logger(std::move(logger)) {}

  base::Status Process(const std::shared_ptr<const unit::Unit>& u) override {
    const auto& packets = u->GetRTPPackets();
    if (packets.empty()) return base::Ok();
    logger.Tracef("H264Consumer processing unit with {} RTP packets", packets.size());
    const auto ntp = u->GetNTP();
    const std::uint32_t base_ts = packets.front().header.timestamp;
    for (const auto& pkt : packets) {
      gaps_.Follow(pkt.header.sequence_number);
      std::vector<Bytes> au;
      auto status = decoder.Decode(pkt, au);
      if (!status) {
        logger.WithError(status.error()).Warn("H264 decode error");
        continue;
      }
      if (*status != codec::DecodeStatus::kComplete || au.empty()) continue;
      auto encoded = encoder.Encode(au);
      if (!encoded) {
        logger.WithError(encoded.error()).Warn("H264 encode error");
        continue;
      }
      const std::size_t n = encoded->size();
      for (std::size_t j = 0; j < n; ++j) {
        rtp::Packet& p = (*encoded)[j];
        p.header.timestamp += base_ts;
        p.header.sequence_number = static_cast<std::uint16_t>(p.header.sequence_number + gaps_.Skipped());
        logger.Tracef("Writing H264 RTP packet {}/{} to WebRTC: seq={} timestamp={} payload_size={}", j + 1,
                      n, p.header.sequence_number, p.header.timestamp, p.payload.size());
        if (auto ok = track_->WriteRTPWithNTP(p, ntp); !ok) {
          logger.WithError(ok.error()).Error("failed to write RTP");
        } else {
          logger.Tracef("Successfully wrote H264 RTP packet {}/{}", j + 1, n);
        }
      }
    }
    return base::Ok();
  }

 private:
  codec::h264::Encoder encoder;
  codec::h264::Decoder decoder{1};
  logging::Logger logger;
  SourceGaps gaps_;
};

class H265Consumer final : public ConsumerBase {
 public:
  H265Consumer(Found f, std::shared_ptr<track::OutgoingTrack> t, codec::h265::Encoder enc)
      : ConsumerBase(std::move(f), std::move(t)), encoder(std::move(enc)) {}

  base::Status Process(const std::shared_ptr<const unit::Unit>& u) override {
    const auto* h = dynamic_cast<const unit::H265*>(u.get());
    if (h == nullptr || h->AU.empty() || h->GetRTPPackets().empty()) return base::Ok();
    if (!firstReceived) {
      firstReceived = true;
    } else if (h->GetPTS() < lastPTS) {
      return base::Fail("WebRTC doesn't support H265 streams with B-frames");
    }
    lastPTS = h->GetPTS();
    auto packets = encoder.Encode(h->AU);
    if (!packets) return base::Ok();
    WriteEncoded(*this, *packets, *h, 90000, gaps_);
    return base::Ok();
  }

 private:
  codec::h265::Encoder encoder;
  SourceGaps gaps_;
  bool firstReceived = false;
  std::int64_t lastPTS = 0;
};

template <typename UnitT, typename EncoderT, auto Member>
class FrameConsumer final : public ConsumerBase {
 public:
  FrameConsumer(Found f, std::shared_ptr<track::OutgoingTrack> t, EncoderT enc)
      : ConsumerBase(std::move(f), std::move(t)), encoder(std::move(enc)) {}

  base::Status Process(const std::shared_ptr<const unit::Unit>& u) override {
    const auto* v = dynamic_cast<const UnitT*>(u.get());
    if (v == nullptr || (v->*Member).empty() || v->GetRTPPackets().empty()) return base::Ok();
    auto packets = encoder.Encode(v->*Member);
    if (!packets) return base::Ok();
    WriteEncoded(*this, *packets, *v, 90000, gaps_);
    return base::Ok();
  }

 private:
  EncoderT encoder;
  SourceGaps gaps_;
};

using VP8Consumer = FrameConsumer<unit::VP8, codec::vp8::Encoder, &unit::VP8::Frame>;
using VP9Consumer = FrameConsumer<unit::VP9, codec::vp9::Encoder, &unit::VP9::Frame>;
using AV1Consumer = FrameConsumer<unit::AV1, codec::av1::Encoder, &unit::AV1::TU>;

// Opus and G.722: copies of the received packets, timestamps as they came.
template <int kClockRate>
class ForwardingConsumer final : public ConsumerBase {
 public:
  ForwardingConsumer(Found f, std::shared_ptr<track::OutgoingTrack> t)
      : ConsumerBase(std::move(f), std::move(t)) {}

  base::Status Process(const std::shared_ptr<const unit::Unit>& u) override {
    const auto& packets = u->GetRTPPackets();
    if (packets.empty()) return base::Ok();
    const std::uint32_t first = packets.front().header.timestamp;
    for (const auto& pkt : packets) {
      rtp::Packet copy = pkt;
      const auto delta = static_cast<std::int64_t>(static_cast<std::uint32_t>(copy.header.timestamp - first));
      Send(copy, u->GetNTP() + std::chrono::duration_cast<unit::Time::duration>(
                                   timestampToDuration(delta, kClockRate)));
    }
    return base::Ok();
  }
};

using OpusConsumer = ForwardingConsumer<48000>;
using G722Consumer = ForwardingConsumer<8000>;

// Samples packetised as 16-bit linear PCM, stamped with a running timestamp of its own.
class LinearConsumer final : public ConsumerBase {
 public:
  LinearConsumer(Found f, std::shared_ptr<track::OutgoingTrack> t, codec::lpcm::Encoder enc, int rate,
                 int channels, std::optional<bool> g711_mulaw, std::uint32_t start)
      : ConsumerBase(std::move(f), std::move(t)),
        encoder(std::move(enc)),
        rate_(rate),
        channels_(channels),
        g711_mulaw_(g711_mulaw),
        curTimestamp(start) {}

  base::Status Process(const std::shared_ptr<const unit::Unit>& u) override {
    Bytes samples;
    if (g711_mulaw_) {
      const auto* g = dynamic_cast<const unit::G711*>(u.get());
      if (g == nullptr || g->Samples.empty()) return base::Ok();
      samples = ExpandG711(g->Samples, *g711_mulaw_);
    } else {
      const auto* l = dynamic_cast<const unit::LPCM*>(u.get());
      if (l == nullptr || l->Samples.empty()) return base::Ok();
      samples = l->Samples;
    }
    auto packets = encoder.Encode(samples);
    if (!packets) return base::Ok();
    for (auto& p : *packets) {
      const std::uint32_t offset = p.header.timestamp;
      p.header.timestamp = curTimestamp;
      Send(p, u->GetNTP() +
                  std::chrono::duration_cast<unit::Time::duration>(timestampToDuration(offset, rate_)));
      curTimestamp += static_cast<std::uint32_t>(p.payload.size() / 2 / static_cast<std::size_t>(channels_));
    }
    return base::Ok();
  }

 private:
  codec::lpcm::Encoder encoder;
  int rate_;
  int channels_;
  std::optional<bool> g711_mulaw_;
  std::uint32_t curTimestamp;
};

// G.711 at 8000 Hz: copies of the received packets on a running timestamp of its own.
class G711StandardConsumer final : public ConsumerBase {
 public:
  G711StandardConsumer(Found f, std::shared_ptr<track::OutgoingTrack> t, int channels, std::uint32_t start)
      : ConsumerBase(std::move(f), std::move(t)), channels_(channels), curTimestamp(start) {}

  base::Status Process(const std::shared_ptr<const unit::Unit>& u) override {
    const auto& packets = u->GetRTPPackets();
    if (packets.empty()) return base::Ok();
    const std::uint32_t first = curTimestamp;
    const auto log = logging::StandardLogger();
    int index = 0;
    for (const auto& pkt : packets) {
      ++index;
      rtp::Packet copy = pkt;
      copy.header.timestamp = curTimestamp;
      curTimestamp += static_cast<std::uint32_t>(copy.payload.size() / static_cast<std::size_t>(channels_));
      const auto delta = static_cast<std::int64_t>(static_cast<std::uint32_t>(copy.header.timestamp - first));
      auto ok = track_->WriteRTPWithNTP(copy, u->GetNTP() + std::chrono::duration_cast<unit::Time::duration>(
                                                                timestampToDuration(delta, 8000)));
      if (!ok) {
        if (log.Enabled(logging::Level::kTrace))
          log.WithError(ok.error()).Tracef("Failed to write G711 RTP packet {}", index);
      } else {
        log.Tracef("Successfully wrote G711 RTP packet {} to WebRTC", index);
      }
    }
    return base::Ok();
  }

 private:
  int channels_;
  std::uint32_t curTimestamp;
};

}  // namespace

base::Result<std::shared_ptr<Consumer>> NewH264Consumer(const logging::Logger& logger,
                                                        const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track) {
  auto found = FindFormat(desc, format::Kind::kH264);
  if (!found) return base::Fail("invalid h264 format");
  auto enc = MakeEncoder<codec::h264::Encoder>(codec::h264::EncoderOptions{});
  if (!enc) return base::Fail(enc.error());
  const auto params = std::static_pointer_cast<format::H264>(found->format)->SafeParams();
  if (!params.sps.empty() && !params.pps.empty()) {
    logger.Debugf("H264 format has SPS (len={}) and PPS (len={})", params.sps.size(), params.pps.size());
  }
  return std::shared_ptr<Consumer>(
      std::make_shared<H264Consumer>(*found, std::move(track), std::move(*enc), logger));
}

base::Result<std::shared_ptr<Consumer>> NewH265Consumer(const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track) {
  auto found = FindFormat(desc, format::Kind::kH265);
  if (!found) return std::shared_ptr<Consumer>();
  auto enc = MakeEncoder<codec::h265::Encoder>(codec::h265::EncoderOptions{});
  if (!enc) return base::Fail(enc.error());
  return std::shared_ptr<Consumer>(std::make_shared<H265Consumer>(*found, std::move(track), std::move(*enc)));
}

base::Result<std::shared_ptr<Consumer>> NewVP8Consumer(const description::Session& desc,
                                                       std::shared_ptr<track::OutgoingTrack> track) {
  auto found = FindFormat(desc, format::Kind::kVP8);
  if (!found) return std::shared_ptr<Consumer>();
  auto enc = MakeEncoder<codec::vp8::Encoder>(codec::vp8::EncoderOptions{});
  if (!enc) return base::Fail(enc.error());
  return std::shared_ptr<Consumer>(std::make_shared<VP8Consumer>(*found, std::move(track), std::move(*enc)));
}

base::Result<std::shared_ptr<Consumer>> NewVP9Consumer(const description::Session& desc,
                                                       std::shared_ptr<track::OutgoingTrack> track) {
  auto found = FindFormat(desc, format::Kind::kVP9);
  if (!found) return std::shared_ptr<Consumer>();
  codec::vp9::EncoderOptions opts;
  opts.initial_picture_id = 8445;
  auto enc = MakeEncoder<codec::vp9::Encoder>(opts);
  if (!enc) return base::Fail(enc.error());
  return std::shared_ptr<Consumer>(std::make_shared<VP9Consumer>(*found, std::move(track), std::move(*enc)));
}

base::Result<std::shared_ptr<Consumer>> NewAV1Consumer(const description::Session& desc,
                                                       std::shared_ptr<track::OutgoingTrack> track) {
  auto found = FindFormat(desc, format::Kind::kAV1);
  if (!found) return std::shared_ptr<Consumer>();
  codec::av1::EncoderOptions opts;
  opts.payload_type = 105;
  auto enc = MakeEncoder<codec::av1::Encoder>(opts);
  if (!enc) return base::Fail(enc.error());
  return std::shared_ptr<Consumer>(std::make_shared<AV1Consumer>(*found, std::move(track), std::move(*enc)));
}

base::Result<std::shared_ptr<Consumer>> NewOpusConsumer(const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track) {
  auto found = FindFormat(desc, format::Kind::kOpus);
  if (!found) return std::shared_ptr<Consumer>();
  return std::shared_ptr<Consumer>(std::make_shared<OpusConsumer>(*found, std::move(track)));
}

base::Result<std::shared_ptr<Consumer>> NewG722Consumer(const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track) {
  auto found = FindFormat(desc, format::Kind::kG722);
  if (!found) return std::shared_ptr<Consumer>();
  return std::shared_ptr<Consumer>(std::make_shared<G722Consumer>(*found, std::move(track)));
}

base::Result<std::shared_ptr<Consumer>> NewG711Consumer(const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track) {
  auto found = FindFormat(desc, format::Kind::kG711);
  if (!found) return std::shared_ptr<Consumer>();
  const auto& g = static_cast<const format::G711&>(*found->format);
  const int channels = g.channel_count > 0 ? g.channel_count : 1;
  if (g.sample_rate == 8000) {
    return std::shared_ptr<Consumer>(
        std::make_shared<G711StandardConsumer>(*found, std::move(track), channels, randUint32()));
  }
  codec::lpcm::EncoderOptions opts;
  opts.bit_depth = 16;
  opts.channel_count = channels;
  auto enc = MakeEncoder<codec::lpcm::Encoder>(opts);
  if (!enc) return base::Fail(base::Wrap(enc.error(), "failed to initialize LPCM encoder"));
  return std::shared_ptr<Consumer>(std::make_shared<LinearConsumer>(
      *found, std::move(track), std::move(*enc), g.sample_rate, channels, g.mulaw, randUint32()));
}

base::Result<std::shared_ptr<Consumer>> NewLPCMConsumer(const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track) {
  auto found = FindFormat(desc, format::Kind::kLPCM);
  if (!found) return std::shared_ptr<Consumer>();
  const auto& l = static_cast<const format::LPCM&>(*found->format);
  const int channels = l.channel_count > 0 ? l.channel_count : 1;
  codec::lpcm::EncoderOptions opts;
  opts.bit_depth = 16;
  opts.channel_count = channels;
  auto enc = MakeEncoder<codec::lpcm::Encoder>(opts);
  if (!enc) return base::Fail(enc.error());
  return std::shared_ptr<Consumer>(std::make_shared<LinearConsumer>(
      *found, std::move(track), std::move(*enc), l.sample_rate, channels, std::nullopt, randUint32()));
}

}  // namespace corvane::media::consumer
