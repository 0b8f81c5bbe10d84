// The product's main road: operators' browsers that speak only to the cloud watch a camera through
// the agent. The whole agent (test build) is logged in and linked to the fake cloud; the fake cloud
// relays each headless Chromium's signalling to the agent and the agent's events back; the route's
// camera is GStreamer's RTSP server. Each test re-runs itself inside a network namespace of its own
// that has only loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "agent_harness.h"
#include "cloud_pump.h"
#include "domain/database/testing.h"
#include "e2e/e2e_support.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

std::string CurrentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// One operator's browser: its web session, one WebRTC session negotiated through the cloud, and
// the stream it joined.
struct Operator {
  std::string web;
  std::shared_ptr<Relay> relay = std::make_shared<Relay>();
  std::string webrtc_id;
  std::string stream_id;

  std::int64_t Frames() const { return relay->FramesDecoded(webrtc_id); }

  // client.connection.active, webrtc.session.create and the first negotiation.
  void Open(CloudPump& cloud, const std::string& id, const std::string& role) {
    web = id;
    ASSERT_TRUE(relay->Start()) << "browser driver did not start";
    cloud.Route(web, relay);
    cloud.Event("client.connection.active", {{"user_role", role}}, web);
    json ready = cloud.AwaitEvent("device.session.ready", web);
    ASSERT_TRUE(ready.is_object()) << "no device.session.ready";
    EXPECT_EQ(ready["payload"].value("user_role", ""), role);

    json created = cloud.Request("webrtc.session.create", json::object(), web);
    ASSERT_EQ(created.value("type", ""), "response") << created.dump();
    webrtc_id = created["payload"].value("webrtc_session_id", "");
    relay->Register(webrtc_id, [&cloud, web = web, id = webrtc_id](const std::string& action,
                                                                   const std::string& payload) {
      cloud.Event(action, json::parse(payload), web);
      if (action == "webrtc.session.answer") cloud.Answered(web, id);
    });
  }
  void Join(CloudPump& cloud, const std::string& route) {
    json joined = cloud.Request("media.stream.join", {{"route_id", route}}, web);
    ASSERT_EQ(joined.value("type", ""), "response") << joined.dump();
    stream_id = joined["payload"].value("stream_id", "");
    EXPECT_EQ(joined["payload"].value("route_id", ""), route);
  }
};

class BrowserThroughCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNamespace()) return;
    ASSERT_EQ(cloud_.Problem(), "");
    const std::string token = CloudToken(UnixNow(), "t1");
    ASSERT_TRUE(cloud_.SeedLogin(token, "rt-1"));
    cloud_.Cloud().SetToken(token);
    agent_ = cloud_.StartAgent();
    auto session = cloud_.Cloud().NextSession(40s);
    ASSERT_NE(session, nullptr) << Logs();
    pump_ = std::make_unique<CloudPump>(session);
    ASSERT_TRUE(agent_->WaitForOutput("Application is now running", 30s)) << Logs();
  }
  void TearDown() override {
    pump_.reset();
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(15s);
    }
  }
  std::string Logs() const { return agent_ ? agent_->Out() + agent_->Err() : std::string(); }

  // A source for `url` and a route from it to the default WebRTC destination, written into the
  // running agent's store; the route's id.
  std::string StoreRoute(const std::string& url) {
    EXPECT_EQ(StoreCameraRoute(cloud_, url), "");
    return "r1";
  }

  AgentCloud cloud_{CORVANE_AGENT_TESTBED};
  std::unique_ptr<testing::Process> agent_;
  std::unique_ptr<CloudPump> pump_;
};

#define RUN_IN_NAMESPACE()                                                                                \
  do {                                                                                                    \
    if (!InNamespace()) {                                                                                 \
      if (!NamespacesPermitted()) GTEST_SKIP() << "cannot create a network namespace (root)";             \
      if (!LocalLinkPermitted()) GTEST_SKIP() << "no veth links in a network namespace on this machine";  \
      ASSERT_TRUE(media::webrtc::testing::InstallBrowserDriver()) << "npm install failed";                \
      std::string output;                                                                                 \
      EXPECT_EQ(RunInNamespace("--gtest_filter=" + CurrentTestName(), &output, kLocalLink), 0) << output; \
      return;                                                                                             \
    }                                                                                                     \
  } while (0)

TEST_F(BrowserThroughCloudTest, TwoOperatorsWatchOneCameraAndOneLeaves) {
  RUN_IN_NAMESPACE();
  Camera camera;
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  const std::string route = StoreRoute(camera.URL("/h264"));

  Operator a, b;
  ASSERT_NO_FATAL_FAILURE(a.Open(*pump_, "web-a", "operator"));
  ASSERT_NO_FATAL_FAILURE(a.Join(*pump_, route));
  ASSERT_TRUE(WaitUntil([&] { return a.Frames() > 15; }, 40s))
      << a.relay->Stats(a.webrtc_id).dump() << Logs();

  ASSERT_NO_FATAL_FAILURE(b.Open(*pump_, "web-b", "viewer"));
  ASSERT_NO_FATAL_FAILURE(b.Join(*pump_, route));
  ASSERT_TRUE(WaitUntil([&] { return b.Frames() > 15; }, 40s))
      << b.relay->Stats(b.webrtc_id).dump() << Logs();

  json listed = pump_->Request("media.stream.list", json::object(), "web-a");
  EXPECT_EQ(listed["payload"]["streams"].size(), 2u) << listed.dump();
  // One operator may not end the other's stream.
  json refused = pump_->Request("media.stream.leave", {{"stream_id", b.stream_id}}, "web-a");
  EXPECT_EQ(refused["error"].value("code", ""), "STREAM_NOT_FOUND") << refused.dump();

  // The first closes its tab: it leaves its stream and closes its session; the second plays on.
  a.relay->ClosePeer(a.webrtc_id);
  json left = pump_->Request("media.stream.leave", {{"stream_id", a.stream_id}}, "web-a");
  EXPECT_EQ(left["payload"], json({{"success", true}})) << left.dump();
  json closed = pump_->Request("webrtc.session.close", {{"webrtc_session_id", a.webrtc_id}}, "web-a");
  EXPECT_EQ(closed.value("type", ""), "response") << closed.dump();
  const std::int64_t from = b.Frames();
  EXPECT_TRUE(WaitUntil([&] { return b.Frames() > from + 30; }, 30s)) << "the second operator stopped";

  // A stop signal while a stream runs: the agent ends within its 10-second budget, cleanly.
  pump_.reset();
  const auto start = std::chrono::steady_clock::now();
  agent_->Signal(SIGTERM);
  auto result = agent_->Wait(15s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_LT(took, 10.0) << result.out;
  agent_.reset();
}

TEST_F(BrowserThroughCloudTest, ACameraThatRefusesIsReportedWithoutItsPassword) {
  RUN_IN_NAMESPACE();
  const std::string route = StoreRoute("rtsp://admin:hunter2@127.0.0.1:1/h264");
  Operator a;
  ASSERT_NO_FATAL_FAILURE(a.Open(*pump_, "web-a", "operator"));
  json joined = pump_->Request("media.stream.join", {{"route_id", route}}, "web-a");
  ASSERT_EQ(joined.value("type", ""), "error") << joined.dump();
  EXPECT_EQ(joined["error"].value("code", ""), "RTSP_CONNECTION_REFUSED") << joined.dump();
  EXPECT_EQ(joined.dump().find("hunter2"), std::string::npos) << joined.dump();
  EXPECT_EQ(Logs().find("hunter2"), std::string::npos);
  json none = pump_->Request("media.stream.list", json::object(), "web-a");
  EXPECT_EQ(none["payload"], json({{"streams", json::array()}}));
}

}  // namespace
}  // namespace corvane::e2e
