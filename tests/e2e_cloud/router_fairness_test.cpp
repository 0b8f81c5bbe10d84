// The whole agent against the fake cloud with many browsers at once: each web session's requests
// are answered in the order it sent them, one session's slow requests delay neither another
// session nor the cloud, and shells opened and closed back to back in many sessions are all gone
// afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "interfaces/websocket/handlers/request_scheduler.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

// The remote shells among the children of `pid`: each leads a session of its own, while the
// agent's helper programs (its udevadm monitor, the camera tools) stay in the agent's.
std::vector<int> ShellsOf(int pid) {
  std::vector<int> shells;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid pgrp session ...": the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
    const int child = std::stoi(name);
    if (rest >> state >> ppid >> pgrp >> session && ppid == pid && session == child) shells.push_back(child);
  }
  return shells;
}

class RouterFairnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cloud_.Problem(), "");
    const std::string token = CloudToken(UnixNow() - 60, "fair");
    ASSERT_TRUE(cloud_.SeedLogin(token, "rt-fair"));
    cloud_.Cloud().SetToken(token);
    auto options = cloud_.Options({});
    options.env["TERM"] = "dumb";
    agent_ = std::make_unique<testing::Process>(options);
    auto session = cloud_.Cloud().NextSession(40s);
    ASSERT_NE(session, nullptr) << Logs();
    link_ = std::make_unique<CloudLink>(session);
  }
  void TearDown() override {
    if (!agent_) return;
    agent_->Signal(SIGTERM);
    (void)agent_->Wait(15s);
  }

  std::string Logs() const { return agent_ ? agent_->Out() + agent_->Err() : std::string(); }

  // The next reply to any of `ids`, in the order the agent sent them; null when none came.
  json NextReplyOf(const std::set<std::string>& ids, std::chrono::milliseconds limit = 20s) {
    auto reply = link_->Await(
        [&](const json& e) {
          const std::string type = e.value("type", "");
          return (type == "response" || type == "error") && ids.contains(e.value("reply_to", ""));
        },
        limit);
    return reply ? *reply : json();
  }

  AgentCloud cloud_{CORVANE_AGENT_TESTBED, /*verbose=*/false};
  std::unique_ptr<testing::Process> agent_;
  std::unique_ptr<CloudLink> link_;
};

// Operators in 16 web sessions each open a shell and close it at once, every pair sent back to
// back: each session's open is answered before its close, both succeed, and no shell is left. 16
// is the most shells the agent runs or starts at once: with more sessions, how many opens come
// before the first closes is the machine's speed, and the opens beyond 16 are refused.
TEST_F(RouterFairnessTest, ShellOpenedAndClosedBackToBackInManySessionsLeavesNoShell) {
  constexpr int kSessions = 16;
  auto id = [](int i) { return "web-" + std::to_string(i); };
  for (int i = 0; i < kSessions; ++i)
    link_->Event("client.connection.active", {{"user_role", "operator"}}, id(i));
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(link_->Await(
        [&](const json& e) {
          return e.value("action", "") == "device.session.ready" && e.value("session_id", "") == id(i);
        },
        20s))
        << id(i) << "\n"
        << Logs();
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < kSessions; ++i) {
    const std::string connect = link_->Request("terminal.connect", {{"cols", 80}, {"rows", 24}}, id(i));
    const std::string disconnect = link_->Request("terminal.disconnect", json::object(), id(i));
    pairs.emplace_back(connect, disconnect);
  }
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(id(i));
    const auto& [connect, disconnect] = pairs[i];
    json first = NextReplyOf({connect, disconnect});
    ASSERT_FALSE(first.is_null()) << Logs();
    EXPECT_EQ(first.value("reply_to", ""), connect) << first.dump();
    EXPECT_EQ(first.value("type", ""), "response") << first.dump();
    json second = NextReplyOf({disconnect});
    ASSERT_FALSE(second.is_null()) << Logs();
    EXPECT_EQ(second.value("type", ""), "response") << second.dump();
    EXPECT_EQ(second["payload"], json({{"message", "Terminal disconnected"}}));
  }
  EXPECT_TRUE(Eventually([&] { return ShellsOf(agent_->Pid()).empty(); }, 20s))
      << ShellsOf(agent_->Pid()).size() << " shells left\n"
      << Logs();
}

// Web session A sends slow requests and a quick one behind them. B's request and the cloud's own
// are answered while A's first is still held; A's are answered in the order sent.
TEST_F(RouterFairnessTest, OneSessionsSlowRequestsDelayNoOtherAndItsOwnStayInOrder) {
  std::vector<std::string> a;
  for (int i = 0; i < 3; ++i) a.push_back(link_->Request("test.slow", {{"sleep_ms", 4000}}, "web-a"));
  a.push_back(link_->Request("test.echo", {{"n", 1}}, "web-a"));
  const std::string b = link_->Request("test.echo", {{"n", 2}}, "web-b");
  const std::string cloud = link_->Request("test.echo", {{"n", 3}});

  std::set<std::string> everyone(a.begin(), a.end());
  everyone.insert(b);
  everyone.insert(cloud);
  std::set<std::string> first_two;
  for (int i = 0; i < 2; ++i) {
    json reply = NextReplyOf(everyone);
    ASSERT_FALSE(reply.is_null()) << Logs();
    first_two.insert(reply.value("reply_to", ""));
  }
  EXPECT_EQ(first_two, (std::set<std::string>{b, cloud}));

  for (const auto& request : a) {
    json reply = NextReplyOf(std::set<std::string>(a.begin(), a.end()));
    ASSERT_FALSE(reply.is_null()) << Logs();
    EXPECT_EQ(reply.value("reply_to", ""), request) << reply.dump();
    EXPECT_EQ(reply.value("type", ""), "response") << reply.dump();
  }
}

// 20 viewer sessions each send 65 slow requests (more than the agent admits per session). Each
// session's requests past its small bound are refused at once, so the link reads on: the cloud's
// own request and an operator's are both answered before any flooding request is.
TEST_F(RouterFairnessTest, ViewersFloodingSlowRequestsHoldUpNeitherTheCloudNorAnOperator) {
  link_->Event("client.connection.active", {{"user_role", "operator"}}, "web-operator");
  ASSERT_TRUE(link_->Await(
      [](const json& e) {
        return e.value("action", "") == "device.session.ready" && e.value("session_id", "") == "web-operator";
      },
      20s))
      << Logs();
  constexpr int kSessions = 20;
  constexpr int kEach = 65;
  std::set<std::string> flood;
  for (int s = 0; s < kSessions; ++s)
    for (int r = 0; r < kEach; ++r)
      flood.insert(link_->Request("test.slow", {{"sleep_ms", 10000}}, "web-viewer-" + std::to_string(s)));
  const auto sent = std::chrono::steady_clock::now();
  const std::string cloud = link_->Request("test.echo", {{"n", 1}});
  const std::string op = link_->Request("test.echo", {{"n", 2}}, "web-operator");

  std::set<std::string> answered;
  int refused = 0;
  while (answered.size() < 2) {
    auto reply = link_->Await(
        [&](const json& e) {
          const std::string to = e.value("reply_to", "");
          return to == cloud || to == op || (flood.contains(to) && e.value("type", "") == "response");
        },
        20s);
    ASSERT_TRUE(reply) << Logs();
    ASSERT_NE(flood.count(reply->value("reply_to", "")), 1u) << "a flooding request was answered first";
    EXPECT_EQ(reply->value("type", ""), "response") << reply->dump();
    answered.insert(reply->value("reply_to", ""));
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  RecordProperty("cloud_and_operator_answered_ms", static_cast<int>(took.count()));
  std::cout << "cloud's and operator's requests answered in " << took.count() << " ms\n";
  while (refused < kSessions * (kEach - 1 - static_cast<int>(handlers::kMaxWaitingPerSession))) {
    auto reply = link_->Await(
        [&](const json& e) {
          return flood.contains(e.value("reply_to", "")) && e.value("type", "") == "error";
        },
        20s);
    ASSERT_TRUE(reply) << refused << " refused\n" << Logs();
    EXPECT_EQ((*reply)["error"]["code"], "TOO_MANY_REQUESTS") << reply->dump();
    ++refused;
  }
}

// 100 viewer sessions each send 3 slow requests; another viewer's first request is answered before
// any flooding session's second, since free room goes to the sessions in turn.
TEST_F(RouterFairnessTest, ANewViewersFirstRequestGoesAheadOfEveryFloodingSessionsSecond) {
  constexpr int kSessions = 100;
  constexpr int kSlowMs = 2000;
  std::set<std::string> later;  // the second and third of each session
  for (int s = 0; s < kSessions; ++s)
    for (int r = 0; r < 3; ++r) {
      const std::string id =
          link_->Request("test.slow", {{"sleep_ms", kSlowMs}}, "web-tab-" + std::to_string(s));
      if (r > 0) later.insert(id);
    }
  const auto sent = std::chrono::steady_clock::now();
  const std::string newcomer = link_->Request("test.echo", {{"n", 1}}, "web-newcomer");
  auto reply = link_->Await(
      [&](const json& e) {
        const std::string to = e.value("reply_to", "");
        return to == newcomer || (later.contains(to) && e.value("type", "") == "response");
      },
      60s);
  ASSERT_TRUE(reply) << Logs();
  EXPECT_EQ(reply->value("reply_to", ""), newcomer) << "a flooding session's later request came first";
  EXPECT_EQ(reply->value("type", ""), "response") << reply->dump();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  RecordProperty("newcomer_answered_ms", static_cast<int>(took.count()));
  std::cout << "the newcomer's request answered in " << took.count() << " ms (slow requests " << kSlowMs
            << " ms)\n";
}

}  // namespace
}  // namespace corvane::e2e
