#include "domain/terminal/shell_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"

namespace corvane::terminal {

namespace {

std::string SystemErrorText(int err) { return std::strerror(err); }

// The whole of a small kernel file, or nothing. Plain reads: a process that ends while its file is
// read fails the read (ESRCH).
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit = 1 << 20) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0 || out.size() >= limit) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct ProcStat {
  char state = '?';
  long session = -1;
};

std::optional<ProcStat> ReadStat(pid_t pid) {
  auto line = ReadSmallFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!line) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields{line->substr(close + 1)};
  ProcStat st;
  long ppid = 0;
  long pgrp = 0;
  if (!(fields >> st.state >> ppid >> pgrp >> st.session)) return std::nullopt;
  return st;
}

std::optional<pid_t> ParsePid(std::string_view text) {
  long pid = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || ptr != text.data() + text.size() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Every process of the system but this one.
std::vector<pid_t> AllPids() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    if (auto pid = ParsePid(entry->d_name); pid && *pid != self) out.push_back(*pid);
  }
  ::closedir(dir);
  return out;
}

// The processes a cgroup's "cgroup.procs" lists.
std::vector<pid_t> ListedPids(const std::string& procs_file) {
  std::vector<pid_t> out;
  auto text = ReadSmallFile(procs_file);
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (auto pid = ParsePid(line)) out.push_back(*pid);
  }
  return out;
}

// SIGKILL to each live process of `candidates` that `member` accepts, through a pidfd taken
// before `member` is asked again, so a number reused meanwhile is left alone. The pidfds of the
// processes signalled (readable once each has ended); the caller closes them.
std::vector<int> KillMembers(const std::vector<pid_t>& candidates, const std::function<bool(pid_t)>& member) {
  std::vector<int> killed;
  for (const pid_t pid : candidates) {
    auto st = ReadStat(pid);
    if (!st || st->state == 'Z' || !member(pid)) continue;
    const int pfd = ::pidfd_open(pid, 0);
    if (pfd < 0) continue;
    if (member(pid) && ::pidfd_send_signal(pfd, SIGKILL, nullptr, 0) == 0) {
      killed.push_back(pfd);
    } else {
      ::close(pfd);
    }
  }
  return killed;
}

void CloseAll(std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

// Waits until every pidfd of `fds` is readable (its process ended) or `deadline` passed.
void AwaitEnded(const std::vector<int>& fds, std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> waiting;
  for (const int fd : fds) waiting.push_back({fd, POLLIN, 0});
  while (!waiting.empty()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left)) < 0 && errno != EINTR) return;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
    for (auto& p : waiting) p.revents = 0;
  }
}

bool HoldsEntry(std::string_view environ_text, std::string_view entry) {
  for (std::size_t at = 0; (at = environ_text.find(entry, at)) != std::string_view::npos; ++at) {
    const std::size_t end = at + entry.size();
    if ((at == 0 || environ_text[at - 1] == '\0') &&
        (end == environ_text.size() || environ_text[end] == '\0')) {
      return true;
    }
  }
  return false;
}

// The agent's own cgroup (v2) as a directory, and its name as /proc/<pid>/cgroup gives it.
struct OwnCgroup {
  std::string dir;
  std::string name;
};

base::Result<OwnCgroup> FindOwnCgroup() {
  auto groups = ReadSmallFile("/proc/self/cgroup");
  if (!groups) return base::Fail("read /proc/self/cgroup: " + SystemErrorText(errno));
  std::optional<std::string> name;
  std::istringstream lines(*groups);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) name = line.substr(3);
  }
  if (!name) return base::Fail("no cgroup v2 hierarchy for this process");
  auto mounts = ReadSmallFile("/proc/self/mountinfo");
  if (!mounts) return base::Fail("read /proc/self/mountinfo: " + SystemErrorText(errno));
  std::istringstream mount_lines(*mounts);
  for (std::string line; std::getline(mount_lines, line);) {
    // "<id> <parent> <dev> <root> <mount point> <options> [tags] - <type> <source> <options>"
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || !std::string_view(line).substr(dash + 3).starts_with("cgroup2 "))
      continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    std::string rel = *name;
    if (root != "/") {
      if (!rel.starts_with(root)) continue;
      rel = rel.substr(root.size());
    }
    if (rel == "/") rel.clear();
    return OwnCgroup{point + rel, *name == "/" ? std::string() : *name};
  }
  return base::Fail("the cgroup v2 hierarchy is not mounted");
}

// Removes a cgroup and the cgroups below it (made by its processes); false when one stays.
bool RemoveCgroupTree(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> children;
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view name = entry->d_name;
      if (entry->d_type == DT_DIR && name != "." && name != "..") children.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& child : children) RemoveCgroupTree(dir + "/" + child);
  }
  return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

std::atomic<unsigned> next_group{0};

}  // namespace

std::unique_ptr<ShellGroup> ShellGroup::Make(bool allow_cgroup, std::string* no_cgroup) {
  if (no_cgroup != nullptr) no_cgroup->clear();
  if (allow_cgroup) {
    std::string why;
    if (auto own = FindOwnCgroup(); !own) {
      why = own.error().Message();
    } else {
      const std::string leaf = fmt::format("corvane-shell-{}-{}", ::getpid(), next_group++);
      const std::string dir = own->dir + "/" + leaf;
      if (::mkdir(dir.c_str(), 0755) != 0) {
        why = fmt::format("mkdir {}: {}", dir, SystemErrorText(errno));
      } else if (const int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC); fd < 0) {
        why = fmt::format("open {}/cgroup.procs: {}", dir, SystemErrorText(errno));
        ::rmdir(dir.c_str());
      } else {
        return std::unique_ptr<ShellGroup>(new ShellGroup(Form::kCgroup, dir, fd, own->name + "/" + leaf));
      }
    }
    if (no_cgroup != nullptr) *no_cgroup = why;
  }
  std::string token;
  for (const unsigned char c : base::RandomBytes(16)) token += fmt::format("{:02x}", c);
  return std::unique_ptr<ShellGroup>(
      new ShellGroup(Form::kMarker, "", -1, fmt::format("{}={}", kShellMarkerName, token)));
}

ShellGroup::ShellGroup(Form form, std::string path, int join_fd, std::string marker_or_name)
    : form_(form),
      path_(std::move(path)),
      join_fd_(join_fd),
      marker_(form == Form::kMarker ? std::move(marker_or_name) : std::string()),
      cgroup_name_(form == Form::kCgroup ? std::move(marker_or_name) : std::string()) {}

ShellGroup::~ShellGroup() {
  if (join_fd_ >= 0) ::close(join_fd_);
  if (form_ == Form::kCgroup) RemoveCgroupTree(path_);
}

std::vector<int> ShellGroup::KillPass() const {
  if (form_ == Form::kMarker) {
    return KillMembers(AllPids(), [this](pid_t pid) {
      auto env = ReadSmallFile(fmt::format("/proc/{}/environ", pid));
      return env && HoldsEntry(*env, marker_);
    });
  }
  // The kernel kills the cgroup and everything below it at once, forks racing with it included.
  const int kill_fd = ::open((path_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (kill_fd >= 0) {
    const bool done = ::write(kill_fd, "1", 1) == 1;
    ::close(kill_fd);
    if (done) return {};
  }
  return KillListed();
}

std::vector<int> ShellGroup::KillListed() const {
  if (form_ != Form::kCgroup) return {};
  return KillMembers(ListedPids(path_ + "/cgroup.procs"), [this](pid_t pid) {
    auto groups = ReadSmallFile(fmt::format("/proc/{}/cgroup", pid));
    return groups && ("\n" + *groups).find("\n0::" + cgroup_name_ + "\n") != std::string::npos;
  });
}

void ShellGroup::KillEachListed() const {
  auto killed = KillListed();
  CloseAll(killed);
}

void ShellGroup::KillAll() const {
  auto killed = KillPass();
  CloseAll(killed);
}

bool ShellGroup::Populated() const {
  if (form_ == Form::kCgroup) {
    auto events = ReadSmallFile(path_ + "/cgroup.events");
    return events && events->find("populated 1") != std::string::npos;
  }
  for (const pid_t pid : AllPids()) {
    auto st = ReadStat(pid);
    if (!st || st->state == 'Z') continue;
    auto env = ReadSmallFile(fmt::format("/proc/{}/environ", pid));
    if (env && HoldsEntry(*env, marker_)) return true;
  }
  return false;
}

void ShellGroup::AwaitChange(std::chrono::steady_clock::time_point deadline) const {
  const int events = ::open((path_ + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  if (events < 0) return;
  char buf[256];
  [[maybe_unused]] auto n = ::read(events, buf, sizeof buf);  // arms the change notice
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left > 0 && Populated()) {
    // The short cap only covers a change that came between the read and the poll.
    pollfd p{events, POLLPRI, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
  ::close(events);
}

bool ShellGroup::End(std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto killed = KillPass();
    const bool left = form_ == Form::kCgroup ? Populated() : !killed.empty();
    if (!left) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseAll(killed);
      return false;
    }
    if (form_ == Form::kCgroup) AwaitChange(deadline);
    AwaitEnded(killed, deadline);
    CloseAll(killed);
  }
  return form_ != Form::kCgroup || RemoveCgroupTree(path_);
}

void KillSession(pid_t sid) {
  // A few passes catch processes forked while a pass ran.
  for (int pass = 0; pass < 3; ++pass) {
    auto killed = KillMembers(AllPids(), [sid](pid_t pid) {
      auto st = ReadStat(pid);
      return st && st->session == sid;
    });
    if (killed.empty()) return;
    CloseAll(killed);
  }
}

}  // namespace corvane::terminal
