// One agent per store and keyring: a second agent on the same HOME ends at once, before it boots
// or dials, and leaves the running one alone; a killed agent leaves nothing that stops the next.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "agent_harness.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

class OneAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cloud_.Problem(), "");
    const std::string token = CloudToken(UnixNow() - 60, "t1");
    ASSERT_TRUE(cloud_.SeedLogin(token, "rt-1"));
    cloud_.Cloud().SetToken(token);
  }

  void TearDown() override {
    for (auto* agent : {&first_, &third_}) {
      if (*agent) {
        (*agent)->Signal(SIGTERM);
        (*agent)->Wait(15s);
      }
    }
  }

  // Starts an agent and returns the cloud's side of its link, once the agent runs.
  std::unique_ptr<CloudLink> StartLinked(std::unique_ptr<testing::Process>& agent) {
    agent = cloud_.StartAgent();
    auto session = cloud_.Cloud().NextSession(40s);
    EXPECT_NE(session, nullptr) << agent->Out() << agent->Err();
    EXPECT_TRUE(agent->WaitForOutput("Application is now running", 40s)) << agent->Out();
    if (!session) return nullptr;
    return std::make_unique<CloudLink>(session);
  }

  static void ExpectEcho(CloudLink& link, const json& payload) {
    auto reply = link.AwaitReply(link.Request("test.echo", payload), 15s);
    ASSERT_TRUE(reply) << "no reply to test.echo";
    EXPECT_EQ(reply->value("type", ""), "response") << reply->dump();
    EXPECT_EQ((*reply)["payload"], payload);
  }

  std::string LockPath() const { return cloud_.Home() + "/.local/share/corvane-agent/corvane-agent.lock"; }

  AgentCloud cloud_{CORVANE_AGENT_TESTBED};
  std::unique_ptr<testing::Process> first_;
  std::unique_ptr<testing::Process> third_;
};

TEST_F(OneAgentTest, ASecondAgentOnTheSameHomeEndsAndAKilledOneLeavesNoStaleLock) {
  auto link = StartLinked(first_);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(testing::FileMode(LockPath()), 0600u);
  const int upgrades = cloud_.Cloud().UpgradeRequests();

  // Same HOME, same HTTP port: it ends before it boots a provider or dials the cloud.
  auto second = cloud_.StartAgent();
  auto ended = second->Wait(60s);
  EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
  const std::string text = "another corvane-agent is already running (lock held on " + LockPath() + ")";
  EXPECT_NE(ended.out.find(text + "\n"), std::string::npos) << ended.out;
  EXPECT_EQ(ended.out.find("Phase 1: Registering service providers"), std::string::npos) << ended.out;
  EXPECT_EQ(cloud_.Cloud().UpgradeRequests(), upgrades);
  EXPECT_NE(
      testing::ReadFile(cloud_.Home() + "/.local/state/corvane-agent/logs/corvane-agent.log").find(text),
      std::string::npos);

  // The commands run beside the agent: they read its keyring and take no lock.
  auto login = cloud_.RunCommand({"login"});
  EXPECT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("✓ Device is already authenticated!"), std::string::npos) << login.out;

  // The first one never noticed.
  ExpectEcho(*link, {{"after", "second"}});
  EXPECT_EQ(first_->Out().find("Shutting down"), std::string::npos);

  // Killed outright, it holds nothing any more: the next agent starts, links and answers.
  first_->Signal(SIGKILL);
  EXPECT_EQ(first_->Wait(15s).status, 128 + SIGKILL);
  first_.reset();
  auto next = StartLinked(third_);
  ASSERT_NE(next, nullptr);
  ExpectEcho(*next, {{"after", "kill"}});
  third_->Signal(SIGTERM);
  auto stopped = third_->Wait(15s);
  third_.reset();
  EXPECT_EQ(stopped.status, 0) << stopped.out;
}

}  // namespace
}  // namespace corvane::e2e
