#include "domain/media/stream/key_frame_cache.h"

#include <algorithm>

#include "domain/media/codec/h264.h"
#include "domain/media/codec/h265.h"
#include "domain/media/codec/vp9.h"

namespace corvane::media::stream {

bool HasKeyFrames(const format::Format& format) {
  switch (format.GetKind()) {
    case format::Kind::kH264:
    case format::Kind::kH265:
    case format::Kind::kVP8:
    case format::Kind::kVP9:
      return true;
    default:
      return false;
  }
}

bool IsKeyFrame(const unit::Unit& unit) {
  if (const auto* u = dynamic_cast<const unit::H264*>(&unit)) {
    return std::any_of(u->AU.begin(), u->AU.end(),
                       [](const Bytes& n) { return codec::h264::Type(n) == codec::h264::kIDR; });
  }
  if (const auto* u = dynamic_cast<const unit::H265*>(&unit)) {
    return std::any_of(u->AU.begin(), u->AU.end(), [](const Bytes& n) {
      const auto t = codec::h265::Type(n);
      return t >= codec::h265::kIDRWRADL && t <= codec::h265::kCRANUT;
    });
  }
  // VP8 (RFC 6386, 9.1): bit 0 of the frame tag is 0 on a key frame.
  if (const auto* u = dynamic_cast<const unit::VP8*>(&unit))
    return !u->Frame.empty() && (u->Frame[0] & 1) == 0;
  if (const auto* u = dynamic_cast<const unit::VP9*>(&unit)) return codec::vp9::IsKeyFrame(u->Frame);
  return false;
}

std::vector<Bytes> CodecParameters(const format::Format& format) {
  if (const auto* f = dynamic_cast<const format::H264*>(&format)) {
    auto p = f->SafeParams();
    return {std::move(p.sps), std::move(p.pps)};
  }
  if (const auto* f = dynamic_cast<const format::H265*>(&format)) {
    auto p = f->SafeParams();
    return {std::move(p.vps), std::move(p.sps), std::move(p.pps)};
  }
  return {};
}

void KeyFrameCache::Add(std::shared_ptr<const unit::Unit> unit, std::uint64_t size, bool key,
                        const std::vector<media::Bytes>& parameters, Time now) {
  if (!unit) return;
  if (key) {
    Reset();
    parameters_ = parameters;
    started_ = now;
  } else if (units_.empty()) {
    return;  // no key frame to build on
  }
  if (units_.size() + 1 > limits_.max_units || bytes_ + size > limits_.max_bytes ||
      now - started_ > limits_.max_span) {
    Reset();
    return;
  }
  units_.push_back({std::move(unit), size});
  bytes_ += size;
}

std::vector<KeyFrameCache::Entry> KeyFrameCache::Handover(const std::vector<media::Bytes>& parameters) {
  if (units_.empty()) return {};
  if (parameters != parameters_) {
    Reset();
    return {};
  }
  return {units_.begin(), units_.end()};
}

void KeyFrameCache::Reset() {
  units_.clear();
  bytes_ = 0;
  parameters_.clear();
}

}  // namespace corvane::media::stream
