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

std::vector<Bytes> h264::remux(const std::vector<Bytes>& au) const {
  return remuxH264AccessUnit(*Format, au);
}

}  // namespace corvane::media::formatprocessor
