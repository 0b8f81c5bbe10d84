// An exclusive lock on a file, held by one process at a time for as long as its owner lives.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::base {

// Identity of the error that says another holder has the lock.
const Error& ErrLockHeld();

// An flock(2) lock on one file. The kernel releases it when the owner is destroyed or the process
// ends in any way (kill -9 included), so a lock never outlives its process and a restart after a
// crash takes it again. Children never inherit it: the descriptor is close-on-exec. Two locks on
// one file exclude each other within one process too. Not thread-safe; move-only.
class ProcessLock {
 public:
  // Opens `path` (created with mode 0600 when missing; its parent must exist) and takes the lock
  // without waiting. Fails with ErrLockHeld when another holder has it, or with the cause when
  // the file cannot be opened or locked.
  static Result<ProcessLock> Acquire(const std::string& path);

  ProcessLock(ProcessLock&& other) noexcept;
  ProcessLock& operator=(ProcessLock&& other) noexcept;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  ~ProcessLock();

  const std::string& Path() const { return path_; }

 private:
  ProcessLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace corvane::base
