// A bounded first-in first-out queue that can be closed, with waits that end with a Context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"

namespace corvane::websocket {

enum class SendResult {
  kSent,
  kFull,    // TrySend only: no room
  kClosed,  // the channel was closed; the value was not queued
  kDone,    // Send only: the context ended first; the value was not queued
};

// Thread-safe. Values queued before Close can still be received; a send after Close is a no-op
// that reports kClosed, so a late producer neither crashes nor blocks.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : st_(std::make_shared<State>()) { st_->capacity = capacity; }

  // Waits while the channel is full.
  SendResult Send(T value, const base::Context& ctx) {
    auto id = WakeOnDone(ctx);
    SendResult result;
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock, [&] { return st_->closed || st_->items.size() < st_->capacity || ctx.Done(); });
      if (st_->closed) {
        result = SendResult::kClosed;
      } else if (st_->items.size() < st_->capacity) {
        st_->items.push_back(std::move(value));
        st_->cv.notify_all();
        result = SendResult::kSent;
      } else {
        result = SendResult::kDone;
      }
    }
    ctx.RemoveOnDone(id);
    return result;
  }

  SendResult TrySend(T value) { return TrySendFrom(value); }

  // Like TrySend, but `value` is moved from only when it was queued, so a producer that found no
  // room still holds it.
  SendResult TrySendFrom(T& value) {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return SendResult::kClosed;
    if (st_->items.size() >= st_->capacity) return SendResult::kFull;
    st_->items.push_back(std::move(value));
    st_->cv.notify_all();
    return SendResult::kSent;
  }

  // Calls `fn` once, as soon as the channel has room or is closed: at once (on this thread) when
  // it already has, else on the thread that takes a value out or closes it, outside the lock.
  // This lets a producer that must not block wait for room without a thread of its own.
  void OnRoom(std::function<void()> fn) {
    {
      std::lock_guard lock(st_->mu);
      if (!st_->closed && st_->items.size() >= st_->capacity) {
        st_->on_room.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // Waits for a value; nullopt once the channel is closed and drained, or when `ctx` ends.
  std::optional<T> Receive(const base::Context& ctx = base::Context::Background()) {
    auto id = WakeOnDone(ctx);
    std::optional<T> out;
    std::vector<std::function<void()>> waiting;
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock, [&] { return !st_->items.empty() || st_->closed || ctx.Done(); });
      if (!st_->items.empty()) {
        out = std::move(st_->items.front());
        st_->items.pop_front();
        st_->cv.notify_all();
        waiting.swap(st_->on_room);
      }
    }
    ctx.RemoveOnDone(id);
    for (auto& fn : waiting) fn();
    return out;
  }

  std::optional<T> TryReceive() {
    std::optional<T> out;
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(st_->mu);
      if (st_->items.empty()) return std::nullopt;
      out = std::move(st_->items.front());
      st_->items.pop_front();
      st_->cv.notify_all();
      waiting.swap(st_->on_room);
    }
    for (auto& fn : waiting) fn();
    return out;
  }

  // Idempotent; wakes every wait.
  void Close() {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
      st_->cv.notify_all();
      waiting.swap(st_->on_room);
    }
    for (auto& fn : waiting) fn();
  }

  bool IsClosed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }
  std::size_t Size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }
  std::size_t Capacity() const { return st_->capacity; }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t capacity = 0;
    bool closed = false;
    std::vector<std::function<void()>> on_room;  // see OnRoom
  };

  // The callback may run after the wait returned (a scope ends on another thread); it holds the
  // state weakly, so it never touches a destroyed channel.
  std::uint64_t WakeOnDone(const base::Context& ctx) {
    std::weak_ptr<State> weak = st_;
    return ctx.OnDone([weak] {
      if (auto st = weak.lock()) {
        std::lock_guard lock(st->mu);
        st->cv.notify_all();
      }
    });
  }

  std::shared_ptr<State> st_;
};

}  // namespace corvane::websocket
