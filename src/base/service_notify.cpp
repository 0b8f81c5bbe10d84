#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace corvane::base {

namespace {

std::optional<unsigned long long> ParseNumber(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned long long value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string socket, std::optional<std::chrono::microseconds> watchdog)
    : socket_(std::move(socket)), watchdog_(watchdog) {}

ServiceNotifier ServiceNotifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  std::optional<std::chrono::microseconds> watchdog;
  const auto usec = ParseNumber(std::getenv("WATCHDOG_USEC"));
  const char* pid_text = std::getenv("WATCHDOG_PID");
  const auto pid = ParseNumber(pid_text);
  const bool ours = pid_text == nullptr || (pid && *pid == static_cast<unsigned long long>(::getpid()));
  if (usec && *usec > 0 && ours) watchdog = std::chrono::microseconds(*usec);
  return ServiceNotifier(socket != nullptr ? socket : "", watchdog);
}

bool ServiceNotifier::Notify(std::string_view state) const {
  if (socket_.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path is NUL-terminated within sun_path; an abstract name is not, and starts with a NUL.
  if (socket_.size() >= sizeof addr.sun_path) return false;
  if (socket_[0] != '/' && socket_[0] != '@') return false;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  if (socket_[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

Liveness& Liveness::Process() {
  static auto* loops = new Liveness();  // never destroyed: loops may end after main returns
  return *loops;
}

std::shared_ptr<Liveness::Heartbeat> Liveness::Register(std::string name, Duration bound) {
  auto heartbeat = std::make_shared<Heartbeat>();
  std::lock_guard lock(mu_);
  entries_.emplace(++next_id_, Entry{std::move(name), bound, heartbeat, nullptr, nullptr, std::nullopt, 0});
  return heartbeat;
}

std::uint64_t Liveness::Watch(std::string name, Probe probe, Duration bound) {
  auto heartbeat = std::make_shared<Heartbeat>();
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++next_id_;
  entries_.emplace(id,
                   Entry{std::move(name), bound, heartbeat, heartbeat, std::move(probe), std::nullopt, 0});
  return id;
}

void Liveness::Unwatch(std::uint64_t id) {
  Entry gone;  // its probe's captures go outside the lock
  std::lock_guard lock(mu_);
  if (auto node = entries_.extract(id)) gone = std::move(node.mapped());
}

std::vector<std::string> Liveness::Hung(TimePoint now) {
  std::vector<std::string> hung;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto heartbeat = it->second.heartbeat.lock();
    if (!heartbeat) {
      it = entries_.erase(it);
      continue;
    }
    Entry& e = it->second;
    const std::uint64_t beats = heartbeat->beats_.load(std::memory_order_relaxed);
    if (!e.since || beats != e.seen) {
      e.since = now;
      e.seen = beats;
    } else if (now - *e.since > e.bound) {
      hung.push_back(e.name);
    }
    if (e.probe) {
      try {
        e.probe(heartbeat);
      } catch (...) {
        // A probe that cannot hand over its beat counts as a silent loop.
      }
    }
    ++it;
  }
  return hung;
}

std::vector<std::string> FeedWatchdog(const ServiceNotifier& notifier, Liveness& loops,
                                      Liveness::TimePoint now) {
  auto hung = loops.Hung(now);
  if (hung.empty()) notifier.Notify("WATCHDOG=1");
  return hung;
}

}  // namespace corvane::base
