// Tells an H.264 camera that sends no key frames from one whose key frames a viewer waits for. A
// camera with intra refresh sends one IDR picture at its start and then refreshes the picture a
// band at a time, marking the points where decoding may begin with recovery-point SEI; a browser
// that joins late asks for a key frame that never comes and shows nothing.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "domain/media/rtp/bytes.h"

namespace corvane::media::stream {

// The operator's remedy, logged once per stream that sends no key frames.
inline constexpr std::string_view kNoKeyFramesWarning =
    "the camera sends no key frames: turn intra refresh off";

// Whether an H.264 SEI NAL unit (type 6) carries a recovery point message (payload type 6).
bool HasRecoveryPoint(const Bytes& nalu);
// Whether any NAL unit of an access unit does.
bool HasRecoveryPoint(std::span<const Bytes> access_unit);

// The stream sends no key frames when a viewer's request for one has had no key frame in answer
// for kUnanswered, and either the stream marks recovery points (intra refresh) or it has had no
// key frame for kNoKeyFrame (an encoder that marks nothing). A key frame answers every request
// before it. Time is passed in; not thread-safe; bounded (a few fields).
class NoKeyFrameWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kUnanswered{10};
  static constexpr std::chrono::seconds kNoKeyFrame{60};

  // One video access unit: a key frame (IDR) or not, with a recovery point or not.
  void OnUnit(bool key, bool recovery_point, TimePoint now);
  // A viewer asked for a key frame. True once in the watch's life: when the stream is found to
  // send none.
  bool OnKeyFrameRequest(TimePoint now);

 private:
  std::optional<TimePoint> first_unit_;
  std::optional<TimePoint> last_key_;
  std::optional<TimePoint> asked_since_;  // the first request after the latest key frame
  bool recovery_since_key_ = false;
  bool told_ = false;
};

}  // namespace corvane::media::stream
