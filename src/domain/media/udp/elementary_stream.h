// Raw video elementary streams received as datagrams: Annex-B byte streams (H.264, H.265) cut
// into datagrams at arbitrary places are split at start codes and gathered into access units, one
// per picture; the arrival time stamps of units that carry no transport time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

  // The beginning of the NAL unit that waits for the next start code (empty when the held bytes
  // do not begin with a start code).
  std::span<const std::uint8_t> Waiting() const;
  // Ends the held bytes as if a start code followed: the NAL unit after their first start code,
  // without trailing zero bytes, or nothing. Nothing is held afterwards.
  std::optional<Bytes> TakeRest();

  std::size_t Held() const { return held_.size(); }

 private:
  void logFound(const Bytes& nal) const;
  void limit();

  logging::Logger logger_;
  bool h265_ = false;
  std::vector<std::uint8_t> held_;

  friend class AccessUnitGatherer;
};

// Gathers the NAL units of an H.264 or H.265 stream into access units, one per picture: a picture
// ends where the next begins (H.264: an access unit delimiter, SEI, SPS or PPS, or a slice whose
// first_mb_in_slice is 0, not after the previous slice's, or of the other IDR kind; H.265: a
// delimiter, prefix SEI or parameter set, or a slice segment with first_slice_segment_in_pic_flag),
// which the byte stream shows as soon as the next unit's first bytes are in. Key pictures (IDR,
// or H.265 IRAP) get the latest parameter sets in front; parameter sets update the format;
// everything else (SEI, delimiters, filler) is dropped. A picture of more than kMaxUnits NAL
// units or kMaxBytes is handed on in pieces. Not thread-safe; the format's parameter sets go
// through its locked setter.
class AccessUnitGatherer {
 public:
  static constexpr std::size_t kMaxUnits = 256;
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;

  AccessUnitGatherer(logging::Logger logger, format::Kind kind);

  // A piece of the byte stream: returns the access units it completed. `format` (the stream's
  // current H264 or H265 format, may be null) receives the parameter sets once all are known.
  std::vector<std::vector<Bytes>> Push(std::span<const std::uint8_t> data, format::Format* format);
  // One whole NAL unit (a sender of one unit a datagram).
  std::vector<std::vector<Bytes>> PushUnit(Bytes nal, format::Format* format);
  // The end of the stream, or a pause in it: hands on the picture gathered so far with the byte
  // stream's last NAL unit. Nothing is held afterwards.
  std::vector<std::vector<Bytes>> Flush(format::Format* format);

  // Whether anything waits for a Flush.
  bool Pending() const { return !picture_.empty() || splitter_.Held() != 0; }
  std::size_t Held() const { return splitter_.Held(); }

 private:
  using Out = std::vector<std::vector<Bytes>>;
  // Whether a NAL unit that begins with `nal` begins another picture; nothing while too few of
  // its bytes are in to tell.
  std::optional<bool> beginsPicture(std::span<const std::uint8_t> nal) const;
  void take(const Bytes& nal, format::Format* format, Out& out);
  void addSlice(const Bytes& nal, bool key, Out& out);
  void close(Out& out);

  format::Kind kind_;
  AnnexBSplitter splitter_;
  Bytes vps_;
  Bytes sps_;
  Bytes pps_;
  // The picture being gathered.
  std::vector<Bytes> picture_;
  std::size_t picture_bytes_ = 0;
  bool picture_key_ = false;
  bool picture_idr_ = false;  // H.264: of IDR slices
  std::optional<std::uint32_t> last_first_mb_;
};

// Removes one leading start code (00 00 00 01, else 00 00 01).
std::span<const std::uint8_t> StripStartCode(std::span<const std::uint8_t> data);
bool BeginsWithStartCode(std::span<const std::uint8_t> data);

}  // namespace corvane::media
