// A thread limit the calling process cannot exceed, for a forked child (a death test's) that
// checks what a failed thread start does.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::testing {

// Threads of this process now.
inline long SelfThreads() {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// Leaves room for `spare` more threads of this process and no more: RLIMIT_NPROC counts every task
// of the user, and binds only a user without privilege, so the process becomes "nobody" first.
// Only for a child that ends with it. Empty when it worked, else why it could not.
inline std::string LimitThreads(long spare) {
  if (::geteuid() != 0) return "needs root to become a user of its own";
  const rlim_t limit = static_cast<rlim_t>(SelfThreads() + spare);
  const rlimit r{limit, limit};
  if (::setrlimit(RLIMIT_NPROC, &r) != 0) return "setrlimit failed";
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "cannot become nobody";
  return "";
}

// Every thread there is room for (up to `most`), held until Release or the end of this.
class HeldThreads {
 public:
  explicit HeldThreads(std::size_t most = 64) : most_(most) {
    try {
      while (held_.size() < most_) held_.emplace_back([this] { release_.wait(); });
    } catch (const std::system_error&) {
    }
  }
  ~HeldThreads() { Release(); }
  HeldThreads(const HeldThreads&) = delete;
  HeldThreads& operator=(const HeldThreads&) = delete;

  // False when there was room for all of them: the limit did not bind.
  bool AllTaken() const { return held_.size() < most_; }
  void Release() {
    if (released_) return;
    released_ = true;
    release_.count_down();
    for (auto& t : held_) t.join();
  }

 private:
  const std::size_t most_;
  std::latch release_{1};
  bool released_ = false;
  std::vector<std::thread> held_;
};

}  // namespace corvane::testing
