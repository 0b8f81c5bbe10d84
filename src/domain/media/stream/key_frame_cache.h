// The latest key frame of one video format of a stream and the units since, so that a reader that
// starts between two key frames can begin decoding at once instead of waiting for the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "domain/media/format/format.h"
#include "domain/media/rtp/bytes.h"
#include "domain/media/stream/unit/unit.h"

namespace corvane::media::stream {

// Whether units of `format` can be told apart as key frames and others (H.264, H.265, VP8, VP9).
// Only those formats are worth a cache: audio units decode on their own, and a reader of a video
// format without known key frames waits for the source as before.
bool HasKeyFrames(const format::Format& format);

// Whether `unit` carries a picture that decodes without any before it: an H.264 IDR access unit,
// an H.265 IRAP access unit (types 19-21), a VP8 or VP9 key frame. False for a unit without payload
// (an incomplete frame, or one not decoded).
bool IsKeyFrame(const unit::Unit& unit);

// The codec parameters in force for `format` (H.264 SPS and PPS; H.265 VPS, SPS and PPS; nothing
// for VP8 and VP9, which carry theirs in every key frame).
std::vector<Bytes> CodecParameters(const format::Format& format);

// Holds one group: a key frame and every unit after it, in the order added. Adding a key frame
// starts a new group. The group is dropped whole, and the cache stays empty until the next key
// frame, when it outgrows any limit: units, bytes, or `max_span` from its key frame's arrival to
// the latest unit (a source that sends key frames rarely, or stalled: a reader would replay too
// much, and a part of a group decodes to nothing). Units added before the first key frame, or while
// the cache waits for the next one, are not kept.
//
// Handover gives the group to a new reader, oldest first: the units keep the source's order and
// their own timestamps, so together with the units that follow them live, a reader sees one
// unbroken, monotonic run that begins with a key frame. It gives nothing, and drops the group,
// when the codec parameters differ from those in force at its key frame (its pictures would be
// decoded with the wrong ones).
//
// Time is passed in by the caller, so the object has no clock and no thread. Not thread-safe: the
// stream calls it from the one thread that feeds the format, and resets it under its write lock.
class KeyFrameCache {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Limits {
    // Half a reader's delivery ring, so that a handed-over group leaves room for live units.
    std::size_t max_units = 512;
    std::uint64_t max_bytes = 8 * 1024 * 1024;
    std::chrono::nanoseconds max_span = std::chrono::seconds(8);
  };

  struct Entry {
    std::shared_ptr<const unit::Unit> unit;
    std::uint64_t size = 0;  // bytes of the unit's RTP packets
  };

  KeyFrameCache() = default;
  explicit KeyFrameCache(Limits limits) : limits_(limits) {}

  // Takes one unit of `size` bytes that came at `now`. `key`: it is a key frame (IsKeyFrame), and
  // `parameters` are the codec parameters in force for it (read only for key frames).
  void Add(std::shared_ptr<const unit::Unit> unit, std::uint64_t size, bool key,
           const std::vector<Bytes>& parameters, Time now);
  // The group for a reader that starts now, given the codec parameters now in force; empty when
  // there is none to give (and then the group is dropped).
  std::vector<Entry> Handover(const std::vector<Bytes>& parameters);
  // Drops the group; the cache waits for the next key frame.
  void Reset();

  std::size_t Units() const { return units_.size(); }
  std::uint64_t Bytes() const { return bytes_; }

 private:
  Limits limits_;
  std::deque<Entry> units_;
  std::uint64_t bytes_ = 0;
  std::vector<media::Bytes> parameters_;  // in force at the group's key frame
  Time started_{};                        // when the group's key frame came
};

}  // namespace corvane::media::stream
