#include "domain/terminal/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane::terminal {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::uint16_t Mod16(std::int64_t v) { return static_cast<std::uint16_t>(static_cast<std::uint64_t>(v)); }

}  // namespace

const base::Error& ErrEndOfOutput() {
  static const base::Error err = base::Error::Sentinel("EOF");
  return err;
}

// ---- Pty

base::Result<std::shared_ptr<Pty>> Pty::Adopt(int fd) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("eventfd: {}", ErrnoText(err)));
  }
  return std::shared_ptr<Pty>(new Pty(fd, wake));
}

Pty::~Pty() {
  ::close(fd_);
  ::close(wake_fd_);
}

void Pty::Close() {
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

base::Result<std::size_t> Pty::Read(std::span<char> buf) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    // Once closed, what the shell wrote before its end is still read, up to kDrainLimit bytes.
    const bool closing = closed_;
    if (closing && drained_ >= kDrainLimit) return base::Fail(ErrEndOfOutput());
    if (!closing) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        return base::Fail(fmt::format("read: {}", ErrnoText(errno)));
      }
    }
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) {
      if (closing) drained_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    // 0 or EIO: every holder of the terminal side has closed it.
    if (n == 0 || errno == EIO) return base::Fail(ErrEndOfOutput());
    if (errno != EAGAIN && errno != EINTR) return base::Fail(fmt::format("read: {}", ErrnoText(errno)));
    if (closing) return base::Fail(ErrEndOfOutput());
  }
}

base::Status Pty::Write(std::string_view data) {
  const auto deadline = std::chrono::steady_clock::now() + kInputTimeout;
  while (!data.empty()) {
    if (closed_) return base::Fail("write: terminal is closed");
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Fail(fmt::format("write: {}", ErrnoText(errno)));
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      return base::Fail(fmt::format("write: terminal took no input for {}s", kInputTimeout.count()));
    }
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
      return base::Fail(fmt::format("write: {}", ErrnoText(errno)));
    }
  }
  return base::Ok();
}

base::Status Pty::SetSize(std::int64_t cols, std::int64_t rows) {
  winsize ws{};
  ws.ws_col = Mod16(cols);
  ws.ws_row = Mod16(rows);
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return base::Fail(fmt::format("ioctl: {}", ErrnoText(errno)));
  return base::Ok();
}

base::Result<std::pair<int, int>> Pty::Size() const {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return base::Fail(fmt::format("ioctl: {}", ErrnoText(errno)));
  return std::pair<int, int>{ws.ws_row, ws.ws_col};
}

// ---- ShellProcess

ShellProcess::ShellProcess(pid_t pid, int pidfd, std::unique_ptr<ShellGroup> group)
    : pid_(pid), pidfd_(pidfd), group_(std::move(group)) {}

ShellProcess::~ShellProcess() {
  KillAll();
  WaitExited();
  (void)Reap();    // only frees the child's entry: the exit status is no longer wanted
  (void)EndAll();  // a destructor has nobody to tell
  ::close(pidfd_);
}

void ShellProcess::WaitExited() const {
  {
    std::lock_guard lock(mu_);
    if (status_) return;
  }
  for (;;) {
    pollfd p{pidfd_, POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (r > 0 || (r < 0 && errno != EINTR)) return;
  }
}

std::optional<int> ShellProcess::Reap() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    if (errno == ECHILD) status_ = -1;  // collected elsewhere
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
  return status_;
}

bool ShellProcess::Reaped() const {
  std::lock_guard lock(mu_);
  return status_.has_value();
}

void ShellProcess::KillAll() {
  {
    std::lock_guard lock(mu_);
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      KillSession(pid_);
      ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
    }
  }
  if (group_) group_->KillAll();
}

bool ShellProcess::EndAll() {
  KillAll();
  return !group_ || group_->End();
}

// ---- StartShell

base::Result<StartedShell> StartShell(const std::string& program, const std::vector<std::string>& env,
                                      std::int64_t cols, std::int64_t rows,
                                      std::unique_ptr<ShellGroup> group) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return base::Fail(fmt::format("open pseudo-terminal: {}", ErrnoText(errno)));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  auto pty = Pty::Adopt(master);
  if (!pty) {
    CloseFd(slave);
    return base::Fail(pty.error());
  }
  StartedShell started;
  started.pty = *pty;
  started.size_set = started.pty->SetSize(cols, rows);

  int err_pipe[2] = {-1, -1};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    CloseFd(slave);
    return base::Fail(fmt::format("fork/exec {}: {}", program, ErrnoText(err)));
  }

  // Everything the child needs is made before the fork: after it only async-signal-safe calls run.
  std::vector<std::string> argv_owned{program};
  std::vector<char*> argv{argv_owned[0].data(), nullptr};
  std::vector<std::string> env_owned(env);
  if (group && !group->MarkerEntry().empty()) env_owned.push_back(group->MarkerEntry());
  const int join_fd = group ? group->JoinFd() : -1;
  std::vector<char*> envp;
  envp.reserve(env_owned.size() + 1);
  for (auto& e : env_owned) envp.push_back(e.data());
  envp.push_back(nullptr);

  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // {stage, errno}: 1 joining the group, 2 starting the program.
    int failure[2] = {1, 0};
    if (join_fd >= 0 && ::write(join_fd, "0", 1) != 1) {
      failure[1] = errno;
      [[maybe_unused]] auto n = ::write(err_pipe[1], failure, sizeof failure);
      ::_exit(127);
    }
    failure[0] = 2;
    int e = 0;
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::dup2(slave, STDIN_FILENO) < 0 ||
        ::dup2(slave, STDOUT_FILENO) < 0 || ::dup2(slave, STDERR_FILENO) < 0) {
      e = errno;
    } else {
      if (slave > STDERR_FILENO) ::close(slave);
      // Nothing of the agent's reaches the shell: every other descriptor closes at the exec.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(program.c_str(), argv.data(), envp.data());
      e = errno;
    }
    failure[1] = e;
    [[maybe_unused]] auto n = ::write(err_pipe[1], failure, sizeof failure);
    ::_exit(127);
  }
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  CloseFd(slave);
  CloseFd(err_pipe[1]);
  if (pid < 0) {
    CloseFd(err_pipe[0]);
    return base::Fail(fmt::format("fork/exec {}: {}", program, ErrnoText(fork_err)));
  }
  int child_err[2] = {0, 0};
  ssize_t n = 0;
  do {
    n = ::read(err_pipe[0], child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  CloseFd(err_pipe[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (child_err[0] == 1) {
      return base::Fail(
          fmt::format("fork/exec {}: join {}: {}", program, group->Path(), ErrnoText(child_err[1])));
    }
    return base::Fail(fmt::format("fork/exec {}: {}", program, ErrnoText(child_err[1])));
  }
  // The child stays unreaped until collected through the pidfd, so its number cannot be reused.
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(fmt::format("pidfd_open {}: {}", program, ErrnoText(err)));
  }
  started.process = std::make_unique<ShellProcess>(pid, pidfd, std::move(group));
  return started;
}

}  // namespace corvane::terminal
