// Raw video elementary streams received as datagrams: Annex-B byte streams (H.264, H.265) cut
// into datagrams at arbitrary places are split at start codes and gathered into access units;
// the arrival time stamps of units that carry no transport time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/time_text.h"
#include "domain/media/format/format.h"
#include "domain/media/rtp/bytes.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

// NTP and PTS of a unit built at `now`: the wall-clock time, and the same instant in ticks of the
// 90 kHz clock since the Unix epoch (rounded down, computed without 64-bit overflow).
struct ArrivalTime {
  base::SystemTime ntp;
  std::int64_t pts = 0;
};
ArrivalTime ArrivalTimeAt(base::SystemTime now);

// Splits an Annex-B byte stream at its start codes. Bytes after the last start code wait for the
// next one; bytes before the first are dropped. Not thread-safe.
class AnnexBSplitter {
 public:
  static constexpr std::size_t kInitialCapacity = 65536;
  static constexpr std::size_t kMaxHeld = 2 * 1024 * 1024;
  static constexpr std::size_t kKeptAfterOverflow = 65536;

  explicit AnnexBSplitter(logging::Logger logger);

  // Appends `data` and returns the NAL units now complete (copies, without start codes, none
  // empty). At a position a four-byte code 00 00 00 01 is tried before 00 00 01, so extra zero
  // bytes before a code stay at the end of the preceding NAL unit. More than kMaxHeld held bytes
  // are cut back to the last kKeptAfterOverflow (from a start code when there is one).
  std::vector<Bytes> Push(std::span<const std::uint8_t> data);

  std::size_t Held() const { return held_.size(); }

 private:
  void logFound(const Bytes& nal) const;
  void limit();

  logging::Logger logger_;
  bool h265_ = false;
  std::vector<std::uint8_t> held_;

  friend class AccessUnitGatherer;
};

// Gathers the NAL units of an H.264 or H.265 byte stream into access units: every coded slice
// becomes an access unit of its own, key frames (IDR, or H.265 IRAP) get the latest parameter sets
// in front, parameter sets update the format, everything else (SEI, delimiters, filler) is
// dropped. Not thread-safe; the format's parameter sets go through its locked setter.
class AccessUnitGatherer {
 public:
  AccessUnitGatherer(logging::Logger logger, format::Kind kind);

  // Returns the access units completed by `data`. `format` (the stream's current H264 or H265
  // format, may be null) receives the parameter sets once all of them are known.
  std::vector<std::vector<Bytes>> Push(std::span<const std::uint8_t> data, format::Format* format);

  std::size_t Held() const { return splitter_.Held(); }

 private:
  void h264(const Bytes& nal, format::Format* format, std::vector<std::vector<Bytes>>& out);
  void h265(const Bytes& nal, format::Format* format, std::vector<std::vector<Bytes>>& out);

  format::Kind kind_;
  AnnexBSplitter splitter_;
  Bytes vps_;
  Bytes sps_;
  Bytes pps_;
};

// Removes one leading start code (00 00 00 01, else 00 00 01).
std::span<const std::uint8_t> StripStartCode(std::span<const std::uint8_t> data);
bool BeginsWithStartCode(std::span<const std::uint8_t> data);

}  // namespace corvane::media
