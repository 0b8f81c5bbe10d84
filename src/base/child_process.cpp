#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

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

// The program's path: `program` itself when it holds a '/', else the first executable file of
// that name in PATH's folders (an empty entry is the working folder).
std::optional<std::string> FindProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', begin);
    const std::string dir =
        dirs.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    begin = colon + 1;
  }
}

// What the child does between fork and exec; everything it touches is made before the fork.
struct ExecPlan {
  const char* path;
  char** argv;
  char** envp;
  ChildOutput output;
  int out_fd;    // the output pipe's write end, or -1
  int err_fd;    // close-on-exec; the child writes exec's errno to it
  pid_t parent;  // the process that forks
};

// A descriptor numbered 3 or above: the standard three are overwritten below.
int AboveStandard(int fd) { return fd >= 0 && fd < 3 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

void CloseRange(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  // Kernels before 5.9: every descriptor up to the limit.
  rlimit lim{};
  const unsigned top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 1U << 20
                           ? static_cast<unsigned>(lim.rlim_cur)
                           : 1U << 16;
  for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

// In the forked child: async-signal-safe calls only. The child gets standard input from
// /dev/null, the output the options ask for, no other descriptor, an empty signal mask, SIGPIPE
// at its default, and SIGKILL when its parent ends.
[[noreturn]] void ExecChild(const ExecPlan& plan) {
  int err = 0;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  // The parent-death signal follows the thread that forked (the spawner, which lasts as long as
  // the process); a parent gone before this line is caught by the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) ::_exit(127);
  const int err_fd = AboveStandard(plan.err_fd);
  const int out_fd = AboveStandard(plan.out_fd);
  const int null_fd = AboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (err_fd < 0 || null_fd < 0 || (plan.out_fd >= 0 && out_fd < 0)) {
    err = errno;
  } else {
    const bool piped = plan.output != ChildOutput::kDiscard;
    const bool piped_error = plan.output == ChildOutput::kPipeWithError;
    if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(piped ? out_fd : null_fd, STDOUT_FILENO) < 0 ||
        ::dup2(piped_error ? out_fd : null_fd, STDERR_FILENO) < 0) {
      err = errno;
    } else {
      const auto e = static_cast<unsigned>(err_fd);
      CloseRange(3, e - 1);
      CloseRange(e + 1, ~0U);
      ::execve(plan.path, plan.argv, plan.envp);
      err = errno;
    }
  }
  if (err_fd >= 0) {
    while (::write(err_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
  }
  ::_exit(127);
}

// Forks every child on one thread that lasts as long as the process: a child's parent-death
// signal comes when the thread that forked it ends, and the threads that start children (a
// request's, a task's) may end before their children. Made once and never destroyed (its thread
// waits for work until the process ends), so no exit path has to join it.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* const spawner = new Spawner;
    return *spawner;
  }

  // Forks and execs `plan` (its err_fd is made here); 0 with `pid` set once the exec succeeded,
  // else the errno of what failed.
  int Spawn(ExecPlan plan, pid_t& pid) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
    plan.err_fd = err_pipe[1];
    Request request{&plan};
    if (owner_ != ::getpid()) {
      // A forked copy of the process (a test's child): the thread is not in it, and its lock may
      // have been held at the fork. The calling thread forks.
      forkExec(request);
    } else {
      MutexLock lock(mu_);
      queue_.push_back(&request);
      cv_.notify_all();
      cv_.wait(lock, [&] { return request.done; });
    }
    ::close(err_pipe[1]);
    if (request.pid < 0) {
      ::close(err_pipe[0]);
      return request.error;
    }
    // Exec closes the write end; a failing child writes its errno first.
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(err_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    ::close(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      int status = 0;
      while (::waitpid(request.pid, &status, 0) < 0 && errno == EINTR) {
      }
      return child_errno != 0 ? child_errno : ECHILD;
    }
    pid = request.pid;
    return 0;
  }

 private:
  struct Request {
    const ExecPlan* plan;
    bool done = false;
    pid_t pid = -1;
    int error = 0;
  };

  Spawner() : owner_(::getpid()), thread_([this] { loop(); }) {}

  static void forkExec(Request& r) {
    r.pid = ::fork();
    if (r.pid == 0) ExecChild(*r.plan);
    if (r.pid < 0) r.error = errno;
    r.done = true;
  }

  void loop() {
    MutexLock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&]() CORVANE_REQUIRES(mu_) { return !queue_.empty(); });
      Request* r = queue_.front();
      queue_.pop_front();
      forkExec(*r);
      cv_.notify_all();
    }
  }

  const pid_t owner_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Request*> queue_ CORVANE_GUARDED_BY(mu_);
  std::thread thread_;
};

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

  pid_t pid = -1;
  int rc = ENOENT;
  if (auto path = FindProgram(options.program)) {
    ExecPlan plan{path->c_str(), argv.data(), envp.data(), options.output, pipe_fds[1], -1, ::getpid()};
    rc = Spawner::Get().Spawn(plan, pid);
  }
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
