#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/process.h"

extern char** environ;

namespace corvane::base {

const Error& ErrProgramNotStarted() {
  static const Error e = Error::Sentinel("program could not be started");
  return e;
}

const Error& ErrProgramFailed() {
  static const Error e = Error::Sentinel("program failed");
  return e;
}

namespace {

std::string SignalText(int sig) {
  const char* name = ::strsignal(sig);
  return name != nullptr ? name : std::to_string(sig);
}

Error NotStarted(std::string message) {
  return Error::Typed<int>(0, std::move(message), std::nullopt, ErrProgramNotStarted());
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Status ExitStatus::Check() const {
  if (Success()) return Ok();
  std::string text = signal != 0 ? "signal: " + SignalText(signal) : fmt::format("exit status {}", code);
  return Fail(Error::Typed<ExitStatus>(*this, std::move(text), std::nullopt, ErrProgramFailed()));
}

struct ChildProcess::State {
  State(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // One non-blocking collection attempt. REQUIRES: mu is held.
  void TryReap() CORVANE_REQUIRES(mu) {
    if (status) return;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
      if (errno == ECHILD) status = ExitStatus{-1, 0};  // collected elsewhere; nothing to wait for
      return;
    }
    if (info.si_pid == 0) return;
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
    }
    status = st;
  }

  void Signal(int sig) {
    MutexLock lock(mu);
    if (status) return;
    ::pidfd_send_signal(pidfd, sig, nullptr, 0);
  }

  const pid_t pid;
  const int pidfd;
  Mutex mu;
  std::optional<ExitStatus> status CORVANE_GUARDED_BY(mu);
};

ChildProcess::ChildProcess(std::shared_ptr<State> state, int stdout_fd, Context ctx, std::uint64_t on_done)
    : state_(std::move(state)), stdout_fd_(stdout_fd), ctx_(std::move(ctx)), on_done_(on_done) {}

ChildProcess::~ChildProcess() {
  ctx_.RemoveOnDone(on_done_);
  if (!Reaped()) {
    Kill();
    Wait();
  }
  CloseFd(stdout_fd_);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const Context& ctx, const ChildOptions& options) {
  int pipe_fds[2] = {-1, -1};
  if (options.output != ChildOutput::kDiscard && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Fail(NotStarted(fmt::format("fork/exec {}: {}", options.program, ::strerror(errno))));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.output == ChildOutput::kDiscard) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  if (options.output == ChildOutput::kPipeWithError) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> owned;
  owned.reserve(options.args.size() + 1);
  owned.push_back(options.program);
  owned.insert(owned.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(environ);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(pipe_fds[1]);
  if (rc != 0) {
    CloseFd(pipe_fds[0]);
    if (rc == ENOENT && options.program.find('/') == std::string::npos) {
      return Fail(
          NotStarted(fmt::format("exec: \"{}\": executable file not found in $PATH", options.program)));
    }
    return Fail(NotStarted(fmt::format("fork/exec {}: {}", options.program, ::strerror(rc))));
  }
  // The child stays a zombie until collected, so the pidfd is taken before anything can reap it.
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    CloseFd(pipe_fds[0]);
    return Fail(NotStarted(fmt::format("pidfd_open {}: {}", options.program, ::strerror(err))));
  }
  auto state = std::make_shared<State>(pid, pidfd);
  std::weak_ptr<State> weak = state;
  const std::uint64_t on_done = ctx.OnDone([weak] {
    if (auto s = weak.lock()) s->Signal(SIGKILL);
  });
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state), pipe_fds[0], ctx, on_done));
}

pid_t ChildProcess::Pid() const { return state_->pid; }

int ChildProcess::PidFd() const { return state_->pidfd; }

void ChildProcess::CloseStdout() { CloseFd(stdout_fd_); }

std::optional<ExitStatus> ChildProcess::Reaped() const {
  MutexLock lock(state_->mu);
  return state_->status;
}

std::optional<ExitStatus> ChildProcess::WaitFor(std::chrono::steady_clock::duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      MutexLock lock(state_->mu);
      state_->TryReap();
      if (state_->status) return state_->status;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The pidfd turns readable when the child ends; several waiters may poll it at once.
    pollfd p{state_->pidfd, POLLIN, 0};
    const int timeout = left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
    ::poll(&p, 1, timeout);
  }
}

ExitStatus ChildProcess::Wait() const {
  for (;;) {
    if (auto st = WaitFor(std::chrono::hours(1))) return *st;
  }
}

void ChildProcess::Signal(int sig) const { state_->Signal(sig); }

void ChildProcess::Kill() const { state_->Signal(SIGKILL); }

Result<ProgramResult> RunProgram(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const RunOptions& options) {
  ChildOptions o{program, args, ChildOutput::kDiscard};
  if (options.capture_output)
    o.output = options.include_stderr ? ChildOutput::kPipeWithError : ChildOutput::kPipe;
  auto child = ChildProcess::Start(ctx, o);
  if (!child) return Fail(child.error());
  ProgramResult result;
  const int out = (*child)->StdoutFd();
  if (out >= 0) {
    // Reads until the pipe ends. A grandchild may hold the pipe open after the child ended, so
    // once the child has ended only what is already buffered is read.
    char buf[16384];
    bool ended = false;
    for (;;) {
      pollfd p[2] = {{out, POLLIN, 0}, {ended ? -1 : (*child)->PidFd(), POLLIN, 0}};
      if (ended) {
        ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
      } else if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (!ended && (p[1].revents & POLLIN) != 0 && (p[0].revents & (POLLIN | POLLHUP)) == 0) {
        ended = true;
        continue;
      }
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // end of the pipe, or nothing more buffered after the child ended
    }
    (*child)->CloseStdout();
  }
  result.status = (*child)->Wait();
  return result;
}

Status RunProgramChecked(const Context& ctx, const std::string& program,
                         const std::vector<std::string>& args) {
  auto r = RunProgram(ctx, program, args, RunOptions{false, false});
  if (!r) return Fail(r.error());
  return r->status.Check();
}

}  // namespace corvane::base
