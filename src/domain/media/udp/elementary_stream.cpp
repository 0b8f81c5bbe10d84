#include "domain/media/udp/elementary_stream.h"

#include <algorithm>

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

AccessUnitGatherer::AccessUnitGatherer(logging::Logger logger, format::Kind kind)
    : kind_(kind), splitter_(std::move(logger)) {
  splitter_.h265_ = kind == format::Kind::kH265;
}

std::vector<std::vector<Bytes>> AccessUnitGatherer::Push(std::span<const std::uint8_t> data,
                                                         format::Format* format) {
  std::vector<std::vector<Bytes>> out;
  for (const Bytes& nal : splitter_.Push(data)) {
    if (kind_ == format::Kind::kH265) {
      h265(nal, format, out);
    } else {
      h264(nal, format, out);
    }
  }
  return out;
}

void AccessUnitGatherer::h264(const Bytes& nal, format::Format* format,
                              std::vector<std::vector<Bytes>>& out) {
  const int type = nal[0] & 0x1f;
  auto* f = dynamic_cast<format::H264*>(format);
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
      out.push_back({nal});
      break;
    case 5: {
      std::vector<Bytes> au;
      if (!sps_.empty()) au.push_back(sps_);
      if (!pps_.empty()) au.push_back(pps_);
      au.push_back(nal);
      out.push_back(std::move(au));
      break;
    }
    case 7:
      sps_ = nal;
      if (!pps_.empty() && f != nullptr) f->SafeSetParams(sps_, pps_);
      break;
    case 8:
      pps_ = nal;
      if (!sps_.empty() && f != nullptr) f->SafeSetParams(sps_, pps_);
      break;
    default:
      break;
  }
}

// H.265 NAL unit types: 0-9 and 16-21 are coded slices, 16-21 the random access points that need
// the parameter sets (VPS 32, SPS 33, PPS 34) in front.
void AccessUnitGatherer::h265(const Bytes& nal, format::Format* format,
                              std::vector<std::vector<Bytes>>& out) {
  if (nal.size() < 2) return;
  const int type = (nal[0] >> 1) & 0x3f;
  auto* f = dynamic_cast<format::H265*>(format);
  if (type <= 9) {
    out.push_back({nal});
  } else if (type >= 16 && type <= 21) {
    std::vector<Bytes> au;
    for (const Bytes* p : {&vps_, &sps_, &pps_}) {
      if (!p->empty()) au.push_back(*p);
    }
    au.push_back(nal);
    out.push_back(std::move(au));
  } else if (type >= 32 && type <= 34) {
    (type == 32 ? vps_ : type == 33 ? sps_ : pps_) = nal;
    if (!vps_.empty() && !sps_.empty() && !pps_.empty() && f != nullptr) f->SafeSetParams(vps_, sps_, pps_);
  }
}

}  // namespace corvane::media
