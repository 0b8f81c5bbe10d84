#include "base/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/notify_socket.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ServiceNotifier, SendsEachStateAsOneDatagram) {
  testing::NotifySocket manager;
  ServiceNotifier notifier(manager.Path(), std::nullopt);
  ASSERT_TRUE(notifier.Active());
  EXPECT_TRUE(notifier.Notify("READY=1"));
  EXPECT_TRUE(notifier.Notify("STOPPING=1\nSTATUS=stopping"));
  EXPECT_EQ(manager.Receive(), "READY=1");
  EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=stopping");
}

// The watchdog is fed at a check only while every registered loop beat within its bound; a loop
// that let go of its heartbeat (it ended by a stop) is off the watch.
TEST(ServiceNotifier, WatchdogIsFedOnlyWhileEveryLoopMakesProgress) {
  testing::NotifySocket manager;
  ServiceNotifier notifier(manager.Path(), 60s);
  Liveness loops;
  const Liveness::TimePoint t0{};
  EXPECT_TRUE(FeedWatchdog(notifier, loops, t0).empty());  // nothing to watch
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
  auto http = loops.Register("http accept", 30s);
  auto node = loops.Register("mavlink node", 30s);
  const struct Step {
    std::chrono::seconds at;
    bool http_beats, node_beats, node_ends;
    std::vector<std::string> hung;
  } steps[] = {
      {0s, false, false, false, {}},                // first seen: silence counts from here
      {20s, true, true, false, {}},                 //
      {45s, true, false, false, {}},                // node silent 25 s: within its bound
      {60s, true, false, false, {"mavlink node"}},  // silent 40 s: hung, no feed
      {95s, false, false, false, {"http accept", "mavlink node"}},
      {100s, true, true, false, {}},  // both beat again
      {200s, true, false, true, {}},  // node ended: off the watch
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    if (step.http_beats) http->Beat();
    if (step.node_beats) node->Beat();
    if (step.node_ends) node.reset();
    EXPECT_EQ(FeedWatchdog(notifier, loops, t0 + step.at), step.hung);
    if (step.hung.empty()) {
      EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
    } else {
      EXPECT_EQ(manager.Receive(100ms), std::nullopt);  // a datagram sent would be there already
    }
  }
}

TEST(ServiceNotifier, AbstractSocketNameStartsWithAnAt) {
  const std::string name = "corvane-notify-test-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  EXPECT_TRUE(ServiceNotifier("@" + name, std::nullopt).Notify("WATCHDOG=1"));
  char buf[64] = {};
  EXPECT_EQ(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 10);
  EXPECT_STREQ(buf, "WATCHDOG=1");
  ::close(fd);
}

TEST(ServiceNotifier, WithoutAManagerNothingIsSent) {
  testing::TempDir dir;
  const struct { const char* socket; } cases[] = {{""}, {"relative/notify"}, {"/nonexistent/notify"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    EXPECT_FALSE(ServiceNotifier(c.socket, std::nullopt).Notify("READY=1"));
  }
  EXPECT_FALSE(ServiceNotifier(dir.File(std::string(200, 'n')), std::nullopt).Notify("READY=1"));
  EXPECT_FALSE(ServiceNotifier().Active());
}

// The watchdog is this process's only when the manager named it, or named no process.
TEST(ServiceNotifier, FromEnvironmentTakesTheWatchdogMeantForThisProcess) {
  const std::string self = std::to_string(::getpid());
  const struct Case {
    const char* socket;
    const char* usec;
    std::string pid;
    bool active;
    std::optional<std::chrono::microseconds> watchdog;
  } cases[] = {
      {nullptr, nullptr, "", false, std::nullopt},
      {"/run/systemd/notify", nullptr, "", true, std::nullopt},
      {"/run/systemd/notify", "30000000", "", true, 30s},
      {"/run/systemd/notify", "30000000", self, true, 30s},
      {"/run/systemd/notify", "30000000", "1", true, std::nullopt},  // the manager meant another process
      {"/run/systemd/notify", "0", "", true, std::nullopt},
      {"/run/systemd/notify", "30s", "", true, std::nullopt},
      {nullptr, "30000000", "", false, 30s},  // a watchdog without a socket sends nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? c.socket : "-") + " " + (c.usec ? c.usec : "-") + " " + c.pid);
    auto set = [](const char* name, const char* value) {
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("NOTIFY_SOCKET", c.socket);
    set("WATCHDOG_USEC", c.usec);
    set("WATCHDOG_PID", c.pid.empty() ? nullptr : c.pid.c_str());
    const auto notifier = ServiceNotifier::FromEnvironment();
    EXPECT_EQ(notifier.Active(), c.active);
    EXPECT_EQ(notifier.Watchdog(), c.watchdog);
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace corvane::base
