#include "domain/media/udp/elementary_stream.h"

#include <algorithm>
#include <iterator>

#include "domain/media/codec/h264.h"
#include "domain/media/codec/h265.h"

namespace corvane::media {

ArrivalTime ArrivalTimeAt(base::SystemTime now) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // ns * 9 / 100'000 split at whole seconds: the product of the remainder stays below 9e9.
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {now, seconds * 90'000 + rest * 9 / 100'000};
}

bool BeginsWithStartCode(std::span<const std::uint8_t> d) {
  return (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) ||
         (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1);
}

std::span<const std::uint8_t> StripStartCode(std::span<const std::uint8_t> d) {
  if (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return d.subspan(4);
  if (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return d.subspan(3);
  return d;
}

AnnexBSplitter::AnnexBSplitter(logging::Logger logger) : logger_(std::move(logger)) {
  held_.reserve(kInitialCapacity);
}

void AnnexBSplitter::logFound(const Bytes& nal) const {
  if (h265_) return;
  const int type = nal[0] & 0x1f;
  const char* text = nullptr;
  logging::Level level = logging::Level::kInfo;
  switch (type) {
    case 1:
      text = "Found non-IDR slice";
      level = logging::Level::kTrace;
      break;
    case 5:
      text = "Found IDR frame";
      break;
    case 7:
      text = "Found SPS NAL unit";
      break;
    case 8:
      text = "Found PPS NAL unit";
      break;
    default:
      return;
  }
  if (!logger_.Enabled(level)) return;
  logger_.WithField("size", static_cast<std::int64_t>(nal.size())).Log(level, text);
}

std::vector<Bytes> AnnexBSplitter::Push(std::span<const std::uint8_t> data) {
  held_.insert(held_.end(), data.begin(), data.end());
  std::vector<Bytes> out;
  const std::size_t n = held_.size();
  if (n < 4) return out;
  struct Code {
    std::size_t at;
    std::size_t len;
  };
  std::vector<Code> codes;
  const std::uint8_t* b = held_.data();
  for (std::size_t i = 0; i + 3 <= n;) {
    if (i + 4 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
      codes.push_back({i, 4});
      i += 4;
    } else if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      codes.push_back({i, 3});
      i += 3;
    } else {
      ++i;
    }
  }
  if (codes.size() >= 2) {
    for (std::size_t k = 0; k + 1 < codes.size(); ++k) {
      const std::size_t begin = codes[k].at + codes[k].len;
      const std::size_t end = codes[k + 1].at;
      if (end <= begin) continue;
      Bytes nal = Bytes::Copy(std::span(b + begin, end - begin));
      logFound(nal);
      out.push_back(std::move(nal));
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(codes.back().at));
  }
  limit();
  return out;
}

void AnnexBSplitter::limit() {
  if (held_.size() <= kMaxHeld) return;
  logger_.Warn(h265_ ? "H265 buffer too large, resetting" : "H264 buffer too large, resetting");
  const std::size_t n = held_.size();
  const std::uint8_t* b = held_.data();
  for (std::size_t i = n - kKeptAfterOverflow; i + 4 <= n; ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && (b[i + 2] == 1 || (b[i + 2] == 0 && b[i + 3] == 1))) {
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (held_.size() > kKeptAfterOverflow) {
    held_.erase(held_.begin(), held_.end() - static_cast<std::ptrdiff_t>(kKeptAfterOverflow));
  }
}

std::span<const std::uint8_t> AnnexBSplitter::Waiting() const {
  if (!BeginsWithStartCode(held_)) return {};
  return StripStartCode(held_);
}

std::optional<Bytes> AnnexBSplitter::TakeRest() {
  std::optional<Bytes> out;
  const std::span<const std::uint8_t> all(held_);
  for (std::size_t i = 0; i + 3 <= all.size(); ++i) {
    if (!BeginsWithStartCode(all.subspan(i))) continue;
    auto nal = StripStartCode(all.subspan(i));
    while (!nal.empty() && nal.back() == 0) nal = nal.first(nal.size() - 1);
    if (!nal.empty()) {
      out = Bytes::Copy(nal);
      logFound(*out);
    }
    break;
  }
  held_.clear();
  return out;
}

AccessUnitGatherer::AccessUnitGatherer(logging::Logger logger, format::Kind kind)
    : kind_(kind), splitter_(std::move(logger)) {
  splitter_.h265_ = kind == format::Kind::kH265;
}

std::vector<std::vector<Bytes>> AccessUnitGatherer::Push(std::span<const std::uint8_t> data,
                                                         format::Format* format) {
  Out out;
  for (const Bytes& nal : splitter_.Push(data)) take(nal, format, out);
  // The next unit's first bytes may already tell that the picture is complete.
  if (beginsPicture(splitter_.Waiting()).value_or(false)) close(out);
  return out;
}

std::vector<std::vector<Bytes>> AccessUnitGatherer::PushUnit(Bytes nal, format::Format* format) {
  Out out;
  if (!nal.empty()) take(nal, format, out);
  return out;
}

std::vector<std::vector<Bytes>> AccessUnitGatherer::Flush(format::Format* format) {
  Out out;
  if (auto rest = splitter_.TakeRest()) take(*rest, format, out);
  close(out);
  return out;
}

namespace {

bool H264BeginsAccessUnit(int type) { return (type >= 6 && type <= 9) || (type >= 14 && type <= 18); }

bool H265BeginsAccessUnit(int type) {
  return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

}  // namespace

std::optional<bool> AccessUnitGatherer::beginsPicture(std::span<const std::uint8_t> nal) const {
  if (nal.empty()) return std::nullopt;
  if (kind_ == format::Kind::kH265) {
    if (nal.size() < 2) return std::nullopt;
    const int type = (nal[0] >> 1) & 0x3f;
    if (H265BeginsAccessUnit(type)) return true;
    if (type > 31) return false;
    return codec::h265::FirstSliceSegmentInPic(nal);
  }
  const int type = nal[0] & 0x1f;
  if (H264BeginsAccessUnit(type)) return true;
  if (type != 1 && type != 2 && type != 5) return false;
  if (picture_.empty()) return false;
  const auto first_mb = codec::h264::FirstMbInSlice(nal);
  if (!first_mb) return std::nullopt;
  return *first_mb == 0 || (last_first_mb_ && *first_mb <= *last_first_mb_) || (type == 5) != picture_idr_;
}

void AccessUnitGatherer::addSlice(const Bytes& nal, bool key, Out& out) {
  // A slice that cannot be read (cut short) goes with the picture being gathered.
  if (beginsPicture(nal.span()).value_or(false)) close(out);
  if (picture_.size() >= kMaxUnits || picture_bytes_ + nal.size() > kMaxBytes) close(out);
  if (picture_.empty() && kind_ == format::Kind::kH264) picture_idr_ = codec::h264::Type(nal) == 5;
  picture_.push_back(nal);
  picture_bytes_ += nal.size();
  picture_key_ = picture_key_ || key;
  if (kind_ == format::Kind::kH264) {
    if (auto mb = codec::h264::FirstMbInSlice(nal.span())) last_first_mb_ = mb;
  }
}

void AccessUnitGatherer::close(Out& out) {
  if (picture_.empty()) return;
  std::vector<Bytes> au;
  if (picture_key_) {
    au.reserve(picture_.size() + 3);
    for (const Bytes* p : {&vps_, &sps_, &pps_}) {
      if (!p->empty()) au.push_back(*p);
    }
    au.insert(au.end(), std::make_move_iterator(picture_.begin()), std::make_move_iterator(picture_.end()));
  } else {
    au = std::move(picture_);
  }
  out.push_back(std::move(au));
  picture_.clear();
  picture_bytes_ = 0;
  picture_key_ = false;
  last_first_mb_.reset();
}

void AccessUnitGatherer::take(const Bytes& nal, format::Format* format, Out& out) {
  if (kind_ == format::Kind::kH265) {
    // NAL unit types 0-9 and 16-21 are coded slices, 16-21 the random access points that need the
    // parameter sets (VPS 32, SPS 33, PPS 34) in front.
    if (nal.size() < 2) return;
    const int type = (nal[0] >> 1) & 0x3f;
    if (type <= 9 || (type >= 16 && type <= 21)) {
      addSlice(nal, type >= 16, out);
      return;
    }
    if (beginsPicture(nal.span()).value_or(false)) close(out);
    if (type >= 32 && type <= 34) {
      (type == 32 ? vps_ : type == 33 ? sps_ : pps_) = nal;
      auto* f = dynamic_cast<format::H265*>(format);
      if (!vps_.empty() && !sps_.empty() && !pps_.empty() && f != nullptr) f->SafeSetParams(vps_, sps_, pps_);
    }
    return;
  }
  const int type = nal[0] & 0x1f;
  if (type >= 1 && type <= 5) {
    addSlice(nal, type == 5, out);
    return;
  }
  if (H264BeginsAccessUnit(type)) close(out);
  auto* f = dynamic_cast<format::H264*>(format);
  if (type == 7) {
    sps_ = nal;
    if (!pps_.empty() && f != nullptr) f->SafeSetParams(sps_, pps_);
  } else if (type == 8) {
    pps_ = nal;
    if (!sps_.empty() && f != nullptr) f->SafeSetParams(sps_, pps_);
  }
}

}  // namespace corvane::media
