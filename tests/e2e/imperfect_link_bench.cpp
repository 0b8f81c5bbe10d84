// Chromium through an imperfect camera link, against GStreamer's own receiver.
//
// Runs itself inside a network namespace with only loopback. GStreamer's RTSP server (H.264
// 320x240 at 30 frames/s, a key frame every second or every ten) reaches our RTSP client over UDP
// through the test relay, which drops RTP at random and holds each packet back by a random delay;
// the stream goes to one viewer in headless Chromium. Beside it `rtspsrc latency=200` with
// avdec_h264 receives the same camera through a relay of its own with the same loss and delay.
// For each (loss, jitter): Chromium's decoded frames per second, freezes per minute and their mean
// length (its freezeCount: a gap over three frames and 150 ms more than the mean), the key-frame
// requests it sent, the packets the client counted lost against those the relay dropped, the
// camera's key-frame requests; and the anchor's frames per second, gaps over 0.5 s per minute and
// its longest gap. With --resends the camera also offers retransmission (RTP/AVPF and RFC 4588
// beside plain RTP/AVP): the client asks it for lost packets again (the camera's NACKs are
// counted); the anchor, which takes the plain line, is the same receiver as without.
//
//   corvane_imperfect_link_bench [--seconds S] [--gop 1|10] [--resends]
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/timer.h"
#include "domain/media/rtsp/rtsp_client.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/session/webrtc_session_manager.h"
#include "e2e/e2e_support.h"
#include "peers/rtsp_anchor.h"
#include "peers/rtsp_relay.h"

namespace corvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using corvane::testing::RTSPRelay;

struct Anchor {
  double fps = 0;
  double freezes_per_minute = 0;
  double longest_gap_ms = 0;
};

// The anchor's frames from `warmup` s after its start for `seconds` s.
Anchor RunAnchor(const std::string& url, int warmup, int seconds) {
  const std::vector<double> times = corvane::testing::AnchorFrameTimes(url, warmup + seconds);
  Anchor a;
  if (times.empty()) return a;
  const double from = times.front() + warmup - 1, to = from + seconds;
  std::size_t frames = 0, freezes = 0;
  double last = -1;
  for (double x : times) {
    if (x < from || x >= to) continue;
    ++frames;
    if (last >= 0) {
      a.longest_gap_ms = std::max(a.longest_gap_ms, (x - last) * 1000);
      if (x - last > 0.5) ++freezes;
    }
    last = x;
  }
  a.fps = static_cast<double>(frames) / seconds;
  a.freezes_per_minute = static_cast<double>(freezes) * 60 / seconds;
  return a;
}

std::uint64_t CountedLost(const media::testing::CaptureHook& hook) {
  std::uint64_t n = 0;
  for (const auto& e : hook.Entries()) {
    if (e.message.ends_with(" RTP packets lost")) n += std::stoull(e.message);
  }
  return n;
}

int Run(int seconds, int gop, bool resends) {
  corvane::testing::ProcessOptions co;
  co.argv = {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtsp_server.py",
             "--report-key-frame-requests"};
  co.env = corvane::testing::GStreamerPeerEnvironment();
  corvane::testing::Process camera(co);
  if (!camera.WaitForOutput("READY ", 30s)) {
    std::fprintf(stderr, "camera: %s\n", camera.Err().c_str());
    return 1;
  }
  int port = 0;
  std::istringstream(camera.Out().substr(camera.Out().find("READY ") + 6)) >> port;
  const auto camera_count = [&](const std::string& tag) {
    const std::string out = camera.Out();
    const auto at = out.rfind(tag);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + tag.size());
  };
  const std::string mount = std::string(gop >= 10 ? "/h264-gop10s" : "/h264-gop1s") + (resends ? "-rtx" : "");

  logging::LoggerOptions lo;
  lo.level = logging::Level::kWarning;
  auto hook = std::make_shared<media::testing::CaptureHook>();
  auto core = std::make_shared<logging::LoggerCore>(lo);
  core->AddHook(hook);
  logging::Logger logger(core);

  auto sweep = std::make_shared<base::ManualTimerService>();
  session::DefaultWebSessionManager registry(logging::StandardLogger(), [&](const logging::Logger& l) {
    session::WebRTCSessionManagerOptions o;
    media::webrtc::PeerConnectionConfig config;
    config.local_addresses = {"127.0.0.1"};
    o.peer_connection_config = config;
    o.sweep_timer = sweep;
    return session::NewWebRTCSessionManager(l, o);
  });

  std::printf("key frame every %d s, %d s per row%s\n", gop >= 10 ? 10 : 1, seconds,
              resends ? ", the camera sends lost packets again on NACK" : "");
  std::printf(
      "| loss | jitter | Chromium fps | freezes/min (mean ms) | longest freeze | browser PLIs | lost / "
      "dropped "
      "| camera PLIs | camera NACKs | anchor fps | anchor freezes/min | anchor longest gap "
      "|\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  struct Row {
    double loss;
    int jitter_ms;
  };
  int n = 0;
  for (const Row row : {Row{0, 0}, Row{0, 50}, Row{0, 200}, Row{0.01, 50}, Row{0.05, 100}, Row{0.10, 200}}) {
    RTSPRelay ours(port), theirs(port);
    auto drops = std::make_shared<std::atomic<std::uint64_t>>(0);
    for (RTSPRelay* r : {&ours, &theirs}) {
      auto loses = RTSPRelay::RandomLoss(row.loss, 1);
      r->SetFilter(
          [loses, drops, counted = r == &ours](RTSPRelay::Channel c, std::span<const std::uint8_t> d) {
            const auto v = loses(c, d);
            if (counted && v == RTSPRelay::Verdict::kDrop) ++*drops;
            return v;
          });
      if (row.jitter_ms > 0) r->SetDelay(RTSPRelay::RandomDelay(std::chrono::milliseconds(row.jitter_ms), 2));
    }
    constexpr int kWarmup = 5;
    Anchor anchor;
    std::thread anchor_thread([&] { anchor = RunAnchor(theirs.URL(mount), kWarmup, seconds); });

    auto client = media::rtsp::NewRTSPClient(logger, ours.URL(mount), "udp", 0ns, 0);
    if (auto st = client->Start(); !st) {
      std::fprintf(stderr, "client: %s\n", st.error().Message().c_str());
      anchor_thread.join();
      return 1;
    }
    auto web = registry.CreateSession("bench-" + std::to_string(n++), "viewer");
    auto relay = std::make_shared<Relay>();
    if (!relay->Start()) {
      std::fprintf(stderr, "browser driver did not start\n");
      anchor_thread.join();
      return 1;
    }
    auto viewer = std::make_shared<Viewer>(web, relay);
    if (auto ok = viewer->Start(client->GetStream()); !ok) {
      std::fprintf(stderr, "viewer: %s\n", ok.error().Message().c_str());
      anchor_thread.join();
      return 1;
    }
    const std::string id = viewer->ID();
    WaitUntil([&] { return relay->FramesDecoded(id) > 0; }, 20s);
    std::this_thread::sleep_for(std::chrono::seconds(kWarmup));
    const auto stat = [&](const char* f) { return relay->Inbound(id, "video", f); };
    const auto frames0 = stat("framesDecoded"), freezes0 = stat("freezeCount"),
               freeze_ms0 = stat("totalFreezesDurationMs"), pli0 = stat("pliCount");
    const auto lost0 = CountedLost(*hook);
    const std::uint64_t dropped0 = *drops;
    const int requests0 = camera_count("PLI "), nacks0 = camera_count("NACK ");
    // The page reports every 0.5 s: the freeze time added in one report bounds the longest freeze
    // ended in it (exact when it is one freeze).
    double longest_freeze_ms = 0;
    auto last = freeze_ms0;
    for (const auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      const auto now = stat("totalFreezesDurationMs");
      longest_freeze_ms = std::max(longest_freeze_ms, static_cast<double>(now - last));
      last = now;
    }
    const double fps = static_cast<double>(stat("framesDecoded") - frames0) / seconds;
    const auto freezes = stat("freezeCount") - freezes0;
    const auto freeze_ms = stat("totalFreezesDurationMs") - freeze_ms0;
    const auto plis = stat("pliCount") - pli0;
    const auto lost = CountedLost(*hook) - lost0;
    const std::uint64_t dropped = *drops - dropped0;
    const int requests = camera_count("PLI ") - requests0, nacks = camera_count("NACK ") - nacks0;
    anchor_thread.join();
    std::printf(
        "| %.0f%% | 0-%d ms | %.1f | %.1f (%lld) | <= %.0f ms | %lld | %llu / %llu | %d | %d | %.1f | %.1f | "
        "%.0f ms "
        "|\n",
        row.loss * 100, row.jitter_ms, fps, static_cast<double>(freezes) * 60 / seconds,
        static_cast<long long>(freezes > 0 ? freeze_ms / freezes : 0), longest_freeze_ms,
        static_cast<long long>(plis), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(dropped), requests, nacks, anchor.fps, anchor.freezes_per_minute,
        anchor.longest_gap_ms);
    std::fflush(stdout);
    (void)registry.CloseSession(web->GetID());
    viewer.reset();
    relay.reset();
    client->Close();
  }
  return 0;
}

}  // namespace
}  // namespace corvane::e2e

int main(int argc, char** argv) {
  int seconds = 60, gop = 1;
  bool resends = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--resends") == 0) resends = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(5, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--gop") == 0) gop = std::atoi(argv[i + 1]);
  }
  if (auto rc = corvane::e2e::RerunInNamespace(corvane::e2e::JoinedArguments(argc, argv), true)) return *rc;
  return corvane::e2e::Run(seconds, gop, resends);
}
