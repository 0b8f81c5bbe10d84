// Child processes: a program found on PATH, run with an argument vector and never a shell, bound
// to a scope, held by a pidfd and reaped exactly once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::base {

// Identity of every error that says a program could not be started at all (missing, not
// executable, no resources): "exec: \"x\": executable file not found in $PATH",
// "fork/exec x: <reason>".
const Error& ErrProgramNotStarted();
// Identity of every error that says a started program ended badly: "exit status 3",
// "signal: Killed".
const Error& ErrProgramFailed();

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit status when it exited
  int signal = 0;  // the signal that ended it, or 0

  bool Success() const { return signal == 0 && code == 0; }
  // Ok for status 0; otherwise "exit status 3" or "signal: Killed" (ErrProgramFailed).
  Status Check() const;
};

// Where the child's standard output and error go. Standard input is always /dev/null.
enum class ChildOutput {
  kDiscard,        // both to /dev/null
  kPipe,           // standard output to a pipe read through StdoutFd(); standard error discarded
  kPipeWithError,  // standard output and error together to that pipe
};

struct ChildOptions {
  std::string program;            // a name looked up on PATH, or a path (holding a '/')
  std::vector<std::string> args;  // after the program name
  ChildOutput output = ChildOutput::kDiscard;
};

// A started child. Thread-safe. The child is killed (SIGKILL) when the scope given to Start ends,
// when this object is destroyed before it ended, and when this process ends (a parent-death
// signal); the destructor also reaps it, so no child and no zombie outlives its owner. It gets
// standard input, output and error and no other descriptor.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Fails (ErrProgramNotStarted) when the program cannot be started at all.
  static Result<std::unique_ptr<ChildProcess>> Start(const Context& ctx, const ChildOptions& options);

  pid_t Pid() const;

  // The read end of the output pipe (kPipe modes), else -1. Owned by this object; it stays open
  // until the object is destroyed or CloseStdout runs.
  int StdoutFd() const { return stdout_fd_; }
  void CloseStdout();

  // Blocks until the child has ended; the first caller reaps it, every caller gets its status.
  ExitStatus Wait() const;
  // The same, but gives up after `limit` (nothing then).
  std::optional<ExitStatus> WaitFor(std::chrono::steady_clock::duration limit) const;
  // The status once the child was reaped, else nothing; never blocks.
  std::optional<ExitStatus> Reaped() const;

  // Sends `sig` through the pidfd; a no-op once the child was reaped, so it can never reach a
  // process that took over the number.
  void Signal(int sig) const;
  void Kill() const;

  // Readable once the child has ended (for poll); owned by this object.
  int PidFd() const;

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state, int stdout_fd, Context ctx, std::uint64_t on_done);

  std::shared_ptr<State> state_;
  int stdout_fd_ = -1;
  Context ctx_;
  std::uint64_t on_done_ = 0;
};

// What a program that ran to its end printed and how it ended.
struct ProgramResult {
  ExitStatus status;
  std::string output;  // standard output, and standard error when asked for, as it came
};

struct RunOptions {
  bool capture_output = true;  // standard output to `output`
  bool include_stderr = true;  // standard error into the same text (with capture_output)
};

// Runs a program to its end and collects its output. Fails only when it cannot be started
// (ErrProgramNotStarted); a non-zero exit is in the result (ExitStatus::Check turns it into an
// error). When `ctx` ends first the child is killed and its status says so.
Result<ProgramResult> RunProgram(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const RunOptions& options = {});

// The same, for callers that only need success: ErrProgramNotStarted or ErrProgramFailed errors.
Status RunProgramChecked(const Context& ctx, const std::string& program,
                         const std::vector<std::string>& args);

}  // namespace corvane::base
