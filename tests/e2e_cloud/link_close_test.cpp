// The whole agent against a cloud behind a proxy that closes its socket right after its close
// frame: the close code still decides what the agent does next.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "agent_harness.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

class LinkCloseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cloud_.Problem(), ""); }

  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(15s);
    }
  }

  void StartConnected() {
    std::string token = CloudToken(UnixNow() - 600, "t1");
    ASSERT_TRUE(cloud_.SeedLogin(token, "rt-1"));
    cloud_.Cloud().SetToken(token);
    agent_ = std::make_unique<testing::Process>(cloud_.Options({}));
    session_ = cloud_.Cloud().NextSession(40s);
    ASSERT_NE(session_, nullptr) << Logs();
    ASSERT_TRUE(agent_->WaitForOutput("Application is now running", 10s)) << Logs();
  }

  std::string Logs() const { return agent_ ? agent_->Out() + agent_->Err() : std::string(); }

  // The first line of the agent's output that holds `text`.
  std::optional<std::string> LineWith(const std::string& text) const {
    std::istringstream lines(Logs());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  AgentCloud cloud_{CORVANE_AGENT_TESTBED, /*verbose=*/false};
  std::unique_ptr<testing::Process> agent_;
  std::shared_ptr<testing::FakeSession> session_;
};

// A restarting cloud (1012) behind a proxy that resets the stream: the agent waits the minute the
// code asks for, not the 3 s of a network failure.
TEST_F(LinkCloseTest, RestartingCloudIsRedialledAfterAMinute) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  int dials = cloud_.Cloud().UpgradeRequests();
  ASSERT_TRUE(session_->CloseAndDrop(1012, 0ms, /*reset=*/true));
  ASSERT_TRUE(agent_->WaitForOutput("Failed to connect: websocket: close 1012", 15s)) << Logs();
  auto line = LineWith("Failed to connect: websocket: close 1012");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("error_type=server_unavailable"), std::string::npos) << *line;
  EXPECT_NE(line->find("retry_after=1m0s"), std::string::npos) << *line;
  // A network error's redial would come within 3 s.
  EXPECT_EQ(cloud_.Cloud().NextSession(5s), nullptr) << Logs();
  EXPECT_EQ(cloud_.Cloud().UpgradeRequests(), dials);
}

// A policy close (1008) behind a proxy that closes its socket at once reaches the refusal
// handling instead of passing for a network failure.
TEST_F(LinkCloseTest, PolicyCloseReachesTheRefusalHandling) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  ASSERT_TRUE(session_->CloseAndDrop(1008));
  ASSERT_TRUE(agent_->WaitForOutput("Processing authentication/authorization failure", 15s)) << Logs();
  auto line = LineWith("Processing authentication/authorization failure");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("error_type=permission"), std::string::npos) << *line;
  EXPECT_NE(line->find("status_code=1008"), std::string::npos) << *line;
  EXPECT_EQ(Logs().find("Network error detected"), std::string::npos) << Logs();
}

}  // namespace
}  // namespace corvane::e2e
