#include "domain/media/codec/reassembly.h"

#include <fmt/format.h>

namespace corvane::media::codec {

base::Status FragmentBuffer::Append(Bytes part) {
  if (part.size() > max_size_ - size_) {
    Reset();
    return base::Fail(fmt::format("{} size exceeds maximum allowed ({})", what_, max_size_));
  }
  size_ += part.size();
  parts_.push_back(std::move(part));
  return base::Ok();
}

Bytes FragmentBuffer::Take() {
  Bytes out;
  if (parts_.size() == 1) {
    out = std::move(parts_[0]);
  } else if (!parts_.empty()) {
    std::vector<std::uint8_t> joined;
    joined.reserve(size_);
    for (const Bytes& p : parts_) joined.insert(joined.end(), p.begin(), p.end());
    out = Bytes(std::move(joined));
  }
  Reset();
  return out;
}

void FragmentBuffer::CopyTo(std::vector<std::uint8_t>& out) const {
  for (const Bytes& p : parts_) out.insert(out.end(), p.begin(), p.end());
}

void FragmentBuffer::Reset() {
  parts_.clear();
  size_ = 0;
}

base::Status SizedFrameFragments::Begin(Bytes data, std::size_t frame_size, std::uint16_t seq) {
  fragments_.Reset();
  if (auto s = fragments_.Append(std::move(data)); !s) return base::Fail(s.error());
  frame_size_ = frame_size;
  next_seq_ = static_cast<std::uint16_t>(seq + 1);
  return base::Ok();
}

base::Result<DecodeStatus> SizedFrameFragments::Continue(Bytes data, std::uint16_t seq, bool in_place,
                                                         std::vector<Bytes>& frames) {
  if (fragments_.Empty()) return DecodeStatus::kNonStartingFragment;
  if (seq != next_seq_ || !in_place) {
    fragments_.Reset();
    return FailMissingPacket();
  }
  if (data.size() > frame_size_ - fragments_.Size()) {
    fragments_.Reset();
    return base::Fail(fmt::format("fragmented {} frame exceeds its size", codec_));
  }
  if (auto s = fragments_.Append(std::move(data)); !s) return base::Fail(s.error());
  next_seq_ = static_cast<std::uint16_t>(seq + 1);
  if (fragments_.Size() < frame_size_) return DecodeStatus::kNeedMore;
  frames.clear();
  frames.push_back(fragments_.Take());
  return DecodeStatus::kComplete;
}

namespace {

// A fragment after a run's first: it must follow the one before it, else the run is dropped and
// the loss reported; the run is complete at `end`.
base::Result<DecodeStatus> ContinueRun(FragmentBuffer& fragments, std::uint16_t& next_seq, Bytes piece,
                                       std::uint16_t seq, bool end, Bytes& whole) {
  if (fragments.Empty()) return DecodeStatus::kNonStartingFragment;
  if (seq != next_seq) {
    fragments.Reset();
    return FailMissingPacket();
  }
  if (auto s = fragments.Append(std::move(piece)); !s) return base::Fail(s.error());
  next_seq = static_cast<std::uint16_t>(seq + 1);
  if (!end) return DecodeStatus::kNeedMore;
  whole = fragments.Take();
  return DecodeStatus::kComplete;
}

}  // namespace

base::Status NalUnitFragments::Begin(Bytes header, Bytes piece, std::uint16_t seq) {
  fragments_.Reset();
  if (auto s = fragments_.Append(std::move(header)); !s) return base::Fail(s.error());
  if (auto s = fragments_.Append(std::move(piece)); !s) return base::Fail(s.error());
  next_seq_ = static_cast<std::uint16_t>(seq + 1);
  return base::Ok();
}

base::Result<DecodeStatus> NalUnitFragments::Continue(Bytes piece, std::uint16_t seq, bool end, Bytes& nalu) {
  return ContinueRun(fragments_, next_seq_, std::move(piece), seq, end, nalu);
}

base::Result<DecodeStatus> FrameAssembly::Push(Bytes data, std::uint16_t seq, bool start, bool end,
                                               Bytes& frame) {
  if (start) {
    fragments_.Reset();
    if (end) {
      frame = std::move(data);
      return DecodeStatus::kComplete;
    }
    if (auto s = fragments_.Append(std::move(data)); !s) return base::Fail(s.error());
    next_seq_ = static_cast<std::uint16_t>(seq + 1);
    return DecodeStatus::kNeedMore;
  }
  return ContinueRun(fragments_, next_seq_, std::move(data), seq, end, frame);
}

base::Status AccessUnitBuffer::Append(Bytes nalu, std::uint32_t timestamp) {
  if (units_.size() >= max_count_) {
    Take();
    return base::Fail(fmt::format("NALU count exceeds maximum allowed ({})", max_count_));
  }
  if (nalu.size() > max_size_ - size_) {
    Take();
    return base::Fail(fmt::format("access unit size exceeds maximum allowed ({})", max_size_));
  }
  size_ += nalu.size();
  timestamp_ = timestamp;
  units_.push_back(std::move(nalu));
  return base::Ok();
}

std::vector<Bytes> AccessUnitBuffer::Take() {
  std::vector<Bytes> out = std::move(units_);
  units_.clear();
  size_ = 0;
  return out;
}

}  // namespace corvane::media::codec
