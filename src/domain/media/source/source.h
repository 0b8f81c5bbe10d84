// What a media source is to the rest of the media layer: something that produces one live media
// stream, with four status words, and the optional wait for its stream.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "domain/media/stream/media_stream.h"

namespace corvane::media {

// "idle", "connecting", "streaming" or "error"; no source kind sets any other word.
using SourceStatus = std::string;

// Made and not started, or stopped.
inline constexpr std::string_view kSourceIdle = "idle";
// Started; the media stream may not exist yet.
inline constexpr std::string_view kSourceConnecting = "connecting";
// Started; the media stream exists.
inline constexpr std::string_view kSourceStreaming = "streaming";
// Acquisition failed.
inline constexpr std::string_view kSourceError = "error";

// "connecting" and "streaming": callers do not start a source in either state.
inline bool IsSourceStarted(std::string_view status) {
  return status == kSourceConnecting || status == kSourceStreaming;
}

// One source object is shared by every stream session of its source row, so every operation may
// be called from several threads at once. Implementations guard their own state and never call
// back into their callers.
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // Null until the source's stream exists; once non-null, the stream that destinations attach.
  virtual std::shared_ptr<stream::MediaStream> GetMediaStream() = 0;
  virtual SourceStatus GetStatus() = 0;
  // Begins acquiring media; may return before the stream exists.
  virtual base::Status Start() = 0;
  // Ends acquiring media.
  virtual base::Status Stop() = 0;
};

// The optional capability of a source that can wait for its stream (found with dynamic_cast).
// Returns when the stream is ready, when the source reports a failure, or when `ctx` ends; never
// success without a stream. Callers pass its errors on unchanged, so typed causes stay reachable.
class StreamWaiter {
 public:
  virtual ~StreamWaiter() = default;
  virtual base::Result<std::shared_ptr<stream::MediaStream>> WaitForStream(const base::Context& ctx) = 0;
};

// A stream of a source that no longer carries media because the run that made it ended by itself
// (the camera went away, the connection was lost, the server ended it): `error` is the run's
// failure, none for a graceful end. Not reported for a run that Stop ended.
struct StreamEnd {
  std::shared_ptr<stream::MediaStream> stream;
  std::optional<base::Error> error;
};

// The optional capability of a source that reports the end of its streams (found with
// dynamic_cast). Listeners run on the source's run thread after its status has changed and
// outside its lock; they must return quickly and hand any real work on.
class StreamEndNotifier {
 public:
  using Listener = std::function<void(const StreamEnd&)>;
  virtual ~StreamEndNotifier() = default;
  virtual std::uint64_t AddStreamEndListener(Listener listener) = 0;
  // Later calls with the same id do nothing.
  virtual void RemoveStreamEndListener(std::uint64_t id) = 0;
};

// The listener list of one source. Thread-safe; Notify calls a copy of the list outside its lock.
class StreamEndListeners {
 public:
  std::uint64_t Add(StreamEndNotifier::Listener listener) {
    std::lock_guard lock(mu_);
    listeners_.emplace(++next_, std::move(listener));
    return next_;
  }
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }
  void Notify(const StreamEnd& end) const {
    std::map<std::uint64_t, StreamEndNotifier::Listener> copy;
    {
      std::lock_guard lock(mu_);
      copy = listeners_;
    }
    for (const auto& [_, l] : copy) l(end);
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, StreamEndNotifier::Listener> listeners_;
};

}  // namespace corvane::media
