// The operator's road, end to end: from "media.stream.join" sent to the agent to the first video
// frame decoded in headless Chromium. The whole agent (test build) is logged in and linked to the
// fake cloud, which relays the browsers' signalling (tests/e2e_cloud); the camera is GStreamer's
// RTSP server with a key frame every second, or every 4 s (--gop 4). Each operator has a web
// session and a WebRTC session negotiated through the cloud (its data channel) before it joins, as
// a browser tab has.
//   warm: another operator already watches the camera, so the join lands between two key frames;
//   cold: nobody does, so the join also sets up the camera's RTSP session.
// The anchor of the cold join is the camera's own RTSP set-up, measured in this process: the RTSP
// source from its start to the first unit at a reader. The join is sent on loopback, so the time
// from sending it to the agent receiving it is well under a millisecond. Runs itself inside a
// network namespace of its own (loopback and a veth pair inside it: needs root). Each join waits a
// random part of the key-frame interval first, so that joins fall anywhere between two key frames.
// As many cold joins as warm ones are timed.
//
//   corvane_browser_join_bench [--runs N] [--gop 1|4]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cloud_pump.h"
#include "first_unit.h"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using e2e::CloudPump;
using e2e::json;
using e2e::Relay;

// One operator's browser tab: a page peer of the shared Chromium, its web session, and one WebRTC
// session negotiated through the cloud.
struct Operator {
  std::string web;
  std::string webrtc_id;
  std::string stream_id;

  // client.connection.active, webrtc.session.create and the first negotiation; empty or the
  // problem.
  std::string Open(CloudPump& cloud, const std::shared_ptr<Relay>& relay, const std::string& id) {
    web = id;
    cloud.Route(web, relay);
    cloud.Event("client.connection.active", {{"user_role", "operator"}}, web);
    if (!cloud.AwaitEvent("device.session.ready", web).is_object()) return "no device.session.ready";
    json created = cloud.Request("webrtc.session.create", json::object(), web);
    if (created.value("type", "") != "response") return "webrtc.session.create: " + created.dump();
    webrtc_id = created["payload"].value("webrtc_session_id", "");
    relay->Register(webrtc_id, [&cloud, web = web, rtc = webrtc_id](const std::string& action,
                                                                    const std::string& payload) {
      cloud.Event(action, json::parse(payload), web);
      if (action == "webrtc.session.answer") cloud.Answered(web, rtc);
    });
    return "";
  }
  std::string Join(CloudPump& cloud) {
    json joined = cloud.Request("media.stream.join", {{"route_id", "r1"}}, web);
    if (joined.value("type", "") != "response") return "media.stream.join: " + joined.dump();
    stream_id = joined["payload"].value("stream_id", "");
    return "";
  }
  void Close(CloudPump& cloud, Relay& relay) {
    if (!stream_id.empty()) (void)cloud.Request("media.stream.leave", {{"stream_id", stream_id}}, web);
    relay.ClosePeer(webrtc_id);
    (void)cloud.Request("webrtc.session.close", {{"webrtc_session_id", webrtc_id}}, web);
    relay.Unregister(webrtc_id);
  }
};

int Run(int runs, int gop_seconds) {
  logging::StandardCore()->SetLevel(logging::Level::kError);
  e2e::AgentCloud cloud(CORVANE_AGENT_TESTBED, /*verbose=*/false);
  if (auto problem = cloud.Problem(); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  const std::string token = e2e::CloudToken(e2e::UnixNow(), "bench");
  if (!cloud.SeedLogin(token, "rt-bench")) {
    std::fprintf(stderr, "cannot store the login\n");
    return 1;
  }
  cloud.Cloud().SetToken(token);
  auto agent = cloud.StartAgent();
  auto session = cloud.Cloud().NextSession(40s);
  if (!session || !agent->WaitForOutput("Application is now running", 30s)) {
    std::fprintf(stderr, "the agent did not connect\n%s%s\n", agent->Out().c_str(), agent->Err().c_str());
    return 1;
  }
  e2e::Camera camera;
  if (!camera.Ready()) {
    std::fprintf(stderr, "camera: %s\n", camera.Error().c_str());
    return 1;
  }
  const std::string url = camera.URL(gop_seconds == 4 ? "/h264-gop4s" : "/h264-gop1s");
  std::printf("key_frame_interval_ms %d\n", gop_seconds * 1000);
  if (auto problem = e2e::StoreCameraRoute(cloud, url); !problem.empty()) {
    std::fprintf(stderr, "route: %s\n", problem.c_str());
    return 1;
  }
  auto relay = std::make_shared<Relay>();
  if (!relay->Start()) {
    std::fprintf(stderr, "browser driver did not start\n");
    return 1;
  }

  int rc = 0;
  {
    CloudPump pump(session);
    int next = 0;
    std::mt19937 random(7);
    // A new operator opened (not timed), then its join timed to its first decoded frame; the
    // join's reply time in `reply_ms`.
    auto timed = [&](double* reply_ms) -> std::optional<double> {
      Operator op;
      if (auto problem = op.Open(pump, relay, "web-" + std::to_string(next++)); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return std::nullopt;
      }
      // Joins at a random point of the camera's key-frame interval, not in step with it.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, gop_seconds * 1000 - 1)(random)));
      const auto t0 = std::chrono::steady_clock::now();
      std::optional<double> ms;
      if (auto problem = op.Join(pump); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
      } else {
        *reply_ms = MillisecondsBetween(t0, std::chrono::steady_clock::now());
        if (e2e::WaitUntil([&] { return relay->FirstFrame(op.webrtc_id).has_value(); }, 30s, 5ms)) {
          ms = MillisecondsBetween(t0, *relay->FirstFrame(op.webrtc_id));
        } else {
          std::fprintf(stderr, "no frame decoded: %s\n", relay->Stats(op.webrtc_id).dump().c_str());
        }
      }
      op.Close(pump, *relay);
      return ms;
    };

    std::vector<double> warm, warm_reply, cold, cold_reply, rtsp;
    double reply = 0;
    Operator keeper;
    if (auto problem = keeper.Open(pump, relay, "web-keeper"); !problem.empty()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      rc = 1;
    } else if (auto joined = keeper.Join(pump); !joined.empty()) {
      std::fprintf(stderr, "%s\n", joined.c_str());
      rc = 1;
    } else if (!e2e::WaitUntil([&] { return relay->FirstFrame(keeper.webrtc_id).has_value(); }, 30s)) {
      std::fprintf(stderr, "the first operator sees nothing\n");
      rc = 1;
    }
    for (int i = 0; rc == 0 && i < runs; ++i) {
      if (auto ms = timed(&reply)) {
        warm.push_back(*ms);
        warm_reply.push_back(reply);
      }
    }
    keeper.Close(pump, *relay);
    for (int i = 0; rc == 0 && i < runs; ++i) {
      if (auto ms = timed(&reply)) {
        cold.push_back(*ms);
        cold_reply.push_back(reply);
      }
      if (auto ms = RTSPSetupMilliseconds(url)) rtsp.push_back(*ms);
    }
    PrintSummary("warm_first_frame_ms", warm);
    PrintSummary("warm_join_reply_ms", warm_reply);
    PrintSummary("cold_first_frame_ms", cold);
    PrintSummary("cold_join_reply_ms", cold_reply);
    PrintSummary("rtsp_setup_ms", rtsp);
    if (warm.empty() || cold.empty() || rtsp.empty()) rc = 1;
  }
  agent->Signal(SIGTERM);
  (void)agent->Wait(15s);
  return rc;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  int runs = 8;
  int gop = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--gop") gop = std::atoi(argv[i + 1]) == 4 ? 4 : 1;
  }
  if (!corvane::e2e::InNamespace() && !corvane::e2e::LocalLinkPermitted()) {
    std::fprintf(stderr, "cannot create a network namespace with a veth link (needs root)\n");
    return 1;
  }
  if (auto rc = corvane::e2e::RerunInNamespace(
          "--runs " + std::to_string(runs) + " --gop " + std::to_string(gop), true, corvane::e2e::kLocalLink))
    return *rc;
  return corvane::bench::Run(runs, gop);
}
