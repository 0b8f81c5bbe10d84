// The product's main road: operators' browsers that speak only to the cloud watch a camera through
// the agent. The whole agent (test build) is logged in and linked to the fake cloud; the fake cloud
// relays each headless Chromium's signalling to the agent and the agent's events back; the route's
// camera is GStreamer's RTSP server, and a flight controller (node-mavlink on UDP) stored before the
// start is connected by the agent's auto-connect and relayed to the browsers' data channels. Each
// test re-runs itself inside a network namespace of its own that has only loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent_harness.h"
#include "cloud_pump.h"
#include "domain/database/corvane/querier.h"
#include "domain/database/recovery.h"
#include "domain/database/service.h"
#include "domain/database/testing.h"
#include "e2e/e2e_support.h"
#include "support/log_capture.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kMavlinkPeerDir = std::string(CORVANE_NODE_PEERS_DIR) + "/mavlink";

// node-mavlink for the flight controller, installed once (under a lock shared with other tests).
bool InstallMavlinkPeer() {
  const std::string install =
      "cd " + kMavlinkPeerDir +
      " && flock .install.lock sh -c 'cmp -s package-lock.json node_modules/.installed-lock || { npm ci "
      "--offline "
      "--no-audit --no-fund --silent && cp package-lock.json node_modules/.installed-lock; }' "
      ">/dev/null 2>&1";
  return std::system(install.c_str()) == 0;
}

std::uint16_t FreeUDPPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The page's counters of its data channel whose label begins with `prefix`; empty when none.
json ChannelStats(const json& stats, const std::string& prefix) {
  if (!stats.contains("channels")) return json::object();
  for (const auto& [label, counters] : stats["channels"].items()) {
    if (label.rfind(prefix, 0) == 0) return json{{"label", label}, {"counters", counters}};
  }
  return json::object();
}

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
    Relayed(cloud, webrtc_id);
  }
  // After a relink: the page's sessions talk to the agent through `cloud` from now on.
  void Relinked(CloudPump& cloud) {
    cloud.Route(web, relay);
    Relayed(cloud, webrtc_id);
  }
  // What the page sends for WebRTC session `id` goes to the agent through `cloud`.
  void Relayed(CloudPump& cloud, const std::string& id) {
    relay->Register(id, [&cloud, web = web, id](const std::string& action, const std::string& payload) {
      cloud.Event(action, json::parse(payload), web);
      if (action == "webrtc.session.answer") cloud.Answered(web, id);
    });
  }
  // Another webrtc.session.create of the same web session, negotiated on the same page; its id.
  std::string OpenAnotherSession(CloudPump& cloud) {
    json created = cloud.Request("webrtc.session.create", json::object(), web);
    EXPECT_EQ(created.value("type", ""), "response") << created.dump();
    const std::string id = created["payload"].value("webrtc_session_id", "");
    Relayed(cloud, id);
    return id;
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
    token_ = CloudToken(UnixNow(), "t1");
    ASSERT_TRUE(cloud_.SeedLogin(token_, "rt-1"));
    cloud_.Cloud().SetToken(token_);
    ASSERT_NO_FATAL_FAILURE(StoreFlightController());
    agent_ = cloud_.StartAgent();
    session_ = cloud_.Cloud().NextSession(40s);
    ASSERT_NE(session_, nullptr) << Logs();
    pump_ = std::make_unique<CloudPump>(session_);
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

  // The device's store made before its first start, holding one MAVLink configuration: a UDP server
  // on loopback for the flight controller, which auto-connect opens at boot.
  void StoreFlightController() {
    mavlink_port_ = FreeUDPPort();
    auto pool = database::OpenPool(cloud_.Home() + "/.local/share/corvane-agent/corvane.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    corvane::testing::CapturedLog log;
    ASSERT_TRUE(database::MigrateWithRecovery(base::Context::Background(), **pool, log.logger()));
    corvanedb::Queries queries(*pool);
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(queries.CreateMavlinkConfig(
        base::Context::Background(), {"fc-radio", "Telemetry radio", "udp-server",
                                      "127.0.0.1:" + std::to_string(mavlink_port_), "common", now, now}));
  }
  // node-mavlink sending heartbeats to the agent's UDP server ten times a second.
  std::unique_ptr<testing::Process> StartFlightController() const {
    testing::ProcessOptions o;
    o.argv = {"/usr/bin/node", kMavlinkPeerDir + "/heartbeat_peer.js", "udp",
              "127.0.0.1:" + std::to_string(mavlink_port_), "100"};
    o.env = testing::GStreamerPeerEnvironment();
    auto peer = std::make_unique<testing::Process>(o);
    EXPECT_TRUE(peer->WaitForOutput("READY ", 30s)) << peer->Err();
    return peer;
  }

  // Once the agent has booted (its default destination is stored once auto-connect ran), a camera
  // with a route to it that `a`, an operator of web session "web-a", joins and watches.
  void WatchNewCamera(Operator& a, std::unique_ptr<Camera>& camera, std::string& route) {
    ASSERT_TRUE(
        WaitUntil([&] { return Logs().find("MAVLink auto-connect successful") != std::string::npos; }, 30s))
        << Logs();
    camera = std::make_unique<Camera>();
    ASSERT_TRUE(camera->Ready()) << camera->Error();
    route = StoreRoute(camera->URL("/h264"));
    ASSERT_NO_FATAL_FAILURE(a.Open(*pump_, "web-a", "operator"));
    ASSERT_NO_FATAL_FAILURE(a.Join(*pump_, route));
    ASSERT_TRUE(WaitUntil([&] { return a.Frames() > 15; }, 40s))
        << a.relay->Stats(a.webrtc_id).dump() << Logs();
  }
  json StatusOf(const std::string& stream_id) {
    return pump_->Request("media.stream.status", {{"stream_id", stream_id}}, "web-a");
  }
  // The camera goes away until the stream's status stops saying "active", comes back where it was,
  // and `a` joins the route again: a new stream whose video plays on a's first WebRTC session.
  void RestartCameraAndRejoin(Operator& a, std::unique_ptr<Camera>& camera, const std::string& route) {
    const int port = camera->Port();
    const auto old_mids = a.relay->VideoMids(a.webrtc_id);
    const std::string first_stream = a.stream_id;
    camera.reset();
    ASSERT_TRUE(WaitUntil(
        [&] { return StatusOf(first_stream)["payload"].value("pipeline_status", "") != "active"; }, 60s))
        << StatusOf(first_stream).dump() << Logs();
    camera = std::make_unique<Camera>(port);
    ASSERT_TRUE(camera->Ready()) << camera->Error();
    ASSERT_NO_FATAL_FAILURE(a.Join(*pump_, route));
    EXPECT_NE(a.stream_id, first_stream);
    ASSERT_TRUE(WaitUntil([&] { return a.relay->FramesDecodedExcept(a.webrtc_id, old_mids) > 15; }, 60s))
        << a.relay->Stats(a.webrtc_id).dump() << Logs();
  }

  // A source for `url` and a route from it to the default WebRTC destination, written into the
  // running agent's store; the route's id.
  std::string StoreRoute(const std::string& url) {
    EXPECT_EQ(StoreCameraRoute(cloud_, url), "");
    return "r1";
  }

  AgentCloud cloud_{CORVANE_AGENT_TESTBED};
  std::string token_;
  std::uint16_t mavlink_port_ = 0;
  std::unique_ptr<testing::Process> agent_;
  std::shared_ptr<testing::FakeSession> session_;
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
  if (!InNamespace()) {
    ASSERT_TRUE(InstallMavlinkPeer()) << "npm install in tests/peers/mavlink failed";
  }
  RUN_IN_NAMESPACE();
  // Auto-connect opened the stored flight controller's link without any request.
  ASSERT_TRUE(
      WaitUntil([&] { return Logs().find("MAVLink auto-connect successful") != std::string::npos; }, 30s))
      << Logs();
  EXPECT_NE(Logs().find("strategy=first_available"), std::string::npos);
  auto fc = StartFlightController();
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

  // Telemetry: both pages get the heartbeats on "mavlink/<link id>" as binary messages; the
  // operator's echoes reach the flight controller, the viewer's do not; "corvane-rtt" is open.
  auto telemetry = [](const Operator& o) { return ChannelStats(o.relay->Stats(o.webrtc_id), "mavlink/"); };
  for (const Operator* o : {&a, &b}) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          const json t = telemetry(*o);
          return t.contains("counters") && t["counters"].value("binary", 0) >= 5;
        },
        30s))
        << o->relay->Stats(o->webrtc_id).dump() << Logs();
    EXPECT_EQ(ChannelStats(o->relay->Stats(o->webrtc_id), "corvane-rtt")["counters"].value("open", false),
              true);
  }
  EXPECT_EQ(telemetry(a)["label"], telemetry(b)["label"]);
  ASSERT_TRUE(WaitUntil([&] { return fc->Out().find("RECV fd09") != std::string::npos; }, 30s)) << fc->Out();
  json status = pump_->Request("mavlink.connection.status", json::object(), "web-a");
  ASSERT_EQ(status.value("type", ""), "response") << status.dump();
  EXPECT_EQ(status["payload"].value("status", ""), "connected") << status.dump();
  EXPECT_EQ(status["payload"]["selected_config"].value("id", ""), "fc-radio") << status.dump();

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

// A camera that goes away and comes back on the same address, watched through the cloud: the
// stream's status stops saying "active", a second WebRTC session of the same web session gets the
// running stream, and joining the route again once the camera is back plays again.
TEST_F(BrowserThroughCloudTest, ACameraThatDropsAndComesBackPlaysAgainAfterAJoin) {
  RUN_IN_NAMESPACE();
  Operator a;
  std::unique_ptr<Camera> camera;
  std::string route;
  ASSERT_NO_FATAL_FAILURE(WatchNewCamera(a, camera, route));

  // A new WebRTC session of the same web session gets the stream that is already running.
  const std::string second = a.OpenAnotherSession(*pump_);
  ASSERT_TRUE(WaitUntil([&] { return a.relay->FramesDecoded(second) > 15; }, 40s))
      << a.relay->Stats(second).dump() << Logs();
  EXPECT_NE(Logs().find("Successfully attached media stream to WebRTC session"), std::string::npos);

  EXPECT_EQ(StatusOf(a.stream_id)["payload"].value("pipeline_status", ""), "active");
  ASSERT_NO_FATAL_FAILURE(RestartCameraAndRejoin(a, camera, route));
  EXPECT_EQ(StatusOf(a.stream_id)["payload"].value("pipeline_status", ""), "active");
  json listed = pump_->Request("media.stream.list", json::object(), "web-a");
  EXPECT_EQ(listed["payload"]["streams"], json::array({a.stream_id})) << listed.dump();

  // A normal stop logs no error about media readers.
  pump_.reset();
  agent_->Signal(SIGTERM);
  auto result = agent_->Wait(15s);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ((result.out + result.err).find("Error processing media items"), std::string::npos);
  agent_.reset();
}

// A viewer watching while the link is rebuilt on a refreshed token keeps its WebRTC session, whose
// offers now reach the browser over the new link: after a camera restart the re-join plays.
TEST_F(BrowserThroughCloudTest, AViewerWatchingThroughARelinkPlaysAgainAfterACameraRestart) {
  RUN_IN_NAMESPACE();
  Operator a;
  std::unique_ptr<Camera> camera;
  std::string route;
  ASSERT_NO_FATAL_FAILURE(WatchNewCamera(a, camera, route));

  // The cloud stops accepting the first token and drops the link: the next dial is refused with
  // 401 and the link is rebuilt on the refreshed token.
  const std::string t2 = CloudToken(UnixNow(), "t2");
  ASSERT_TRUE(cloud_.Auth().Script({{"POST /v1/oauth2/device/refresh", {Granted(t2, "rt-2")}}}));
  cloud_.Cloud().SetToken(t2);
  session_->Abort();
  session_ = cloud_.Cloud().NextSession(40s);
  ASSERT_NE(session_, nullptr) << Logs();
  ASSERT_EQ(session_->Authorization(), "Bearer " + t2);
  auto relinked = std::make_unique<CloudPump>(session_);
  a.Relinked(*relinked);
  pump_ = std::move(relinked);

  ASSERT_NO_FATAL_FAILURE(RestartCameraAndRejoin(a, camera, route));
}

// Private dirty memory of process `pid` (KiB, smaps_rollup): what the process alone has written.
long PrivateDirtyKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long kib = 0;
  for (std::string line; std::getline(in, line);) {
    for (const char* field : {"Private_Dirty:", "Private_Hugetlb:"}) {
      if (line.rfind(field, 0) == 0) kib += std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
  }
  return kib;
}

// The least private dirty memory of process `pid` over `window`, read every 250 ms: what it has
// settled at once the frees of the moment have been handed back.
long SettledPrivateDirtyKiB(int pid, std::chrono::milliseconds window) {
  long least = PrivateDirtyKiB(pid);
  const auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    least = std::min(least, PrivateDirtyKiB(pid));
  }
  return least;
}

// 24 viewers one after another, each a browser and a WebRTC session of its own on one operator's web
// session (distinct web sessions stay until their idle release), joining, playing and leaving
// (media.stream.leave, webrtc.session.close, the browser closed): once the second has gone, what
// the agent keeps written in its memory stays within 1 MB to the last.
TEST_F(BrowserThroughCloudTest, TwentyFourViewersOneAfterAnotherLeaveNoMemoryBehind) {
  RUN_IN_NAMESPACE();
  ASSERT_TRUE(
      WaitUntil([&] { return Logs().find("MAVLink auto-connect successful") != std::string::npos; }, 30s))
      << Logs();
  Camera camera(0, /*count_sessions=*/true);
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  const std::string route = StoreRoute(camera.URL("/h264"));
  std::vector<long> after;  // KiB after each viewer left
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i + 1));
    Operator v;
    ASSERT_NO_FATAL_FAILURE(v.Open(*pump_, "web-churn", "viewer"));
    ASSERT_NO_FATAL_FAILURE(v.Join(*pump_, route));
    ASSERT_TRUE(WaitUntil([&] { return v.Frames() > 15; }, 40s))
        << v.relay->Stats(v.webrtc_id).dump()
        << Logs().substr(Logs().size() > 20000 ? Logs().size() - 20000 : 0);
    json left = pump_->Request("media.stream.leave", {{"stream_id", v.stream_id}}, v.web);
    ASSERT_EQ(left.value("type", ""), "response") << left.dump();
    json closed = pump_->Request("webrtc.session.close", {{"webrtc_session_id", v.webrtc_id}}, v.web);
    ASSERT_EQ(closed.value("type", ""), "response") << closed.dump();
    pump_->Route(v.web, nullptr);
    v.relay.reset();
    ASSERT_TRUE(WaitUntil([&] { return camera.Sessions() == 0; }, 30s)) << camera.Sessions();
    after.push_back(SettledPrivateDirtyKiB(agent_->Pid(), 3s));
  }
  std::string figures;
  for (long kib : after) figures += std::to_string(kib) + " ";
  ::testing::Test::RecordProperty("private_dirty_kib", figures);
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's allocator and bookkeeping hold memory of their own beyond this (about
  // 230 KB a viewer measured under it, with its quarantine off); without it the figure levels off.
  EXPECT_LE(after.back() - after[1], 1024) << "private dirty after each viewer (KiB): " << figures;
#endif
}

// A camera restart while the cloud is out of reach: the offer that takes the viewer's track away
// cannot be sent and is not said to be; once the link is back, the re-join's offer goes out and
// the picture comes back.
TEST_F(BrowserThroughCloudTest, ACameraRestartWhileTheLinkIsDownPlaysAgainAfterTheLinkAndAJoin) {
  RUN_IN_NAMESPACE();
  Operator a;
  std::unique_ptr<Camera> camera;
  std::string route;
  ASSERT_NO_FATAL_FAILURE(WatchNewCamera(a, camera, route));
  const int port = camera->Port();
  const auto old_mids = a.relay->VideoMids(a.webrtc_id);
  const std::string first_stream = a.stream_id;
  auto count = [&](const std::string& line) {
    const std::string logs = Logs();
    std::size_t n = 0;
    for (auto at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++n;
    return n;
  };

  pump_.reset();
  session_.reset();
  cloud_.StopCloud();
  const std::size_t sent = count("Offer sent to client");
  camera.reset();
  ASSERT_TRUE(WaitUntil([&] { return count("Failed to send webrtc.session.offer event") > 0; }, 60s))
      << Logs();
  EXPECT_EQ(count("Offer sent to client"), sent) << Logs();
  camera = std::make_unique<Camera>(port);
  ASSERT_TRUE(camera->Ready()) << camera->Error();

  ASSERT_TRUE(cloud_.StartCloud(token_));
  session_ = cloud_.Cloud().NextSession(120s);
  ASSERT_NE(session_, nullptr) << Logs();
  pump_ = std::make_unique<CloudPump>(session_);
  a.Relinked(*pump_);
  ASSERT_TRUE(WaitUntil(
      [&] { return StatusOf(first_stream)["payload"].value("pipeline_status", "") != "active"; }, 60s))
      << StatusOf(first_stream).dump() << Logs();
  ASSERT_NO_FATAL_FAILURE(a.Join(*pump_, route));
  EXPECT_NE(a.stream_id, first_stream);
  ASSERT_TRUE(WaitUntil([&] { return a.relay->FramesDecodedExcept(a.webrtc_id, old_mids) > 15; }, 60s))
      << a.relay->Stats(a.webrtc_id).dump() << Logs();
  EXPECT_GT(count("Offer sent to client"), sent);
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
