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

std::vector<Bytes> remuxH264AccessUnit(const format::H264& format, const std::vector<Bytes>& au,
                                       bool with_params) {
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
  if (idr || with_params) {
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
  params_changed_ = true;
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
  if (!changed) return;
  params_changed_ = true;
  Format->SafeSetParams(std::move(params.sps), std::move(params.pps));
}

std::vector<Bytes> h264::remux(const std::vector<Bytes>& au) {
  auto out = remuxH264AccessUnit(*Format, au, params_changed_);
  if (!out.empty()) params_changed_ = false;
  return out;
}

std::shared_ptr<const unit::Unit> withParameterSets(const format::Format& format,
                                                    const std::shared_ptr<const unit::Unit>& unit,
                                                    std::size_t udp_max_payload_size) {
  const auto* f = dynamic_cast<const format::H264*>(&format);
  const auto* u = dynamic_cast<const unit::H264*>(unit.get());
  if (f == nullptr || u == nullptr || u->AU.empty() || u->RTPPackets.empty()) return unit;
  if (u->AU.size() >= 2 && nal::Type(u->AU[0]) == nal::kSPS && nal::Type(u->AU[1]) == nal::kPPS) return unit;
  auto params = f->SafeParams();
  if (params.sps.empty() || params.pps.empty()) return unit;
  const std::size_t size = 1 + 2 + params.sps.size() + 2 + params.pps.size();

  // One aggregation packet of both sets, numbered just before the unit's first packet: the reader
  // has seen neither number yet, so its sequence stays unbroken.
  std::vector<std::uint8_t> stap;
  stap.reserve(size);
  stap.push_back(static_cast<std::uint8_t>((params.sps[0] & 0x60) | nal::kSTAPA));
  for (const Bytes* n : {&params.sps, &params.pps}) {
    stap.push_back(static_cast<std::uint8_t>(n->size() >> 8));
    stap.push_back(static_cast<std::uint8_t>(n->size()));
    stap.insert(stap.end(), n->begin(), n->end());
  }
  rtp::Packet packet;
  packet.header = u->RTPPackets.front().header;
  packet.header.marker = false;
  packet.header.padding = false;
  packet.header.sequence_number = static_cast<std::uint16_t>(packet.header.sequence_number - 1);
  packet.payload = Bytes(std::move(stap));
  if (packet.MarshalSize() > udp_max_payload_size) return unit;  // the reader waits for a key frame

  auto out = std::make_shared<unit::H264>(*u);
  out->RTPPackets.insert(out->RTPPackets.begin(), std::move(packet));
  out->AU.insert(out->AU.begin(), {std::move(params.sps), std::move(params.pps)});
  return out;
}

}  // namespace corvane::media::formatprocessor
