#include "domain/media/stream/formatprocessor/more.h"

#include <fmt/format.h>

namespace corvane::media::formatprocessor {
namespace {

template <typename Options>
Options Numbered(std::size_t max_payload) {
  // No SSRC or initial sequence number: the packetiser draws both.
  Options o;
  o.payload_max_size = max_payload;
  return o;
}

}  // namespace

base::Result<VP8Codec::Encoder> VP8Codec::NewEncoder(const FormatT& f, std::size_t max_payload) {
  auto o = Numbered<codec::vp8::EncoderOptions>(max_payload);
  o.payload_type = f.PayloadType();
  return Encoder::New(o);
}

base::Result<VP9Codec::Encoder> VP9Codec::NewEncoder(const FormatT& f, std::size_t max_payload) {
  auto o = Numbered<codec::vp9::EncoderOptions>(max_payload);
  o.payload_type = f.PayloadType();
  return Encoder::New(o);
}

base::Result<AV1Codec::Encoder> AV1Codec::NewEncoder(const FormatT& f, std::size_t max_payload) {
  auto o = Numbered<codec::av1::EncoderOptions>(max_payload);
  o.payload_type = f.PayloadType();
  return Encoder::New(o);
}

// The static payload types: Motion JPEG 26, MPEG-1/2 video 32, MPEG-1/2 audio 14.
base::Result<MJPEGCodec::Encoder> MJPEGCodec::NewEncoder(const FormatT&, std::size_t max_payload) {
  return Encoder::New(Numbered<codec::mjpeg::EncoderOptions>(max_payload));
}

base::Result<MJPEGCodec::Encoder> MJPEGCodec::NewRemuxer(std::size_t max_payload, std::uint32_t ssrc,
                                                         std::uint16_t seq) {
  auto o = Numbered<codec::mjpeg::EncoderOptions>(max_payload);
  o.ssrc = ssrc;
  o.initial_sequence_number = seq;
  return Encoder::New(o);
}

base::Result<MPEG1VideoCodec::Encoder> MPEG1VideoCodec::NewEncoder(const FormatT&, std::size_t max_payload) {
  return Encoder::New(Numbered<codec::mpeg1video::EncoderOptions>(max_payload));
}

base::Result<MPEG1AudioCodec::Encoder> MPEG1AudioCodec::NewEncoder(const FormatT&, std::size_t max_payload) {
  return Encoder::New(Numbered<codec::mpeg1audio::EncoderOptions>(max_payload));
}

// AC-3 keeps the packetiser's default payload limit.
base::Result<AC3Codec::Encoder> AC3Codec::NewEncoder(const FormatT& f, std::size_t) {
  codec::ac3::EncoderOptions o;
  o.payload_type = f.PayloadType();
  return Encoder::New(o);
}

template <typename Codec>
base::Status Packetised<Codec>::initialize() {
  if (GenerateRTPPackets) {
    auto e = Codec::NewEncoder(*Format, UDPMaxPayloadSize - rtp::kHeaderSize);
    if (!e) return base::Fail(e.error());
    encoder.emplace(std::move(*e));
  }
  return DrawRandomStart();
}

template <typename Codec>
base::Result<std::shared_ptr<unit::Unit>> Packetised<Codec>::ProcessRTPPacket(rtp::Packet packet,
                                                                              unit::Time ntp,
                                                                              std::int64_t pts, bool decode) {
  auto u = std::make_shared<typename Codec::UnitT>();
  u->NTP = ntp;
  u->PTS = pts;
  if constexpr (Remuxable<Codec>) {
    if (!remuxer) {
      packet.header.padding = false;
      packet.padding_size = 0;
      if (packet.MarshalSize() > UDPMaxPayloadSize) {
        logger_.Info("RTP packets are too big, remuxing them into smaller ones");
        auto r = Codec::NewRemuxer(UDPMaxPayloadSize - rtp::kHeaderSize, packet.header.ssrc,
                                   packet.header.sequence_number);
        if (!r) return base::Fail(r.error());
        remuxer.emplace(std::move(*r));
      }
    }
    if (remuxer) return remux(packet, std::move(u));
  }
  if (auto s = CheckSize(packet); !s) return base::Fail(s.error());
  if (decode || decoder) {
    if (!decoder) decoder.emplace();
    typename Codec::Payload payload{};
    auto st = decoder->Decode(packet, payload);
    if (!st) return base::Fail(st.error());
    // Either incomplete outcome leaves the unit without payload.
    if (*st == codec::DecodeStatus::kComplete) Codec::Field(*u) = std::move(payload);
  }
  u->RTPPackets.push_back(std::move(packet));
  return u;
}

// The received packet never leaves: a unit carries packets only when its payload is complete.
template <typename Codec>
base::Result<std::shared_ptr<unit::Unit>> Packetised<Codec>::remux(const rtp::Packet& packet,
                                                                   std::shared_ptr<typename Codec::UnitT> u) {
  if (!decoder) decoder.emplace();
  typename Codec::Payload payload{};
  auto st = decoder->Decode(packet, payload);
  if (!st) return base::Fail(st.error());
  if (*st != codec::DecodeStatus::kComplete) return u;
  auto packets = remuxer->Encode(payload);
  if (!packets) return base::Fail(packets.error());
  for (auto& p : *packets) {
    p.header.payload_type = packet.header.payload_type;
    p.header.timestamp = packet.header.timestamp;
  }
  u->RTPPackets = std::move(*packets);
  Codec::Field(*u) = std::move(payload);
  return u;
}

template <typename Codec>
base::Status Packetised<Codec>::ProcessUnit(unit::Unit& unit) {
  auto* u = dynamic_cast<typename Codec::UnitT*>(&unit);
  if (u == nullptr) return base::Fail(fmt::format("unit is not a {} unit", Codec::kName));
  if (!encoder) return base::Fail("RTP packetiser is not available");
  auto packets = encoder->Encode(Codec::Field(*u));
  if (!packets) return base::Fail(packets.error());
  for (auto& p : *packets) p.header.timestamp = Stamp(u->PTS, p.header.timestamp);
  u->RTPPackets = std::move(*packets);
  return base::Ok();
}

template class Packetised<VP8Codec>;
template class Packetised<VP9Codec>;
template class Packetised<AV1Codec>;
template class Packetised<MJPEGCodec>;
template class Packetised<MPEG1VideoCodec>;
template class Packetised<MPEG1AudioCodec>;
template class Packetised<AC3Codec>;

}  // namespace corvane::media::formatprocessor
