// The whole agent as a subprocess against the fake cloud on loopback: device-code login, boot,
// the cloud link, requests answered over it, and how the agent recovers from (or gives in to) the
// cloud's refusals, its disappearance and a stop signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_harness.h"
#include "domain/database/testing.h"
#include "e2e/e2e_test.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* kRefresh = "/v1/oauth2/device/refresh";
const char* kRevoke = "/v1/oauth2/device/revoke";

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// For a test whose agent makes a peer connection: outside a network namespace, runs the test again
// inside one that has only loopback (the fake cloud is on loopback), so the agent's ICE agent
// gathers nothing of this machine's networks; returns with its result.
#define RUN_ON_LOOPBACK_ONLY()                                                                \
  do {                                                                                        \
    if (!InNamespace()) {                                                                     \
      if (!NamespacesPermitted()) GTEST_SKIP() << "cannot create a network namespace (root)"; \
      std::string output;                                                                     \
      EXPECT_EQ(RunInNamespace("--gtest_filter=" + CurrentTestName(), &output), 0) << output; \
      return;                                                                                 \
    }                                                                                         \
  } while (0)

class AgentCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cloud_.Problem(), "");
    // Issued a while ago, so that a refreshed token is told apart by its issue time.
    t1_ = CloudToken(UnixNow() - 600, "t1");
    ASSERT_TRUE(cloud_.Auth().Script({{std::string("POST ") + kRevoke, {Reply(200, json::object())}}}));
  }

  void TearDown() override {
    if (agent_ && !stopped_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(15s);
    }
  }

  // A device logged in with t1_ / "rt-1", the agent started and its link accepted.
  void StartConnected() {
    ASSERT_TRUE(cloud_.SeedLogin(t1_, "rt-1"));
    cloud_.Cloud().SetToken(t1_);
    StartAgentAndAwaitLink();
  }

  void StartAgentAndAwaitLink() {
    agent_ = cloud_.StartAgent();
    auto session = cloud_.Cloud().NextSession(40s);
    ASSERT_NE(session, nullptr) << Logs();
    link_ = std::make_unique<CloudLink>(session);
  }

  // A test.echo round trip over `link`.
  void ExpectEcho(CloudLink& link, const json& payload) {
    auto id = link.Request("test.echo", payload);
    auto reply = link.AwaitReply(id, 15s);
    ASSERT_TRUE(reply) << "no reply to test.echo\n" << Logs();
    EXPECT_EQ(reply->value("type", ""), "response") << reply->dump();
    EXPECT_EQ(reply->value("action", ""), "test.echo");
    EXPECT_EQ((*reply)["payload"], payload);
  }

  // SIGTERM; the agent must be gone within the 10-second budget with status 0.
  void StopAgent() {
    // Signals are the application's only once it runs; before that a SIGTERM ends the process.
    ASSERT_TRUE(agent_->WaitForOutput("Application is now running", 10s)) << Logs();
    auto start = Clock::now();
    agent_->Signal(SIGTERM);
    auto result = agent_->Wait(15s);
    stopped_ = true;
    double took = SecondsSince(start);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_LT(took, 10.0) << result.out;
    EXPECT_NE(result.out.find("Shutdown complete"), std::string::npos) << result.out;
  }

  // The forced logout: both tokens revoked at the cloud, the keyring emptied, the link not dialled
  // again, the agent still running.
  void ExpectForcedLogout(const std::string& reason) {
    ASSERT_TRUE(cloud_.Auth().AwaitRequestsTo("POST", kRevoke, 2, 30s)) << Logs();
    auto revokes = cloud_.Auth().RequestsTo("POST", kRevoke);
    json access = json::parse(revokes[0].value("body", ""), nullptr, false);
    json refresh = json::parse(revokes[1].value("body", ""), nullptr, false);
    EXPECT_EQ(access.value("token", ""), t1_);
    EXPECT_EQ(access.value("token_type_hint", ""), "access_token");
    EXPECT_EQ(refresh.value("token", ""), "rt-1");
    EXPECT_EQ(refresh.value("token_type_hint", ""), "refresh_token");
    EXPECT_TRUE(Eventually(
        [&] {
          for (const char* key :
               {"jwt_access_token", "jwt_refresh_token", "jwt_token_expiration", "device_id"}) {
            if (cloud_.Stored(key)) return false;
          }
          return true;
        },
        10s))
        << Logs();
    EXPECT_TRUE(agent_->WaitForOutput("Forcing logout", 10s)) << Logs();
    EXPECT_NE(Logs().find(reason), std::string::npos) << reason << "\n" << Logs();
    EXPECT_TRUE(agent_->WaitForOutput("Logout completed - device will need to re-authenticate", 10s));

    // Logged out for good: the link stays down (a network retry would come within 3 seconds).
    int upgrades = cloud_.Cloud().UpgradeRequests();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(cloud_.Cloud().UpgradeRequests(), upgrades) << Logs();
    StopAgent();
  }

  std::string Logs() const { return agent_ ? agent_->Out() + agent_->Err() : std::string(); }

  AgentCloud cloud_{CORVANE_AGENT_TESTBED};
  std::string t1_;
  std::unique_ptr<testing::Process> agent_;
  std::unique_ptr<CloudLink> link_;
  bool stopped_ = false;
};

TEST_F(AgentCloudTest, LogsInBootsConnectsAnswersAndStops) {
  ASSERT_TRUE(cloud_.Auth().Script({{"POST /v1/oauth2/device/code",
                                     {Reply(200, {{"device_code", "DC-1"},
                                                  {"user_code", "ABCD-EFGH"},
                                                  {"verification_uri", "https://corvane.example/device"},
                                                  {"expires_in", 900},
                                                  {"interval", 1}})}},
                                    {"POST /v1/oauth2/device/token", {Granted(t1_, "rt-1")}}}));
  auto login = cloud_.RunCommand({"login"}, 60s);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("✓ Device authorization completed successfully!"), std::string::npos) << login.out;
  EXPECT_EQ(cloud_.SystemctlCalls(), "enable corvane-agent\nrestart corvane-agent\n");
  auto polls = cloud_.Auth().RequestsTo("POST", "/v1/oauth2/device/token");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(json::parse(polls[0].value("body", "{}")).value("device_code", ""), "DC-1");
  EXPECT_EQ(cloud_.Stored("jwt_access_token"), t1_);

  // The unit "restarts" the agent: it boots on the stored login and dials the cloud with it.
  cloud_.Cloud().SetToken(t1_);
  StartAgentAndAwaitLink();
  EXPECT_EQ(link_->Session().Authorization(), "Bearer " + t1_);
  EXPECT_EQ(link_->Session().Target(), "/v1/device/ws");

  ExpectEcho(*link_, {{"text", "hello <device> & \"cloud\""}, {"n", {1, 2.5, nullptr, true}}});

  auto unknown = link_->Request("test.nothing", json::object(), "web-1");
  auto refused = link_->AwaitReply(unknown, 15s);
  ASSERT_TRUE(refused) << Logs();
  EXPECT_EQ(refused->value("type", ""), "error") << refused->dump();
  EXPECT_EQ((*refused)["error"].value("code", ""), "INVALID_REQUEST");
  EXPECT_EQ((*refused)["error"].value("message", ""), "Unknown action \"test.nothing\"");
  EXPECT_EQ(refused->value("session_id", ""), "web-1");

  StopAgent();
  EXPECT_TRUE(link_->Session().WaitEnded(5s));
  EXPECT_EQ(link_->Session().ClientCloseCode(), 1000);
  EXPECT_EQ(cloud_.Cloud().AcceptedSessions(), 1);
}

// The one case that waits out the router's 30-second request limit.
TEST_F(AgentCloudTest, SlowHandlerIsAnsweredTimeoutThenItsOwnReply) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  auto start = Clock::now();
  auto id = link_->Request("test.slow", {{"sleep_ms", 31000}});
  auto timeout = link_->AwaitReply(id, 40s);
  double at = SecondsSince(start);
  ASSERT_TRUE(timeout) << Logs();
  EXPECT_EQ(timeout->value("type", ""), "error") << timeout->dump();
  EXPECT_EQ((*timeout)["error"].value("code", ""), "TIMEOUT");
  EXPECT_EQ((*timeout)["error"].value("message", ""), "Request timed out");
  EXPECT_GT(at, 29.0);
  EXPECT_LT(at, 31.0);

  // The listener is free again: the next request is served beside the late handler.
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(*link_, {{"after", "timeout"}}));
  auto late = link_->AwaitReply(id, 10s);
  ASSERT_TRUE(late) << Logs();
  EXPECT_EQ(late->value("type", ""), "response");
  EXPECT_EQ((*late)["payload"], json({{"slept_ms", 31000}}));
  EXPECT_GT(SecondsSince(start), 30.5);
}

TEST_F(AgentCloudTest, RefusedTokenIsRefreshedAndTheLinkRebuiltOnTheNewOne) {
  std::string t2 = CloudToken(UnixNow(), "t2");
  ASSERT_TRUE(cloud_.Auth().Script({{std::string("POST ") + kRefresh, {Granted(t2, "rt-2")}}}));
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(*link_, {{"on", "t1"}}));

  // The cloud stops accepting t1 and drops the link: the next dial is refused with 401.
  cloud_.Cloud().SetToken(t2);
  link_->Session().Abort();
  auto renewed = cloud_.Cloud().NextSession(40s);
  ASSERT_NE(renewed, nullptr) << Logs();
  EXPECT_EQ(renewed->Authorization(), "Bearer " + t2);
  EXPECT_GE(cloud_.Cloud().UpgradeRequests(), 3);  // t1, t1 refused, t2

  auto refreshes = cloud_.Auth().RequestsTo("POST", kRefresh);
  ASSERT_EQ(refreshes.size(), 1u) << Logs();
  EXPECT_EQ(json::parse(refreshes[0].value("body", "{}")).value("refresh_token", ""), "rt-1");
  EXPECT_EQ(cloud_.Stored("jwt_access_token"), t2);
  EXPECT_EQ(cloud_.Stored("jwt_refresh_token"), "rt-2");

  // Requests are served over the new link by the restarted client and router.
  CloudLink second(renewed);
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(second, {{"on", "t2"}}));
  EXPECT_TRUE(agent_->WaitForOutput("Token refresh successful", 5s)) << Logs();
  EXPECT_TRUE(cloud_.Auth().RequestsTo("POST", kRevoke).empty());
  EXPECT_EQ(cloud_.Cloud().AcceptedSessions(), 2);  // never two live links
  StopAgent();
}

TEST_F(AgentCloudTest, ForbiddenLinkForcesLogoutAndRevokes) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  cloud_.Cloud().RefuseWith(403);
  link_->Session().Abort();
  ExpectForcedLogout("Access forbidden (403)");
  // The refusal is confirmed by one refused token refresh before the tokens go.
  EXPECT_EQ(cloud_.Auth().RequestsTo("POST", kRefresh).size(), 1u);
}

TEST_F(AgentCloudTest, RefusedRefreshForcesLogoutAndRevokes) {
  ASSERT_TRUE(
      cloud_.Auth().Script({{std::string("POST ") + kRefresh, {Reply(401, {{"error", "invalid_grant"}})}}}));
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  cloud_.Cloud().SetToken(CloudToken(UnixNow(), "issued-elsewhere"));
  link_->Session().Abort();
  ASSERT_TRUE(cloud_.Auth().AwaitRequestsTo("POST", kRefresh, 1, 30s)) << Logs();
  ExpectForcedLogout("Authentication failed: token refresh failed");
  EXPECT_EQ(cloud_.Auth().RequestsTo("POST", kRefresh).size(), 1u);
}

TEST_F(AgentCloudTest, ReconnectsWhenTheCloudComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(*link_, {{"before", "outage"}}));

  // Gone long enough for a dial to be refused (the first retry follows after 3 seconds).
  cloud_.StopCloud();
  link_.reset();
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(cloud_.StartCloud(t1_)) << cloud_.Problem();
  auto back = cloud_.Cloud().NextSession(40s);
  ASSERT_NE(back, nullptr) << Logs();
  EXPECT_EQ(back->Authorization(), "Bearer " + t1_);
  CloudLink link(back);
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(link, {{"after", "outage"}}));
  EXPECT_TRUE(cloud_.Auth().RequestsTo("POST", kRefresh).empty());
  EXPECT_TRUE(cloud_.Auth().RequestsTo("POST", kRevoke).empty());
  EXPECT_EQ(cloud_.Stored("jwt_access_token"), t1_);
  StopAgent();
}

TEST_F(AgentCloudTest, SigtermWithAHandlerStillRunningStopsWithinBudget) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  link_->Request("test.slow", {{"sleep_ms", 20000}});
  ASSERT_TRUE(agent_->WaitForOutput("Received test.slow request", 10s)) << Logs();
  StopAgent();
  EXPECT_TRUE(link_->Session().WaitEnded(1s));
}

// The cloud's "auth.logout" event: the device revokes and forgets its login, and the link stays down.
TEST_F(AgentCloudTest, CloudLogoutEventLogsTheDeviceOut) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(*link_, {{"before", "logout"}}));
  link_->Event("auth.logout", {{"reason", "removed from the fleet"}});
  ASSERT_TRUE(cloud_.Auth().AwaitRequestsTo("POST", kRevoke, 2, 30s)) << Logs();
  EXPECT_TRUE(Eventually(
      [&] { return !cloud_.Stored("jwt_access_token") && !cloud_.Stored("jwt_refresh_token"); }, 10s))
      << Logs();
  EXPECT_TRUE(agent_->WaitForOutput("Device logout completed successfully", 10s)) << Logs();
  EXPECT_NE(Logs().find("removed from the fleet"), std::string::npos);
  EXPECT_TRUE(link_->Session().WaitEnded(10s)) << Logs();
  const int upgrades = cloud_.Cloud().UpgradeRequests();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(cloud_.Cloud().UpgradeRequests(), upgrades) << Logs();
  StopAgent();
}

// A browser's signalling as the cloud relays it: the web session, a WebRTC session on the real
// stack, its listing and closing, each answered in the browser's web session.
TEST_F(AgentCloudTest, BrowserSignallingMakesWebAndWebRTCSessions) {
  RUN_ON_LOOPBACK_ONLY();
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  auto early = link_->AwaitReply(link_->Request("webrtc.session.create", json::object(), "web-7"), 15s);
  ASSERT_TRUE(early) << Logs();
  EXPECT_EQ((*early)["error"].value("code", ""), "SESSION_NOT_FOUND") << early->dump();

  link_->Event("client.connection.active", {{"user_role", "operator"}}, "web-7");
  auto ready = link_->AwaitEvent("device.session.ready", 15s);
  ASSERT_TRUE(ready) << Logs();
  EXPECT_EQ(ready->value("session_id", ""), "web-7");
  EXPECT_EQ(ready->value("source", ""), "device");
  EXPECT_EQ((*ready)["payload"].value("user_role", ""), "operator");
  EXPECT_EQ((*ready)["payload"].value("status", ""), "ready");

  auto created = link_->AwaitReply(link_->Request("webrtc.session.create", json::object(), "web-7"), 30s);
  ASSERT_TRUE(created) << Logs();
  ASSERT_EQ(created->value("type", ""), "response") << created->dump();
  const std::string id = (*created)["payload"].value("webrtc_session_id", "");
  EXPECT_EQ(id.rfind("webrtc-", 0), 0u) << id;
  EXPECT_EQ((*created)["payload"].value("status", ""), "created");

  auto listed = link_->AwaitReply(link_->Request("webrtc.session.list", json::object(), "web-7"), 15s);
  ASSERT_TRUE(listed) << Logs();
  EXPECT_EQ((*listed)["payload"], json({{"sessions", {json::object()}}}));
  // Another browser's web session does not see it.
  link_->Event("client.connection.active", json::object(), "web-8");
  ASSERT_TRUE(link_->AwaitEvent("device.session.ready", 15s));
  auto other = link_->AwaitReply(link_->Request("webrtc.session.list", json::object(), "web-8"), 15s);
  ASSERT_TRUE(other) << Logs();
  EXPECT_EQ((*other)["payload"], json({{"sessions", json::array()}}));

  auto closed =
      link_->AwaitReply(link_->Request("webrtc.session.close", {{"webrtc_session_id", id}}, "web-7"), 15s);
  ASSERT_TRUE(closed) << Logs();
  EXPECT_EQ((*closed)["payload"], json({{"webrtc_session_id", id}, {"status", "closed"}}));
  StopAgent();
}

TEST_F(AgentCloudTest, StoreLockedByAnotherProcessEndsTheStartAndKeepsTheCatalogue) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  StopAgent();
  const std::string dir = cloud_.Home() + "/.local/share/corvane-agent";
  const std::string store = dir + "/corvane.db";
  const char* kDefaultID = "SELECT id FROM media_destinations WHERE name='Default WebRTC Stream'";
  std::string default_id = database::testing::SideConnection(store).Scalar(kDefaultID);
  ASSERT_EQ(default_id.size(), 36u) << default_id;
  const std::string bytes = testing::ReadFile(store);

  database::testing::LockHolder lock(store);
  ASSERT_TRUE(lock.Held()) << "the sqlite3 shell did not take the lock";
  agent_ = cloud_.StartAgent();
  auto result = agent_->Wait(60s);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const std::string all = result.out + result.err;
  EXPECT_NE(
      all.find("Critical: Database unavailable: database " + store +
               " is still unavailable after 10s; it was left untouched: failed to prepare the migration "
               "record: database is locked"),
      std::string::npos)
      << all;
  EXPECT_EQ(all.find("Attempting database recovery"), std::string::npos) << all;
  lock.Release();

  EXPECT_TRUE(testing::ReadFile(store) == bytes);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".corrupted"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(database::testing::SideConnection(store).Scalar(kDefaultID), default_id);
}

// True when `pid` maps a file whose path holds `name`.
bool Maps(int pid, const std::string& name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// A device logged in while CORVANE_API_HOST is unset dials the build's placeholder host; the first
// failed dial says how to set the host. In a network namespace of its own (loopback only, down),
// the lookup cannot leave the machine.
TEST_F(AgentCloudTest, LinkToThePlaceholderHostSaysHowToSetTheHost) {
  testing::ProcessOptions probe;
  probe.argv = {"/usr/bin/unshare", "-n", "/bin/true"};
  probe.env = {{"PATH", "/usr/bin:/bin"}};
  if (testing::RunProcess(probe).status != 0) GTEST_SKIP() << "network namespaces are not permitted here";
  ASSERT_TRUE(cloud_.SeedLogin(t1_, "rt-1"));
  auto o = cloud_.Options({});
  o.env.erase("CORVANE_API_HOST");
  o.argv.insert(o.argv.begin(), {"/usr/bin/unshare", "-n"});
  agent_ = std::make_unique<testing::Process>(o);
  const std::string hint = "CORVANE_API_HOST is not set: put it in /etc/xdg/corvane-agent/.env";
  ASSERT_TRUE(agent_->WaitForOutput(hint, 60s)) << Logs();
  const std::string out = agent_->Out();
  auto failed = out.find("Failed to connect: dial tcp: lookup api.corvane.example");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(failed, out.find(hint)) << out;
}

// The agent's own executable, unlike the test build, does not link the webrtcbin stack: it maps
// GStreamer only at its first WebRTC session, from the media module beside it, and that session
// offers as in the test build.
TEST(InstalledAgentTest, FirstWebRTCSessionLoadsTheMediaModuleAndOffers) {
  RUN_ON_LOOPBACK_ONLY();
  AgentCloud cloud(CORVANE_AGENT);
  ASSERT_EQ(cloud.Problem(), "");
  const std::string token = CloudToken(UnixNow() - 60, "t1");
  ASSERT_TRUE(cloud.SeedLogin(token, "rt-1"));
  cloud.Cloud().SetToken(token);
  auto agent = cloud.StartAgent();
  auto logs = [&] { return agent->Out() + agent->Err(); };
  auto session = cloud.Cloud().NextSession(40s);
  ASSERT_NE(session, nullptr) << logs();
  CloudLink link(session);
  link.Event("client.connection.active", {{"user_role", "operator"}}, "web-1");
  ASSERT_TRUE(link.AwaitEvent("device.session.ready", 15s)) << logs();
  EXPECT_FALSE(Maps(agent->Pid(), "libgstreamer-1.0"));
  EXPECT_FALSE(Maps(agent->Pid(), "corvane-webrtc.so"));

  auto created = link.AwaitReply(link.Request("webrtc.session.create", json::object(), "web-1"), 30s);
  ASSERT_TRUE(created) << logs();
  ASSERT_EQ(created->value("type", ""), "response") << created->dump() << logs();
  const std::string id = (*created)["payload"].value("webrtc_session_id", "");
  auto offer = link.AwaitEvent("webrtc.session.offer", 30s);
  ASSERT_TRUE(offer) << logs();
  EXPECT_EQ((*offer)["payload"].value("webrtc_session_id", ""), id);
  EXPECT_EQ((*offer)["payload"].value("sdp", "").rfind("v=0", 0), 0u) << offer->dump();
  EXPECT_TRUE(Maps(agent->Pid(), "corvane-webrtc.so"));
  EXPECT_TRUE(Maps(agent->Pid(), "libgstreamer-1.0"));
  EXPECT_EQ(logs().find("error initializing media"), std::string::npos) << logs();

  auto closed =
      link.AwaitReply(link.Request("webrtc.session.close", {{"webrtc_session_id", id}}, "web-1"), 15s);
  ASSERT_TRUE(closed) << logs();
  EXPECT_EQ(closed->value("type", ""), "response") << closed->dump();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s).status, 0) << logs();
}

}  // namespace
}  // namespace corvane::e2e
