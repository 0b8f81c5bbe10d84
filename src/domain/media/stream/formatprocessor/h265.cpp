#include "domain/media/stream/formatprocessor/internal.h"

namespace corvane::media::formatprocessor {

namespace nal = codec::h265;

namespace {

void Keep(H265ExtractedParams& out, const Bytes& n) {
  switch (nal::Type(n)) {
    case nal::kVPS:
      out.vps = n;
      break;
    case nal::kSPS:
      out.sps = n;
      break;
    case nal::kPPS:
      out.pps = n;
      break;
    default:
      break;
  }
}

bool IsParamOrDelimiter(std::uint8_t t) {
  return t == nal::kVPS || t == nal::kSPS || t == nal::kPPS || t == nal::kAccessUnitDelimiter;
}

}  // namespace

H265ExtractedParams rtpH265ExtractParams(const Bytes& payload, bool donl) {
  H265ExtractedParams out;
  if (payload.size() < 2) return out;
  const std::uint8_t type = nal::Type(payload);
  if (type == nal::kVPS || type == nal::kSPS || type == nal::kPPS) {
    Keep(out, payload);
    return out;
  }
  if (type != nal::kAggregationUnit) return out;
  std::size_t pos = 2;
  bool first = true;
  for (;;) {
    // With decoding order numbers every unit is preceded by a DONL (first) or DOND field.
    if (donl) {
      const std::size_t skip = first ? 2 : 1;
      if (payload.size() - pos < skip) break;
      pos += skip;
    }
    if (payload.size() - pos < 2) break;
    const std::size_t size = (static_cast<std::size_t>(payload[pos]) << 8) | payload[pos + 1];
    pos += 2;
    if (size == 0) break;
    if (size > payload.size() - pos) return {};
    Keep(out, payload.Slice(pos, size));
    pos += size;
    first = false;
  }
  return out;
}

std::vector<Bytes> remuxH265AccessUnit(const format::H265& format, const std::vector<Bytes>& au) {
  bool irap = false;
  std::size_t kept = 0;
  for (const Bytes& n : au) {
    if (n.empty()) continue;
    const auto t = nal::Type(n);
    if (t == nal::kIDRWRADL || t == nal::kIDRNLP || t == nal::kCRANUT) irap = true;
    if (!IsParamOrDelimiter(t)) ++kept;
  }
  std::vector<Bytes> out;
  if (kept == 0) return out;
  out.reserve(kept + 3);
  if (irap) {
    auto params = format.SafeParams();
    if (!params.vps.empty() && !params.sps.empty() && !params.pps.empty()) {
      out.push_back(std::move(params.vps));
      out.push_back(std::move(params.sps));
      out.push_back(std::move(params.pps));
    }
  }
  for (const Bytes& n : au) {
    if (n.empty() || IsParamOrDelimiter(nal::Type(n))) continue;
    out.push_back(n);
  }
  return out;
}

base::Status h265::createEncoder(std::optional<std::uint32_t> ssrc, std::optional<std::uint16_t> seq) {
  auto e = nal::Encoder::New({.payload_type = Format->PayloadType(),
                              .ssrc = ssrc,
                              .initial_sequence_number = seq,
                              .payload_max_size = UDPMaxPayloadSize - rtp::kHeaderSize,
                              .max_don_diff = Format->max_don_diff});
  if (!e) return base::Fail(e.error());
  encoder.emplace(std::move(*e));
  return base::Ok();
}

base::Status h265::initialize() {
  if (GenerateRTPPackets) {
    if (auto s = createEncoder(std::nullopt, std::nullopt); !s) return s;
  }
  return DrawRandomStart();
}

void h265::updateTrackParametersFromRTPPacket(const Bytes& payload) {
  auto found = rtpH265ExtractParams(payload, Format->max_don_diff > 0);
  if (!found.vps && !found.sps && !found.pps) return;
  auto current = Format->SafeParams();
  const bool changed = (found.vps && !(*found.vps == current.vps)) ||
                       (found.sps && !(*found.sps == current.sps)) ||
                       (found.pps && !(*found.pps == current.pps));
  if (!changed) return;
  Format->SafeSetParams(found.vps ? Bytes::Copy(found.vps->span()) : current.vps,
                        found.sps ? Bytes::Copy(found.sps->span()) : current.sps,
                        found.pps ? Bytes::Copy(found.pps->span()) : current.pps);
}

void h265::updateTrackParametersFromAU(const std::vector<Bytes>& au) {
  auto params = Format->SafeParams();
  bool changed = false;
  for (const Bytes& n : au) {
    if (n.empty()) continue;
    Bytes* slot = nullptr;
    switch (nal::Type(n)) {
      case nal::kVPS:
        slot = &params.vps;
        break;
      case nal::kSPS:
        slot = &params.sps;
        break;
      case nal::kPPS:
        slot = &params.pps;
        break;
      default:
        break;
    }
    if (slot != nullptr && !(n == *slot)) {
      *slot = Bytes::Copy(n.span());
      changed = true;
    }
  }
  if (changed) Format->SafeSetParams(std::move(params.vps), std::move(params.sps), std::move(params.pps));
}

std::vector<Bytes> h265::remux(const std::vector<Bytes>& au) const {
  return remuxH265AccessUnit(*Format, au);
}

}  // namespace corvane::media::formatprocessor
