// A browser that asks the whole agent (test build, logged in and linked to the fake cloud) for a
// WebRTC session and a camera's stream, then never answers the agent's offer (its tab closed
// during negotiation). The camera is GStreamer's RTSP server, counting the RTSP sessions it holds.
// The test re-runs itself inside a network namespace of its own with one local link.
#include <gtest/gtest.h>

#include "agent_harness.h"
#include "cloud_pump.h"
#include "e2e/e2e_support.h"
#include "e2e/e2e_test.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

TEST(ViewersGoneThroughCloud, ABrowserThatNeverAnswersLetsTheCameraGo) {
  if (!InNamespace()) {
    if (!NamespacesPermitted()) GTEST_SKIP() << "cannot create a network namespace (root)";
    if (!LocalLinkPermitted()) GTEST_SKIP() << "no veth links in a network namespace on this machine";
    std::string output;
    EXPECT_EQ(RunInNamespace("--gtest_filter=" + CurrentTestName(), &output, kLocalLink), 0) << output;
    return;
  }
  AgentCloud cloud{CORVANE_AGENT_TESTBED};
  ASSERT_EQ(cloud.Problem(), "");
  const std::string token = CloudToken(UnixNow(), "t1");
  ASSERT_TRUE(cloud.SeedLogin(token, "rt-1"));
  cloud.Cloud().SetToken(token);
  auto agent = cloud.StartAgent();
  auto logs = [&] { return agent->Out() + agent->Err(); };
  auto session = cloud.Cloud().NextSession(40s);
  ASSERT_NE(session, nullptr) << logs();
  CloudPump pump(session);
  ASSERT_TRUE(agent->WaitForOutput("Application is now running", 30s)) << logs();

  Camera camera(0, true);
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  ASSERT_EQ(StoreCameraRoute(cloud, camera.URL("/h264")), "");

  pump.Event("client.connection.active", {{"user_role", "viewer"}}, "web-gone");
  ASSERT_TRUE(pump.AwaitEvent("device.session.ready", "web-gone").is_object()) << logs();
  json created = pump.Request("webrtc.session.create", json::object(), "web-gone");
  ASSERT_EQ(created.value("type", ""), "response") << created.dump();
  json joined = pump.Request("media.stream.join", {{"route_id", "r1"}}, "web-gone");
  ASSERT_EQ(joined.value("type", ""), "response") << joined.dump();
  ASSERT_TRUE(WaitUntil([&] { return camera.Sessions() == 1; }, 30s)) << camera.Sessions();

  // Nobody answers: within the connect limit and a sweep the session is failed, and its stream
  // goes with it.
  ASSERT_TRUE(
      WaitUntil([&] { return logs().find("WebRTC session did not connect in time") != std::string::npos; },
                150s, 500ms))
      << logs();
  EXPECT_TRUE(WaitUntil([&] { return camera.Sessions() == 0; }, 60s)) << camera.Sessions() << logs();
  json listed = pump.Request("media.stream.list", json::object(), "web-gone");
  EXPECT_TRUE(listed["payload"]["streams"].empty()) << listed.dump();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s).status, 0);
}

}  // namespace
}  // namespace corvane::e2e
