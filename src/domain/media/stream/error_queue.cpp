#include "domain/media/stream/error_queue.h"

namespace corvane::media::stream {

bool ErrorQueue::TryPut(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || slot_) return false;
    slot_ = std::move(err);
  }
  cv_.notify_all();
  return true;
}

std::optional<base::Error> ErrorQueue::Receive(const base::Context& ctx) {
  // The scope's end wakes the wait through a weak handle (a late callback finds nothing); the
  // bounded wait covers a queue that is not held by a shared_ptr.
  const std::uint64_t id = ctx.OnDone([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    }
  });
  std::optional<base::Error> out;
  {
    std::unique_lock lock(mu_);
    while (!slot_ && !closed_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(100));
    out.swap(slot_);
  }
  ctx.RemoveOnDone(id);
  return out;
}

std::optional<base::Error> ErrorQueue::TryReceive() {
  std::lock_guard lock(mu_);
  std::optional<base::Error> out;
  out.swap(slot_);
  return out;
}

void ErrorQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace corvane::media::stream
