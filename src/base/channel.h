// Bounded, closable first-in first-out queues that hand values from producers to readers, with
// waits that end with a Context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace corvane::base {

// The one hand-over between a producer that must not block and a taker with bounded room: the
// producer offers a value; the taker takes it, or answers with the wait for its room, after which
// the producer offers the same value again.
//
// Asks for one call of `on_room` once there is room again: at once (on this thread) when there is
// already, else later on the thread that makes room. Never blocks; `on_room` must not block either.
using RoomWait = std::function<void(std::function<void()> on_room)>;
// Takes `value` without blocking: an empty RoomWait when taken (`value` may then have been moved
// from), else the wait for its room (`value` untouched).
template <typename T>
using Taker = std::function<RoomWait(T& value)>;

enum class SendResult {
  kSent,
  kFull,    // TrySend only: no room
  kClosed,  // the channel was closed; the value was not queued
  kDone,    // Send only: the context ended first; the value was not queued
};

// The reading side of a queue.
template <typename T>
class Receiver {
 public:
  virtual ~Receiver() = default;

  // The next value, waiting for one. Nothing once the queue is closed and drained, or once `ctx`
  // has ended with nothing queued (test `ctx.Done()` to tell the two apart).
  virtual std::optional<T> Receive(const Context& ctx) = 0;
};

// A queue with a fixed capacity. Thread-safe. Values queued before Close can still be received; a
// send after Close is a no-op that reports kClosed, so a late producer neither crashes nor blocks.
template <typename T>
class Channel final : public Receiver<T> {
 public:
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Queues `value` without waiting.
  SendResult TrySend(T value) { return TrySendFrom(value); }

  // Like TrySend, but `value` is moved from only when it was queued, so a producer that found no
  // room still holds it.
  SendResult TrySendFrom(T& value) {
    {
      MutexLock lock(state_->mu);
      if (state_->closed) return SendResult::kClosed;
      if (state_->items.size() >= state_->capacity) return SendResult::kFull;
      state_->items.push_back(std::move(value));
    }
    state_->cv.notify_all();
    return SendResult::kSent;
  }

  // OnRoom as a RoomWait; it keeps the queue's state alive, not the Channel.
  RoomWait WaitForRoom() const {
    return [state = state_](std::function<void()> on_room) {
      {
        MutexLock lock(state->mu);
        if (!state->closed && state->items.size() >= state->capacity) {
          state->on_room.push_back(std::move(on_room));
          return;
        }
      }
      on_room();
    };
  }
  // Calls `fn` once, as soon as the queue has room or is closed: at once (on this thread) when it
  // already has, else on the thread that takes a value out or closes it, outside the lock. This
  // lets a producer that must not block wait for room without a thread of its own. `fn` must not
  // throw and must not wait on this queue.
  void OnRoom(std::function<void()> fn) { WaitForRoom()(std::move(fn)); }

  // Queues `value`, waiting while the queue is full.
  SendResult Send(const Context& ctx, T value) {
    Wake wake(ctx, state_);
    {
      MutexLock lock(state_->mu);
      state_->cv.wait(lock, [&]() CORVANE_REQUIRES(state_->mu) {
        return state_->closed || state_->items.size() < state_->capacity || ctx.Done();
      });
      if (state_->closed) return SendResult::kClosed;
      if (state_->items.size() >= state_->capacity) return SendResult::kDone;
      state_->items.push_back(std::move(value));
    }
    state_->cv.notify_all();
    return SendResult::kSent;
  }

  // A queued value is handed out even when `ctx` has already ended.
  std::optional<T> Receive(const Context& ctx) override {
    if (auto v = TryReceive()) return v;
    Wake wake(ctx, state_);
    std::optional<T> out;
    Callbacks room;
    {
      MutexLock lock(state_->mu);
      state_->cv.wait(lock, [&]() CORVANE_REQUIRES(state_->mu) {
        return !state_->items.empty() || state_->closed || ctx.Done();
      });
      if (state_->items.empty()) return std::nullopt;
      out.emplace(takeFront(room));
    }
    notify(room);
    return out;
  }
  std::optional<T> Receive() { return Receive(Context::Background()); }

  // The next value if one is queued.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    Callbacks room;
    {
      MutexLock lock(state_->mu);
      if (state_->items.empty()) return std::nullopt;
      out.emplace(takeFront(room));
    }
    notify(room);
    return out;
  }

  // Ends the queue for senders; readers drain what is queued, then see the end. Idempotent; wakes
  // every wait.
  void Close() {
    Callbacks room;
    {
      MutexLock lock(state_->mu);
      state_->closed = true;
      room.swap(state_->on_room);
    }
    notify(room);
  }

  bool IsClosed() const {
    MutexLock lock(state_->mu);
    return state_->closed;
  }
  std::size_t Size() const {
    MutexLock lock(state_->mu);
    return state_->items.size();
  }
  std::size_t Capacity() const { return state_->capacity; }

 private:
  using Callbacks = std::vector<std::function<void()>>;

  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    mutable Mutex mu;
    CondVar cv;
    std::deque<T> items CORVANE_GUARDED_BY(mu);
    bool closed CORVANE_GUARDED_BY(mu) = false;
    Callbacks on_room CORVANE_GUARDED_BY(mu);  // see OnRoom
  };

  // REQUIRES: the lock is held and a value is queued. Takes the room callbacks into `room`.
  T takeFront(Callbacks& room) CORVANE_REQUIRES(state_->mu) {
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    room.swap(state_->on_room);
    return value;
  }

  // Called after the lock is released.
  void notify(Callbacks& room) {
    state_->cv.notify_all();
    for (auto& fn : room) fn();
  }

  // Wakes the waiters of `state` when `ctx` ends, for as long as it lives. The callback may run
  // after the wait returned (a scope ends on another thread); it holds the state weakly, so it
  // never touches a destroyed channel.
  class Wake {
   public:
    Wake(const Context& ctx, const std::shared_ptr<State>& state) : ctx_(ctx) {
      std::weak_ptr<State> weak = state;
      id_ = ctx_.OnDone([weak] {
        if (auto s = weak.lock()) {
          // Taking the lock orders the notification after a waiter's predicate check.
          { MutexLock lock(s->mu); }
          s->cv.notify_all();
        }
      });
    }
    ~Wake() { ctx_.RemoveOnDone(id_); }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

   private:
    Context ctx_;
    std::uint64_t id_ = 0;
  };

  std::shared_ptr<State> state_;
};

}  // namespace corvane::base
