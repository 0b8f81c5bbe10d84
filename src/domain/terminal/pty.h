// Pseudo-terminals and the shells that run on them: the controlling side as a byte reader and
// writer, and the shell process held by a pidfd, killed with everything it started (its session
// and its ShellGroup) and reaped once.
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
#include "domain/terminal/shell_group.h"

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

// The shell's process and the group of everything it started. Thread-safe. Signals to the shell
// go through the pidfd and stop once the shell was reaped, so they never reach a process that took
// over its number.
class ShellProcess {
 public:
  // `group` may be null: then only the shell's session is ended.
  ShellProcess(pid_t pid, int pidfd, std::unique_ptr<ShellGroup> group);
  // Kills everything and waits for the shell's end and for its group's (bounded by kGroupEndBound).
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
  // started in groups of their own), while the shell is not reaped (until then its number still
  // names the group and the session); and, reaped or not, to every process of its group.
  void KillAll();
  // KillAll, then waits until no process of the group is left (up to kGroupEndBound) and removes
  // the group. True when none is left.
  bool EndAll();

 private:
  const pid_t pid_;
  const int pidfd_;
  const std::unique_ptr<ShellGroup> group_;
  mutable std::mutex mu_;  // orders KillAll and Reap
  std::optional<int> status_;
};

struct StartedShell {
  std::shared_ptr<Pty> pty;  // shared with the output reader
  std::unique_ptr<ShellProcess> process;
  base::Status size_set;  // the result of setting the window size; the shell runs either way
};

// Starts `program` (a path, no arguments) with exactly `env` (and the group's marker entry, if it
// has one) on a new pseudo-terminal of `cols` by `rows`: its standard input, output and error are
// the terminal side, it leads a new session whose controlling terminal that is, with default
// signal handling and no descriptor of ours, and it runs in `group` (which may be null) from
// before its first instruction. Fails when the terminal cannot be opened, the group cannot be
// joined ("fork/exec <program>: join <cgroup>: <reason>") or the program cannot be started
// ("fork/exec <program>: <reason>").
base::Result<StartedShell> StartShell(const std::string& program, const std::vector<std::string>& env,
                                      std::int64_t cols, std::int64_t rows,
                                      std::unique_ptr<ShellGroup> group = nullptr);

}  // namespace corvane::terminal
