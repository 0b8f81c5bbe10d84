// The whole agent against a cloud that misbehaves on the link: a flood of requests, a frame the
// device must refuse, a cloud that lingers after the closing handshake, and a link that must come
// back after the process ran out of descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent_harness.h"
#include "support/wait.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Warning and error lines in the agent's console output.
std::size_t Complaints(const std::string& text) {
  std::size_t n = 0;
  for (const char* level : {" level=warning ", " level=error "}) {
    for (auto at = text.find(level); at != std::string::npos; at = text.find(level, at + 1)) ++n;
  }
  return n;
}

class LinkResilienceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cloud_.Problem(), ""); }

  void TearDown() override {
    if (agent_ && !stopped_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(15s);
    }
  }

  // A device logged in, the agent started (the test build, or the executable `agent`) and its
  // link accepted.
  void StartConnected(const char* agent = nullptr) {
    std::string token = CloudToken(UnixNow() - 600, "t1");
    ASSERT_TRUE(cloud_.SeedLogin(token, "rt-1"));
    cloud_.Cloud().SetToken(token);
    auto options = cloud_.Options({});
    if (agent != nullptr) options.argv.front() = agent;
    agent_ = std::make_unique<testing::Process>(options);
    auto session = cloud_.Cloud().NextSession(40s);
    ASSERT_NE(session, nullptr) << Logs();
    link_ = std::make_unique<CloudLink>(session);
    ASSERT_TRUE(agent_->WaitForOutput("Application is now running", 10s)) << Logs();
  }

  // SIGTERM; how long the agent took to end with status 0.
  double Stop() {
    auto start = Clock::now();
    agent_->Signal(SIGTERM);
    auto result = agent_->Wait(15s);
    stopped_ = true;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::string Logs() const { return agent_ ? agent_->Out() + agent_->Err() : std::string(); }

  AgentCloud cloud_{CORVANE_AGENT_TESTBED, /*verbose=*/false};
  std::unique_ptr<testing::Process> agent_;
  std::unique_ptr<CloudLink> link_;
  bool stopped_ = false;
};

TEST_F(LinkResilienceTest, FloodOfRequestsIsAnsweredInFullWithBoundedLogs) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  std::size_t before = Complaints(Logs());
  EXPECT_EQ(link_->EchoMany(10000, 1000, 240s), 10000);
  // The link slows the cloud down instead of dropping, and complains of nothing per request.
  EXPECT_LT(Complaints(Logs()) - before, 20u);
  EXPECT_EQ(Logs().find("dropping"), std::string::npos);
  EXPECT_LT(Stop(), 10.0);
}

TEST_F(LinkResilienceTest, RefusedFrameEndsOnlyThatConnection) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  ASSERT_TRUE(link_->Session().SendRaw(std::string("\x81\x09hunter2\xff\xfe", 11)));  // not UTF-8
  EXPECT_TRUE(link_->Session().WaitEnded(10s));
  EXPECT_EQ(link_->Session().ClientCloseCode(), 1007);
  // Back after the link's back-off (seconds), not after the 5-minute relink.
  auto back = cloud_.Cloud().NextSession(30s);
  ASSERT_NE(back, nullptr) << Logs();
  CloudLink link(back);
  auto id = link.Request("test.echo", {{"after", "refusal"}});
  auto reply = link.AwaitReply(id, 15s);
  ASSERT_TRUE(reply) << Logs();
  EXPECT_EQ((*reply)["payload"], json({{"after", "refusal"}}));
  EXPECT_EQ(Logs().find("hunter2"), std::string::npos);
  EXPECT_LT(Stop(), 10.0);
}

TEST_F(LinkResilienceTest, SigtermEndsQuicklyWhenTheCloudLingersAfterTheClose) {
  cloud_.Cloud().SetLingering(true);
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  double took = Stop();
  RecordProperty("shutdown_ms", static_cast<int>(took * 1000));
  EXPECT_LT(took, 2.0) << Logs();  // waits for the cloud's end of the stream about a second
  EXPECT_TRUE(link_->Session().WaitEnded(5s));
  EXPECT_EQ(link_->Session().ClientCloseCode(), 1000);
  EXPECT_NE(Logs().find("Shutdown complete"), std::string::npos) << Logs();
}

// Open descriptors of a process.
long Descriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The link drops while every descriptor of the agent is taken (idle web UI connections queued
// behind a lowered limit): its redials fail with "Too many open files" and are tried again, and
// once the connections go the link is back and answers, with no restart. The agent is the
// optimised build a device runs (scripts/test names it): the sanitizers' own checks need
// descriptors (UndefinedBehaviorSanitizer probes memory through a pipe) and abort without them.
TEST_F(LinkResilienceTest, LinkComesBackAfterTheDescriptorsRanOut) {
  const char* optimised = std::getenv("CORVANE_OPTIMISED_AGENT");
  if (optimised == nullptr || !std::filesystem::exists(optimised)) {
    GTEST_SKIP() << "CORVANE_OPTIMISED_AGENT names no optimised agent (scripts/test builds one)";
  }
  ASSERT_NO_FATAL_FAILURE(StartConnected(optimised));
  // This process holds the flood's client sockets.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  const pid_t pid = agent_->Pid();
  const long in_use = Descriptors(pid);
  ASSERT_GT(in_use, 0);
  // Both limits lowered, so the agent cannot raise its soft limit again.
  rlimit tight{static_cast<rlim_t>(in_use + 8), static_cast<rlim_t>(in_use + 8)};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);

  // More connections than the agent can take, fewer than its listen queue holds: the rest wait
  // there and take each descriptor that comes free (an idle one is closed after 10 s), for longer
  // than this test runs.
  std::vector<int> flood;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(cloud_.HttpPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    flood.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return Descriptors(pid) >= in_use + 8; }, 30s)) << Descriptors(pid);

  // The cloud drops the link; the redials find no descriptor.
  link_->Session().Abort();
  EXPECT_TRUE(agent_->WaitForOutput("Too many open files", 60s)) << Logs();
  EXPECT_EQ(cloud_.Cloud().NextSession(1s), nullptr);

  for (int fd : flood) ::close(fd);
  flood.clear();
  auto back = cloud_.Cloud().NextSession(60s);
  ASSERT_NE(back, nullptr) << Logs();
  CloudLink link(back);
  auto id = link.Request("system.status.get", json::object());
  auto reply = link.AwaitReply(id, 15s);
  ASSERT_TRUE(reply) << Logs();
  EXPECT_EQ((*reply)["type"], "response") << reply->dump();
  EXPECT_LT(Stop(), 10.0);
}

}  // namespace
}  // namespace corvane::e2e
