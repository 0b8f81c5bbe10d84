#include "domain/media/stream/formatprocessor/internal.h"

namespace corvane::media::formatprocessor {

namespace nal = codec::h264;

H264ExtractedParams rtpH264ExtractParams(const Bytes& payload) {
  H264ExtractedParams out;
  if (payload.empty()) return out;
  switch (payload[0] & 0x1F) {
    case nal::kSPS:
      out.sps = payload;
      break;
    case nal::kPPS:
      out.pps = payload;
      break;
    case nal::kSTAPA: {
      std::size_t pos = 1;
      while (payload.size() - pos >= 2) {
        const std::size_t size = (static_cast<std::size_t>(payload[pos]) << 8) | payload[pos + 1];
        pos += 2;
        if (size == 0) break;
        if (size > payload.size() - pos) return {};
        const Bytes n = payload.Slice(pos, size);
        if (nal::Type(n) == nal::kSPS) out.sps = n;
        if (nal::Type(n) == nal::kPPS) out.pps = n;
        pos += size;
      }
      break;
    }
    default:
      break;
  }
  return out;
}

std::vector<Bytes> remuxH264AccessUnit(const format::H264& format, const std::vector<Bytes>& au) {
  bool idr = false;
  std::size_t kept = 0;
  for (const Bytes& n : au) {
    if (n.empty()) continue;
    const auto t = nal::Type(n);
    if (t == nal::kIDR) idr = true;
    if (t != nal::kSPS && t != nal::kPPS && t != nal::kAccessUnitDelimiter) ++kept;
  }
  std::vector<Bytes> out;
  if (kept == 0) return out;
  out.reserve(kept + 2);
  if (idr) {
    auto params = format.SafeParams();
    if (!params.sps.empty() && !params.pps.empty()) {
      out.push_back(std::move(params.sps));
      out.push_back(std::move(params.pps));
    }
  }
  for (const Bytes& n : au) {
    if (n.empty()) continue;
    const auto t = nal::Type(n);
    if (t == nal::kSPS || t == nal::kPPS || t == nal::kAccessUnitDelimiter) continue;
    out.push_back(n);
  }
  return out;
}

base::Status h264::createEncoder(std::optional<std::uint32_t> ssrc, std::optional<std::uint16_t> seq) {
  auto e = nal::Encoder::New({.payload_type = Format->PayloadType(),
                              .ssrc = ssrc,
                              .initial_sequence_number = seq,
                              .payload_max_size = UDPMaxPayloadSize - rtp::kHeaderSize,
                              .packetization_mode = Format->packetization_mode});
  if (!e) return base::Fail(e.error());
  encoder.emplace(std::move(*e));
  return base::Ok();
}

base::Status h264::initialize() {
  if (GenerateRTPPackets) {
    if (auto s = createEncoder(std::nullopt, std::nullopt); !s) return s;
  }
  return DrawRandomStart();
}

void h264::updateTrackParametersFromRTPPacket(const Bytes& payload) {
  auto found = rtpH264ExtractParams(payload);
  if (!found.sps && !found.pps) return;
  auto current = Format->SafeParams();
  const bool changed =
      (found.sps && !(*found.sps == current.sps)) || (found.pps && !(*found.pps == current.pps));
  if (!changed) return;
  // Copies: the found sets are slices of a received buffer that should not be pinned.
  Format->SafeSetParams(found.sps ? Bytes::Copy(found.sps->span()) : current.sps,
                        found.pps ? Bytes::Copy(found.pps->span()) : current.pps);
}

void h264::updateTrackParametersFromAU(const std::vector<Bytes>& au) {
  auto params = Format->SafeParams();
  bool changed = false;
  for (const Bytes& n : au) {
    if (n.empty()) continue;
    if (nal::Type(n) == nal::kSPS && !(n == params.sps)) {
      params.sps = Bytes::Copy(n.span());
      changed = true;
    } else if (nal::Type(n) == nal::kPPS && !(n == params.pps)) {
      params.pps = Bytes::Copy(n.span());
      changed = true;
    }
  }
  if (changed) Format->SafeSetParams(std::move(params.sps), std::move(params.pps));
}

base::Result<std::shared_ptr<unit::Unit>> h264::ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                                 std::int64_t pts, bool decode) {
  auto u = std::make_shared<unit::H264>();
  u->NTP = ntp;
  u->PTS = pts;
  updateTrackParametersFromRTPPacket(packet.payload);

  if (!encoder) {
    packet.header.padding = false;
    packet.padding_size = 0;
    if (packet.MarshalSize() > UDPMaxPayloadSize) {
      logger_.Info("RTP packets are too big, remuxing them into smaller ones");
      if (auto s = createEncoder(packet.header.ssrc, packet.header.sequence_number); !s)
        return base::Fail(s.error());
    }
  }

  if (decode || decoder || encoder) {
    if (!decoder) decoder.emplace(Format->packetization_mode);
    const std::uint32_t timestamp = packet.header.timestamp;
    std::vector<Bytes> au;
    auto st = decoder->Decode(packet, au);
    if (!encoder) u->RTPPackets.push_back(std::move(packet));
    if (!st) return base::Fail(st.error());
    if (*st != codec::DecodeStatus::kComplete) return u;

    u->AU = remuxH264AccessUnit(*Format, au);
    if (encoder && !u->AU.empty()) {
      auto packets = encoder->Encode(u->AU);
      if (!packets) return base::Fail(packets.error());
      for (auto& p : *packets) p.header.timestamp = timestamp;
      u->RTPPackets = std::move(*packets);
    }
    return u;
  }

  u->RTPPackets.push_back(std::move(packet));
  return u;
}

base::Status h264::ProcessUnit(unit::Unit& unit) {
  auto* u = dynamic_cast<unit::H264*>(&unit);
  if (u == nullptr) return base::Fail("unit is not an H264 unit");
  if (!encoder) return base::Fail("RTP packetiser is not available");
  updateTrackParametersFromAU(u->AU);
  u->AU = remuxH264AccessUnit(*Format, u->AU);
  if (u->AU.empty()) return base::Ok();
  auto packets = encoder->Encode(u->AU);
  if (!packets) return base::Fail(packets.error());
  for (auto& p : *packets) p.header.timestamp = Stamp(u->PTS, p.header.timestamp);
  u->RTPPackets = std::move(*packets);
  return base::Ok();
}

}  // namespace corvane::media::formatprocessor
