#include <fmt/format.h>

#include "base/random.h"
#include "domain/media/stream/formatprocessor/internal.h"
#include "domain/media/stream/formatprocessor/more.h"

namespace corvane::media::formatprocessor {

base::Result<std::uint32_t> randUint32() { return base::RandomUint32(); }

base::Status Common::CheckSize(rtp::Packet& packet) const {
  packet.header.padding = false;
  packet.padding_size = 0;
  const std::size_t size = packet.MarshalSize();
  if (size > UDPMaxPayloadSize) {
    return base::Fail(
        fmt::format("payload size ({}) is greater than maximum allowed ({})", size, UDPMaxPayloadSize));
  }
  return base::Ok();
}

base::Status Common::DrawRandomStart() {
  auto r = randUint32();
  if (!r) return base::Fail(r.error());
  randomStart = *r;
  return base::Ok();
}

base::Result<std::shared_ptr<Processor>> New(logging::Logger logger, std::size_t udp_max_payload_size,
                                             std::shared_ptr<format::Format> format,
                                             bool generate_rtp_packets) {
  if (!format) return base::Fail("format cannot be nil");
  std::shared_ptr<Processor> p;
  switch (format->GetKind()) {
    case format::Kind::kH264:
      p = std::make_shared<h264>(std::move(logger), udp_max_payload_size,
                                 std::static_pointer_cast<format::H264>(format), generate_rtp_packets);
      break;
    case format::Kind::kH265:
      p = std::make_shared<h265>(std::move(logger), udp_max_payload_size,
                                 std::static_pointer_cast<format::H265>(format), generate_rtp_packets);
      break;
    case format::Kind::kMPEG4Audio:
      p = std::make_shared<mpeg4Audio>(std::move(logger), udp_max_payload_size,
                                       std::static_pointer_cast<format::MPEG4Audio>(format),
                                       generate_rtp_packets);
      break;
    case format::Kind::kG711:
      p = std::make_shared<g711>(std::move(logger), udp_max_payload_size,
                                 std::static_pointer_cast<format::G711>(format), generate_rtp_packets);
      break;
    case format::Kind::kG722:
      p = std::make_shared<g722>(std::move(logger), udp_max_payload_size,
                                 std::static_pointer_cast<format::G722>(format), generate_rtp_packets);
      break;
    case format::Kind::kLPCM:
      p = std::make_shared<lpcm>(std::move(logger), udp_max_payload_size,
                                 std::static_pointer_cast<format::LPCM>(format), generate_rtp_packets);
      break;
    case format::Kind::kOpus:
      p = std::make_shared<opus>(std::move(logger), udp_max_payload_size,
                                 std::static_pointer_cast<format::Opus>(format), generate_rtp_packets);
      break;
    case format::Kind::kVP8:
      p = std::make_shared<vp8>(std::move(logger), udp_max_payload_size,
                                std::static_pointer_cast<format::VP8>(format), generate_rtp_packets);
      break;
    case format::Kind::kVP9:
      p = std::make_shared<vp9>(std::move(logger), udp_max_payload_size,
                                std::static_pointer_cast<format::VP9>(format), generate_rtp_packets);
      break;
    case format::Kind::kAV1:
      p = std::make_shared<av1>(std::move(logger), udp_max_payload_size,
                                std::static_pointer_cast<format::AV1>(format), generate_rtp_packets);
      break;
    case format::Kind::kMPEG4Video:
      p = std::make_shared<mpeg4Video>(std::move(logger), udp_max_payload_size,
                                       std::static_pointer_cast<format::MPEG4Video>(format),
                                       generate_rtp_packets);
      break;
    case format::Kind::kMPEG1Audio:
      p = std::make_shared<mpeg1Audio>(std::move(logger), udp_max_payload_size,
                                       std::static_pointer_cast<format::MPEG1Audio>(format),
                                       generate_rtp_packets);
      break;
    case format::Kind::kMPEG1Video:
      p = std::make_shared<mpeg1Video>(std::move(logger), udp_max_payload_size,
                                       std::static_pointer_cast<format::MPEG1Video>(format),
                                       generate_rtp_packets);
      break;
    case format::Kind::kAC3:
      p = std::make_shared<ac3>(std::move(logger), udp_max_payload_size,
                                std::static_pointer_cast<format::AC3>(format), generate_rtp_packets);
      break;
    case format::Kind::kMJPEG:
      p = std::make_shared<mjpeg>(std::move(logger), udp_max_payload_size,
                                  std::static_pointer_cast<format::MJPEG>(format), generate_rtp_packets);
      break;
    default:
      // Codecs without a processor of their own carry their packets through unchanged.
      p = std::make_shared<generic>(std::move(logger), udp_max_payload_size, format, generate_rtp_packets);
      break;
  }
  if (auto s = p->initialize(); !s) return base::Fail(s.error());
  return p;
}

// --- generic ---

base::Status generic::initialize() {
  if (GenerateRTPPackets) {
    return base::Fail(
        fmt::format("we don't know how to generate RTP packets of format {}", Format->TypeName()));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<unit::Unit>> generic::ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                                    std::int64_t pts, bool) {
  auto u = std::make_shared<unit::Generic>();
  u->NTP = ntp;
  u->PTS = pts;
  if (auto s = CheckSize(packet); !s) return base::Fail(s.error());
  u->RTPPackets.push_back(std::move(packet));
  return u;
}

base::Status generic::ProcessUnit(unit::Unit&) {
  return base::Fail("using a generic unit without RTP is not supported");
}

// --- opus ---

base::Status opus::initialize() {
  if (GenerateRTPPackets) {
    auto e = codec::opus::Encoder::New({.payload_type = Format->PayloadType(),
                                        .ssrc = std::nullopt,
                                        .initial_sequence_number = std::nullopt,
                                        .payload_max_size = UDPMaxPayloadSize - rtp::kHeaderSize});
    if (!e) return base::Fail(e.error());
    encoder.emplace(std::move(*e));
  }
  return DrawRandomStart();
}

base::Result<std::shared_ptr<unit::Unit>> opus::ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                                 std::int64_t pts, bool decode) {
  auto u = std::make_shared<unit::Opus>();
  u->NTP = ntp;
  u->PTS = pts;
  if (auto s = CheckSize(packet); !s) return base::Fail(s.error());
  // Each payload is one Opus packet: nothing to reassemble, and nothing is held between packets.
  if (decode) decoding = true;
  if (decoding) u->Packets.push_back(packet.payload);
  u->RTPPackets.push_back(std::move(packet));
  return u;
}

base::Status opus::ProcessUnit(unit::Unit& unit) {
  auto* u = dynamic_cast<unit::Opus*>(&unit);
  if (u == nullptr) return base::Fail("unit is not an Opus unit");
  if (!encoder) return base::Fail("RTP packetiser is not available");
  std::vector<rtp::Packet> packets;
  packets.reserve(u->Packets.size());
  std::int64_t ts = u->PTS;
  for (const Bytes& p : u->Packets) {
    auto pkt = encoder->Encode(p);
    if (!pkt) return base::Fail(pkt.error());
    pkt->header.timestamp = Stamp(ts, pkt->header.timestamp);
    packets.push_back(std::move(*pkt));
    ts += codec::opus::PacketDuration(p);
  }
  u->RTPPackets = std::move(packets);
  return base::Ok();
}

// --- G.711, G.722 and LPCM ---

template <>
int g711::bitDepth() const {
  return 8;
}
template <>
int g722::bitDepth() const {
  return 8;
}
template <>
int lpcm::bitDepth() const {
  return Format->bit_depth;
}

template <typename FormatT, typename UnitT>
int PCM<FormatT, UnitT>::channelCount() const {
  return Format->channel_count;
}
template <>
int g722::channelCount() const {
  return 1;
}

template <typename FormatT, typename UnitT>
base::Status PCM<FormatT, UnitT>::initialize() {
  if (GenerateRTPPackets) {
    auto e = codec::lpcm::Encoder::New({.payload_type = Format->PayloadType(),
                                        .ssrc = std::nullopt,
                                        .initial_sequence_number = std::nullopt,
                                        .payload_max_size = UDPMaxPayloadSize - rtp::kHeaderSize,
                                        .bit_depth = bitDepth(),
                                        .channel_count = channelCount()});
    if (!e) return base::Fail(e.error());
    encoder.emplace(std::move(*e));
  }
  return DrawRandomStart();
}

template <typename FormatT, typename UnitT>
base::Result<std::shared_ptr<unit::Unit>> PCM<FormatT, UnitT>::ProcessRTPPacket(rtp::Packet packet,
                                                                                unit::Time ntp,
                                                                                std::int64_t pts,
                                                                                bool decode) {
  auto u = std::make_shared<UnitT>();
  u->NTP = ntp;
  u->PTS = pts;
  if (auto s = CheckSize(packet); !s) return base::Fail(s.error());
  if (decode || decoder) {
    if (!decoder) {
      auto d = codec::lpcm::Decoder::New(bitDepth(), channelCount());
      if (!d) return base::Fail(d.error());
      decoder.emplace(std::move(*d));
    }
    Bytes samples;
    auto st = decoder->Decode(packet, samples);
    if (!st) return base::Fail(st.error());
    u->Samples = std::move(samples);
  }
  u->RTPPackets.push_back(std::move(packet));
  return u;
}

template <typename FormatT, typename UnitT>
base::Status PCM<FormatT, UnitT>::ProcessUnit(unit::Unit& unit) {
  auto* u = dynamic_cast<UnitT*>(&unit);
  if (u == nullptr) return base::Fail(fmt::format("unit is not a {} unit", Format->Codec()));
  if (!encoder) return base::Fail("RTP packetiser is not available");
  auto packets = encoder->Encode(u->Samples);
  if (!packets) return base::Fail(packets.error());
  for (auto& p : *packets) p.header.timestamp = Stamp(u->PTS, p.header.timestamp);
  u->RTPPackets = std::move(*packets);
  return base::Ok();
}

template class PCM<format::G711, unit::G711>;
template class PCM<format::G722, unit::G722>;
template class PCM<format::LPCM, unit::LPCM>;

// --- MPEG-4 audio ---

codec::mpeg4audio::Layout mpeg4Audio::layout() const {
  return {.latm = Format->latm,
          .size_length = Format->size_length,
          .index_length = Format->index_length,
          .index_delta_length = Format->index_delta_length};
}

base::Status mpeg4Audio::initialize() {
  if (GenerateRTPPackets) {
    auto e = codec::mpeg4audio::Encoder::New({.payload_type = Format->PayloadType(),
                                              .ssrc = std::nullopt,
                                              .initial_sequence_number = std::nullopt,
                                              .payload_max_size = UDPMaxPayloadSize - rtp::kHeaderSize,
                                              .layout = layout()});
    if (!e) return base::Fail(e.error());
    encoder.emplace(std::move(*e));
  }
  return DrawRandomStart();
}

base::Result<std::shared_ptr<unit::Unit>> mpeg4Audio::ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                                       std::int64_t pts, bool decode) {
  auto u = std::make_shared<unit::MPEG4Audio>();
  u->NTP = ntp;
  u->PTS = pts;
  if (auto s = CheckSize(packet); !s) return base::Fail(s.error());
  if (decode || decoder) {
    if (!decoder) {
      auto d = codec::mpeg4audio::Decoder::New(layout(), Format->cpresent);
      if (!d) return base::Fail(d.error());
      decoder.emplace(std::move(*d));
    }
    std::vector<Bytes> aus;
    auto st = decoder->Decode(packet, aus);
    if (!st) return base::Fail(st.error());
    if (*st == codec::DecodeStatus::kNonStartingFragment) {
      return base::Fail("received a non-starting fragment without any previous starting fragment");
    }
    if (*st == codec::DecodeStatus::kComplete) u->AUs = std::move(aus);
  }
  u->RTPPackets.push_back(std::move(packet));
  return u;
}

base::Status mpeg4Audio::ProcessUnit(unit::Unit& unit) {
  auto* u = dynamic_cast<unit::MPEG4Audio*>(&unit);
  if (u == nullptr) return base::Fail("unit is not an MPEG-4 audio unit");
  if (!encoder) return base::Fail("RTP packetiser is not available");
  auto packets = encoder->Encode(u->AUs);
  if (!packets) return base::Fail(packets.error());
  for (auto& p : *packets) p.header.timestamp = Stamp(u->PTS, p.header.timestamp);
  u->RTPPackets = std::move(*packets);
  return base::Ok();
}

}  // namespace corvane::media::formatprocessor
