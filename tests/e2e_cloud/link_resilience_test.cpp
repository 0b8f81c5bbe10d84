// The whole agent against a cloud that misbehaves on the link: a flood of requests, a frame the
// device must refuse, and a cloud that lingers after the closing handshake.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "agent_harness.h"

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

  // A device logged in, the agent started and its link accepted.
  void StartConnected() {
    std::string token = CloudToken(UnixNow() - 600, "t1");
    ASSERT_TRUE(cloud_.SeedLogin(token, "rt-1"));
    cloud_.Cloud().SetToken(token);
    agent_ = cloud_.StartAgent();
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

}  // namespace
}  // namespace corvane::e2e
