// Pseudo-terminals and the shells that run on them: the controlling side as a byte reader and
// writer, and the shell process held by a pidfd, killed with everything it started and reaped once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::terminal {

// "EOF": the terminal's output has ended (nothing holds its terminal side any more) or the
// terminal was closed.
const base::Error& ErrEndOfOutput();

// Output still read after Close (what the shell wrote just before its end), at most.
inline constexpr std::size_t kDrainLimit = 64 * 1024;
// How long a write waits for the terminal to take more input before it fails.
inline constexpr std::chrono::seconds kInputTimeout{10};

// The controlling side of a pseudo-terminal. Thread-safe. The descriptor stays open until the last
// owner lets go of the object, so a reader blocked in Read never sees the number reused by another
// file; Close wakes every blocked Read and Write and makes later calls fail.
class Pty {
 public:
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Blocks until output arrives and returns up to `buf.size()` bytes (0 only for an empty buffer).
  // ErrEndOfOutput once the output has ended, or once Close ran and the output already there
  // (at most kDrainLimit bytes) was read; another failure for a read error. One reader at a time.
  base::Result<std::size_t> Read(std::span<char> buf);
  // Writes all of `data`; fails when the terminal is closed, on a write error, or when it takes
  // no input for kInputTimeout (a program that does not read would otherwise block the caller).
  base::Status Write(std::string_view data);
  // The window size; each value is given to the terminal modulo 65536.
  base::Status SetSize(std::int64_t cols, std::int64_t rows);
  // The size the terminal holds now (rows, cols).
  base::Result<std::pair<int, int>> Size() const;
  void Close();
  bool Closed() const { return closed_.load(); }

  // Takes ownership of `fd`, the controlling side of a pseudo-terminal.
  static base::Result<std::shared_ptr<Pty>> Adopt(int fd);

 private:
  Pty(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  const int fd_;
  const int wake_fd_;  // readable once Close ran
  std::atomic<bool> closed_{false};
  std::size_t drained_ = 0;  // read after Close; only the one reader touches it
};

// The shell's process. Thread-safe. Signals go through the pidfd and stop once the shell was
// reaped, so they never reach a process that took over its number.
class ShellProcess {
 public:
  ShellProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Blocks until the shell has ended, without reaping it.
  void WaitExited() const;
  // Collects the ended shell (WaitExited first); the wait status, or nothing when it still runs.
  std::optional<int> Reap();
  bool Reaped() const;
  // SIGKILL to the shell's process group and to every other process of its session (the jobs it
  // started in groups of their own). Does nothing once the shell was reaped: until then its
  // number still names the group and the session.
  void KillAll();

 private:
  const pid_t pid_;
  const int pidfd_;
  mutable std::mutex mu_;  // orders KillAll and Reap
  std::optional<int> status_;
};

struct StartedShell {
  std::shared_ptr<Pty> pty;
  std::shared_ptr<ShellProcess> process;
  base::Status size_set;  // the result of setting the window size; the shell runs either way
};

// Starts `program` (a path, no arguments) with exactly `env` on a new pseudo-terminal of `cols` by
// `rows`: its standard input, output and error are the terminal side, it leads a new session whose
// controlling terminal that is, with default signal handling and no descriptor of ours. Fails when
// the terminal cannot be opened or the program cannot be started ("fork/exec <program>: <reason>").
base::Result<StartedShell> StartShell(const std::string& program, const std::vector<std::string>& env,
                                      std::int64_t cols, std::int64_t rows);

}  // namespace corvane::terminal
