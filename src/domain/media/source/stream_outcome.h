// The outcome of one run of a source, published once and read by every waiter: the stream once it
// is ready, or the end of the run with its error. Two viewers that wait for one connecting source
// both get the stream, and a run that ended never looks like success.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "domain/media/stream/media_stream.h"

namespace corvane::media {

// Thread-safe; one object per run.
class StreamOutcome {
 public:
  // The run's stream is ready. Ignored after the run ended; true when taken.
  bool PublishStream(std::shared_ptr<stream::MediaStream> stream);
  // The run ended, with its final error or none. Only the first end counts; true when taken.
  bool PublishEnd(std::optional<base::Error> error);

  struct Result {
    std::shared_ptr<stream::MediaStream> stream;  // set while the run streams
    bool ended = false;                           // the run ended (no stream then)
    std::optional<base::Error> error;             // the run's final error, when it ended with one
  };
  // Blocks until a stream or the end is published, or `ctx` ends (then nothing).
  std::optional<Result> Wait(const base::Context& ctx) const;
  // What is published now, without waiting (nothing while the run is still connecting).
  std::optional<Result> Peek() const;

 private:
  // Shared with the scope callbacks of waits, which may run after a wait returned.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<stream::MediaStream> stream;
    bool ended = false;
    std::optional<base::Error> error;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvane::media
