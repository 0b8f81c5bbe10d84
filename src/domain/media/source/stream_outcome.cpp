#include "domain/media/source/stream_outcome.h"

namespace corvane::media {

bool StreamOutcome::PublishStream(std::shared_ptr<stream::MediaStream> stream) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.ended || s.stream || !stream) return false;
    s.stream = std::move(stream);
  }
  s.cv.notify_all();
  return true;
}

bool StreamOutcome::PublishEnd(std::optional<base::Error> error) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.ended) return false;
    s.ended = true;
    s.stream.reset();
    s.error = std::move(error);
  }
  s.cv.notify_all();
  return true;
}

std::optional<StreamOutcome::Result> StreamOutcome::Peek() const {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.ended && !s.stream) return std::nullopt;
  return Result{s.stream, s.ended, s.error};
}

std::optional<StreamOutcome::Result> StreamOutcome::Wait(const base::Context& ctx) const {
  // The scope's end wakes the wait; the callback takes the lock so the wake-up cannot be missed.
  auto id = ctx.OnDone([state = state_] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  State& s = *state_;
  std::optional<Result> out;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.ended || s.stream != nullptr || ctx.Done(); });
    if (s.ended || s.stream) out = Result{s.stream, s.ended, s.error};
  }
  ctx.RemoveOnDone(id);
  return out;
}

}  // namespace corvane::media
