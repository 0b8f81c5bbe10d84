// What a media source is to the rest of the media layer: something that produces one live media
// stream, with four status words, and the optional wait for its stream.
#pragma once

#include <memory>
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

}  // namespace corvane::media
