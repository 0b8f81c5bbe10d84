// The media stream service over the bare WebRTC session, in one process: a stored route (SQLite),
// GStreamer's RTSP server as the camera, the RTSP source, the source registry, the pipeline and a
// WebRTC destination on real WebRTC sessions whose peer connections are webrtcbin, negotiated
// with pages of one headless Chromium. Runs itself inside a network namespace with only loopback.
//
//   corvane_stream_service_bench join [--runs N]
//     Join latency: from JoinStream to the first RTP packet written into the new viewer's sender,
//     each viewer's WebRTC session negotiated beforehand (its data channel), as a browser's is
//     before it joins. Warm: the camera already streams for another viewer; cold: nobody watches.
//     Anchor: the same WebRTC session set up alone on the warm stream (AttachMediaStream and
//     StartMediaStream, no service); and the camera's own RTSP set-up (the RTSP source from its
//     start to the first unit at a reader). Warm and anchor samples alternate. Also printed: how
//     long the JoinStream call (and the anchor's two calls) took to return.
//   corvane_stream_service_bench cost service|bare
//     CPU, RSS and threads of the process with 0, 1, 4 and 8 viewers of the camera: each viewer
//     joined through the service, or its WebRTC session attached to the source's stream directly.
//     In both the registry holds the camera's source from the start, so 0 viewers has it running.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "domain/media/webrtc/viewer_cost.h"
#include "e2e/stream_device.h"
#include "e2e/tapped_peer_connection.h"
#include "first_unit.h"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::Device;
using e2e::Relay;
using e2e::WaitUntil;

base::Context Bg() { return base::Context::Background(); }

// When the first packet reached a viewer's sender.
class FirstPacket final : public e2e::PacketTap {
 public:
  void Out(std::span<const std::uint8_t>) override {
    if (seen_.exchange(true)) return;
    std::lock_guard lock(mu_);
    at_ = std::chrono::steady_clock::now();
  }
  std::optional<SteadyTime> At() const {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  std::atomic<bool> seen_{false};
  mutable std::mutex mu_;
  std::optional<SteadyTime> at_;
};

// What both modes share: GStreamer, the camera, the device with its route, one Chromium.
struct Bed {
  std::shared_ptr<e2e::TappedFactory> peer_connections =
      std::make_shared<e2e::TappedFactory>(std::make_shared<FirstPacket>());
  std::unique_ptr<e2e::Camera> camera;
  Device device;
  std::optional<repository::EnabledRoute> route;
  std::shared_ptr<Relay> relay = std::make_shared<Relay>();

  bool Open() {
    if (auto ok = media::webrtc::InitGStreamer(); !ok) return Fail("GStreamer: " + ok.error().Message());
    logging::StandardCore()->SetLevel(logging::Level::kError);
    if (!relay->Start()) return Fail("browser driver did not start");
    camera = std::make_unique<e2e::Camera>();
    if (!camera->Ready()) return Fail("camera: " + camera->Error());
    device.peer_connections = peer_connections;
    if (auto st = device.Open(camera->URL("/h264")); !st) return Fail("device: " + st.error().Message());
    auto r = device.routes->GetEnabledRoute(Bg(), "r1");
    if (!r) return Fail("route: " + r.error().Message());
    route = *r;
    return true;
  }
  static bool Fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  }
};

int Join(int runs) {
  Bed bed;
  if (!bed.Open()) return 1;
  Device& device = bed.device;
  int next = 0;

  // A new viewer negotiated (not timed), then `start` timed to the first packet at its sender (and
  // to its own return, added to `calls`), then `stop` and the viewer closed. nullopt when the
  // start fails or no packet comes.
  auto timed = [&](const std::function<base::Status(Browser&)>& start,
                   const std::function<void(Browser&)>& stop,
                   std::vector<double>& calls) -> std::optional<double> {
    auto tap = std::make_shared<FirstPacket>();
    bed.peer_connections->Use(tap);
    Browser b;
    if (auto st = b.Open(device, "bench-" + std::to_string(next++), bed.relay); !st) {
      std::fprintf(stderr, "viewer: %s\n", st.error().Message().c_str());
      return std::nullopt;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<double> ms;
    const auto st = start(b);
    calls.push_back(MillisecondsBetween(t0, std::chrono::steady_clock::now()));
    if (!st) {
      std::fprintf(stderr, "start: %s\n", st.error().Message().c_str());
    } else if (WaitUntil([&] { return tap->At().has_value(); }, 30s, 2ms)) {
      ms = MillisecondsBetween(t0, *tap->At());
    } else {
      std::fprintf(stderr, "no packet reached the viewer's sender\n");
    }
    // The viewer is stopped only once its browser decodes the stream: removing a track whose
    // sender is still held (renegotiation or DTLS under way) can block in GStreamer.
    if (!WaitUntil([&] { return bed.relay->FirstFrame(b.viewer->ID()).has_value(); }, 30s)) {
      std::fprintf(stderr, "the browser decoded nothing: %s\n",
                   bed.relay->Stats(b.viewer->ID()).dump().c_str());
    }
    stop(b);
    bed.relay->ClosePeer(b.viewer->ID());
    (void)device.registry->CloseSession(b.web->GetID());
    return ms;
  };

  media::stream::MediaStreamID joined;
  auto join = [&](Browser& b) -> base::Status {
    auto j = device.service->JoinStream(Bg(), *bed.route, b.web);
    if (!j) return base::Fail(j.error());
    joined = j->ID;
    return base::Ok();
  };
  auto leave = [&](Browser&) { (void)device.service->LeaveStream(joined); };

  // The viewer that keeps the camera streaming during the warm samples.
  auto keeper_tap = std::make_shared<FirstPacket>();
  bed.peer_connections->Use(keeper_tap);
  Browser keeper;
  if (auto st = keeper.Open(device, "keeper", bed.relay); !st) return Bed::Fail(st.error().Message());
  auto kept = device.service->JoinStream(Bg(), *bed.route, keeper.web);
  if (!kept) return Bed::Fail("keeper: " + kept.error().Message());
  if (!WaitUntil([&] { return keeper_tap->At().has_value(); }, 30s))
    return Bed::Fail("the keeper got nothing");
  std::shared_ptr<media::stream::MediaStream> stream = kept->MediaStream;

  std::vector<double> warm, anchor, cold, rtsp, warm_calls, anchor_calls, cold_calls;
  for (int i = 0; i < runs; ++i) {
    if (auto ms = timed(join, leave, warm_calls)) warm.push_back(*ms);
    auto attach = [&](Browser& b) -> base::Status {
      if (auto st = b.viewer->Session()->AttachMediaStream(stream); !st) return st;
      return b.viewer->Session()->StartMediaStream(Bg());
    };
    auto detach = [&](Browser& b) { (void)b.viewer->Session()->DetachMediaStream(stream); };
    if (auto ms = timed(attach, detach, anchor_calls)) anchor.push_back(*ms);
  }
  PrintSummary("warm_join_ms", warm);
  PrintSummary("session_start_ms", anchor);
  PrintSummary("warm_join_call_ms", warm_calls);
  PrintSummary("session_start_call_ms", anchor_calls);

  (void)device.service->LeaveStream(kept->ID);
  stream.reset();
  auto idle = [&] { return WaitUntil([&] { return device.sources->Count() == 0; }, 15s); };
  if (!idle()) return Bed::Fail("the camera's source was not released");
  const int cold_runs = std::max(3, runs / 2);
  for (int i = 0; i < cold_runs; ++i) {
    if (auto ms = timed(join, leave, cold_calls)) cold.push_back(*ms);
    if (!idle()) return Bed::Fail("the camera's source was not released");
    if (auto ms = RTSPSetupMilliseconds(bed.camera->URL("/h264"))) rtsp.push_back(*ms);
  }
  PrintSummary("cold_join_ms", cold);
  PrintSummary("rtsp_setup_ms", rtsp);
  PrintSummary("cold_join_call_ms", cold_calls);
  (void)device.registry->CloseSession("keeper");
  return warm.empty() || anchor.empty() || cold.empty() ? 1 : 0;
}

int Cost(bool through_service) {
  Bed bed;
  if (!bed.Open()) return 1;
  Device& device = bed.device;
  auto held = device.sources->GetOrCreateSource(bed.route->Source, *device.factory);
  if (!held) return Bed::Fail("source: " + held.error().Message());
  auto* waiter = dynamic_cast<media::StreamWaiter*>(held->get());
  if (waiter == nullptr) return Bed::Fail("the source cannot wait for its stream");
  auto [ctx, cancel] = base::Context::WithTimeout(Bg(), 20s);
  auto stream = waiter->WaitForStream(ctx);
  cancel();
  if (!stream) return Bed::Fail("stream: " + stream.error().Message());

  std::vector<std::unique_ptr<Browser>> viewers;
  std::vector<media::stream::MediaStreamID> joined;
  auto fewest = [&]() -> long long {
    long long least = 0;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      const long long f = bed.relay->FramesDecoded(viewers[i]->viewer->ID());
      least = i == 0 ? f : std::min(least, f);
    }
    return least;
  };

  media::webrtc::testing::PrintViewerHeader();
  media::webrtc::testing::MeasureViewers(0, fewest);
  for (const int target : {1, 4, 8}) {
    while (static_cast<int>(viewers.size()) < target) {
      auto b = std::make_unique<Browser>();
      if (auto st = b->Open(device, "bench-" + std::to_string(viewers.size()), bed.relay); !st)
        return Bed::Fail("viewer: " + st.error().Message());
      if (through_service) {
        auto j = device.service->JoinStream(Bg(), *bed.route, b->web);
        if (!j) return Bed::Fail("join: " + j.error().Message());
        joined.push_back(j->ID);
      } else {
        auto rtc = b->viewer->Session();
        if (auto st = rtc->AttachMediaStream(*stream); !st)
          return Bed::Fail("attach: " + st.error().Message());
        if (auto st = rtc->StartMediaStream(Bg()); !st) return Bed::Fail("start: " + st.error().Message());
      }
      viewers.push_back(std::move(b));
    }
    media::webrtc::testing::MeasureViewers(target, fewest);
  }
  for (const auto& id : joined) (void)device.service->LeaveStream(id);
  for (const auto& b : viewers) {
    if (!through_service) (void)b->viewer->Session()->DetachMediaStream(*stream);
    (void)device.registry->CloseSession(b->web->GetID());
  }
  (void)device.sources->ReleaseSource(bed.route->Source.ID);
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int runs = 10;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const bool cost = mode == "cost" && argc > 2;
  const std::string kind = cost ? argv[2] : "";
  if (mode != "join" && !(cost && (kind == "service" || kind == "bare"))) {
    std::fprintf(stderr, "usage: %s join [--runs N] | cost service|bare\n", argv[0]);
    return 2;
  }
  if (auto rc = corvane::e2e::RerunInNamespace(corvane::e2e::JoinedArguments(argc, argv), true)) return *rc;
  return cost ? corvane::bench::Cost(kind == "service") : corvane::bench::Join(runs);
}
