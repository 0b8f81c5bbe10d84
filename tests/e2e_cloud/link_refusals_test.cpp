// The whole agent against a cloud that refuses every token it is given while its account service
// grants every refresh: one refresh per refusal, never two at once, and the link dialled again
// ever later instead of every few seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <vector>

#include "agent_harness.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* kRefreshPath = "/v1/oauth2/device/refresh";

class LinkRefusalsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cloud_.Problem(), ""); }

  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(15s);
    }
  }

  std::string Logs() const { return agent_ ? agent_->Out() + agent_->Err() : std::string(); }

  // Polls the cloud's upgrade count until it reaches `n`; when each new upgrade was seen goes to
  // `seen`.
  bool AwaitDials(int n, std::chrono::milliseconds limit) {
    return Eventually(
        [&] {
          int now = cloud_.Cloud().UpgradeRequests();
          while (static_cast<int>(seen_.size()) < now) seen_.push_back(Clock::now());
          return now >= n;
        },
        limit);
  }
  double Gap(std::size_t from, std::size_t to) const {
    return std::chrono::duration<double>(seen_.at(to - 1) - seen_.at(from - 1)).count();
  }

  AgentCloud cloud_{CORVANE_AGENT_TESTBED, /*verbose=*/false};
  std::unique_ptr<testing::Process> agent_;
  std::vector<Clock::time_point> seen_;  // when upgrade 1, 2, ... was seen
};

TEST_F(LinkRefusalsTest, RefusedTokensAreRefreshedOneAtATimeAndRedialledEverLater) {
  const std::string t1 = CloudToken(UnixNow() - 600, "t1");
  const std::string t2 = CloudToken(UnixNow() - 300, "t2");
  const std::string t3 = CloudToken(UnixNow() - 200, "t3");
  const std::string t4 = CloudToken(UnixNow() - 100, "t4");
  json slow = Granted(t2, "rt-2");
  slow["delay_ms"] = 7000;  // longer than the link's own 5-second retry of a refused token
  ASSERT_TRUE(cloud_.Auth().Script(
      {{std::string("POST ") + kRefreshPath, {slow, Granted(t3, "rt-3"), Granted(t4, "rt-4")}}}));
  ASSERT_TRUE(cloud_.SeedLogin(t1, "rt-1"));
  cloud_.Cloud().SetToken(t1);
  agent_ = cloud_.StartAgent();
  auto first = cloud_.Cloud().NextSession(40s);
  ASSERT_NE(first, nullptr) << Logs();
  ASSERT_TRUE(AwaitDials(1, 1s));

  // The cloud drops the link and accepts no token any more.
  cloud_.Cloud().SetToken("issued by nobody");
  first->Abort();
  // Dial 2 (t1) is refused and refreshed; dial 3, the link's own retry with t1 while that refresh
  // is in flight, is refused and starts no second refresh.
  ASSERT_TRUE(AwaitDials(3, 30s)) << Logs();
  EXPECT_EQ(cloud_.Auth().RequestsTo("POST", kRefreshPath).size(), 1u) << Logs();
  // Dial 4 (t2) follows the refresh at once and is refused; dial 5 (t3) comes 5 s after it and
  // is refused; dial 6 (t4) comes 7.5 s after that, and the cloud lets it in.
  ASSERT_TRUE(cloud_.Auth().AwaitRequestsTo("POST", kRefreshPath, 2, 30s)) << Logs();
  ASSERT_TRUE(AwaitDials(5, 30s)) << Logs();
  ASSERT_TRUE(cloud_.Auth().AwaitRequestsTo("POST", kRefreshPath, 3, 30s)) << Logs();
  cloud_.Cloud().SetToken(t4);
  auto back = cloud_.Cloud().NextSession(40s);
  ASSERT_NE(back, nullptr) << Logs();
  ASSERT_TRUE(AwaitDials(6, 1s));
  EXPECT_EQ(back->Authorization(), "Bearer " + t4);
  CloudLink link(back);
  auto id = link.Request("test.echo", {{"after", "refusals"}});
  auto reply = link.AwaitReply(id, 15s);
  ASSERT_TRUE(reply) << Logs();
  EXPECT_EQ((*reply)["payload"], json({{"after", "refusals"}}));

  EXPECT_GT(Gap(4, 5), 4.5) << Logs();
  EXPECT_GT(Gap(5, 6), 7.0) << Logs();
  RecordProperty("gap_4_5_ms", static_cast<int>(Gap(4, 5) * 1000));
  RecordProperty("gap_5_6_ms", static_cast<int>(Gap(5, 6) * 1000));
  // One refresh per refused token, each sending the refresh token the one before it saved.
  auto refreshes = cloud_.Auth().RequestsTo("POST", kRefreshPath);
  ASSERT_EQ(refreshes.size(), 3u) << Logs();
  const char* sent[] = {"rt-1", "rt-2", "rt-3"};
  for (std::size_t i = 0; i < refreshes.size(); ++i) {
    EXPECT_EQ(json::parse(refreshes[i].value("body", "{}")).value("refresh_token", ""), sent[i]);
  }
  EXPECT_EQ(cloud_.Stored("jwt_access_token"), t4);
  EXPECT_EQ(cloud_.Cloud().UpgradeRequests(), 6);
  EXPECT_EQ(cloud_.Cloud().AcceptedSessions(), 2);
  EXPECT_EQ(Logs().find("Forcing logout"), std::string::npos);
}

}  // namespace
}  // namespace corvane::e2e
