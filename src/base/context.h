// Cancellation scopes: cancel, deadline, done signal, reason, and one value slot per scope.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// A cheap, copyable handle on a cancellation scope. A scope ends when its cancel function runs,
// when its deadline passes, or when its parent ends; it never restarts. Thread-safe.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A scope that never ends.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  // A child that carries one key/value pair; lookups walk up to the parents.
  static Context WithValue(const Context& parent, std::string key, std::any value);

  bool Done() const;
  // ErrCanceled() or ErrDeadlineExceeded() once ended; nothing before.
  std::optional<Error> Err() const;
  // The earliest deadline of this scope and its parents.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the scope ends.
  void Wait() const;
  // Blocks until the scope ends or the time passes; true when the scope ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // The value stored under `key` by this scope or a parent, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs `callback` once when the scope ends (at once, on this thread, if it already has; the id
  // is then 0). The callback runs on the thread that ends the scope and must not block; one that
  // throws is reported (RunGuarded) and stops nothing.
  std::uint64_t OnDone(std::function<void()> callback) const;
  // Once RemoveOnDone returns, the callback is not running and never runs, and what it captured
  // is gone: an owner may remove its callback and then free what the callback touches. A
  // callback running on another thread is waited for, so the caller must not hold a lock that
  // the callback takes. From inside the callback itself it returns at once and the callback
  // finishes. An unknown or
  // spent id, and 0, are ignored. A callback that is never removed must hold what it touches by
  // a shared or weak owner.
  void RemoveOnDone(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::base
