// A queue of one error: a worker leaves the error that ended it; a caller may wait for it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace corvane::media::stream {

class ErrorQueue : public std::enable_shared_from_this<ErrorQueue> {
 public:
  explicit ErrorQueue(bool closed = false) : closed_(closed) {}

  // Leaves `err` unless the slot is taken or the queue closed; never waits.
  bool TryPut(base::Error err);
  // The error, once one is there; nothing when the queue is closed and empty, or when `ctx` ends.
  std::optional<base::Error> Receive(const base::Context& ctx = base::Context::Background());
  std::optional<base::Error> TryReceive();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Error> slot_;
  bool closed_;
};

}  // namespace corvane::media::stream
