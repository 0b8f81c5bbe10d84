// A stored route's camera to browsers through the media stream service, every part real: routes in
// a SQLite store, GStreamer's RTSP server as the camera, the RTSP source, the source registry, the
// pipeline and a WebRTC destination on the web sessions' WebRTC sessions, headless Chromium as the
// browsers. Each test re-runs itself inside a network namespace of its own that has only loopback.
#include <gtest/gtest.h>

#include <optional>

#include "base/timer.h"
#include "domain/database/corvane/querier.h"
#include "domain/database/recovery.h"
#include "domain/database/repository/route_repository.h"
#include "domain/database/service.h"
#include "domain/media/media_factory.h"
#include "domain/media/rtsp/source_errors.h"
#include "domain/media/source_manager.h"
#include "domain/media/stream/gst_tools.h"
#include "domain/media/stream/key_frame_cache.h"
#include "domain/media/stream_service.h"
#include "domain/media/udp/udp_listener.h"
#include "domain/media/web_session_manager.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/session/webrtc_session_manager.h"
#include "e2e/e2e_test.h"
#include "e2e/stream_device.h"
#include "infrastructure/logging/memory_hook.h"
#include "support/temp_dir.h"

namespace corvane::e2e {
namespace {

base::Context Bg() { return base::Context::Background(); }

bool KeepsPlaying(const Relay& relay, const std::string& id, std::int64_t more,
                  std::chrono::milliseconds limit) {
  const std::int64_t from = relay.FramesDecoded(id);
  return WaitUntil([&] { return relay.FramesDecoded(id) >= from + more; }, limit);
}

TEST(StreamServiceToBrowser, TwoViewersOfOneCameraAndOneLeaves) {
  RUN_IN_NAMESPACE();
  Camera camera;
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  Device device;
  ASSERT_TRUE(device.Open(camera.URL("/h264")));
  auto route = device.routes->GetEnabledRoute(Bg(), "r1");
  ASSERT_TRUE(route) << route.error().Message();

  Browser a, b;
  ASSERT_TRUE(a.Open(device, "browser-a"));
  ASSERT_TRUE(b.Open(device, "browser-b"));

  auto joined_a = device.service->JoinStream(Bg(), *route, a.web);
  ASSERT_TRUE(joined_a) << joined_a.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return a.Frames() > 15; }, 60s))
      << a.relay->Stats(a.viewer->ID()).dump() << " " << a.viewer->SignallingError();

  // The second viewer shares the running source.
  auto joined_b = device.service->JoinStream(Bg(), *route, b.web);
  ASSERT_TRUE(joined_b) << joined_b.error().Message();
  EXPECT_EQ(joined_b->MediaStream, joined_a->MediaStream);
  EXPECT_EQ(device.sources->Count(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return b.Frames() > 15; }, 60s)) << b.relay->Stats(b.viewer->ID()).dump();
  EXPECT_TRUE(KeepsPlaying(*a.relay, a.viewer->ID(), 15, 15s))
      << "the first viewer stopped when the second joined";

  auto status = device.service->GetStreamStatus(joined_a->ID);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pipeline_status, "active");
  EXPECT_EQ(status->source_status, "streaming");

  // The first viewer leaves: its session carries no stream any more, the second keeps playing.
  ASSERT_TRUE(device.service->LeaveStream(joined_a->ID));
  EXPECT_EQ(a.viewer->Session()->GetAttachedStreamsCount(), 0u);
  EXPECT_TRUE(KeepsPlaying(*b.relay, b.viewer->ID(), 30, 15s))
      << "the second viewer stopped when the first left";
  EXPECT_EQ(device.sources->Count(), 1u);

  // The last viewer leaves: the registry stops the camera's source.
  ASSERT_TRUE(device.service->LeaveStream(joined_b->ID));
  EXPECT_EQ(device.sources->Count(), 0u);
  EXPECT_EQ(device.streams->Count(), 0u);
  EXPECT_TRUE(device.service->ListStreams().empty());
  EXPECT_TRUE(device.registry->CloseSession("browser-a"));
  EXPECT_TRUE(device.registry->CloseSession("browser-b"));
}

// A camera that goes away (reboot, cable) and comes back on the same address: the streams on it
// end truthfully (their tracks go, their status reads the failure), and the next join of the
// route plays again, for the viewer who was watching and for one who was not.
TEST(StreamServiceToBrowser, CameraThatDropsAndComesBackPlaysAtTheNextJoin) {
  RUN_IN_NAMESPACE();
  auto camera = std::make_unique<Camera>();
  ASSERT_TRUE(camera->Ready()) << camera->Error();
  const int port = camera->Port();
  Device device;
  ASSERT_TRUE(device.Open(camera->URL("/h264")));
  auto route = device.routes->GetEnabledRoute(Bg(), "r1");
  ASSERT_TRUE(route) << route.error().Message();

  Browser a, b;
  ASSERT_TRUE(a.Open(device, "browser-a"));
  ASSERT_TRUE(b.Open(device, "browser-b"));
  auto first = device.service->JoinStream(Bg(), *route, a.web);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return a.Frames() > 15; }, 60s)) << a.relay->Stats(a.viewer->ID()).dump();
  const auto old_mids = a.relay->VideoMids(a.viewer->ID());

  camera.reset();  // the camera goes away
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto st = device.service->GetStreamStatus(first->ID);
        return st && st->pipeline_status != "active";
      },
      60s));
  auto ended = device.service->GetStreamStatus(first->ID);
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->source_status, "streaming");
  EXPECT_EQ(ended->destination_statuses, (std::map<int, std::string>{{0, "stopped"}}));
  EXPECT_EQ(a.viewer->Session()->GetAttachedStreamsCount(), 0u);  // the tracks were removed
  ASSERT_TRUE(WaitUntil([&] { return device.sources->Count() == 0; }, 30s));

  camera = std::make_unique<Camera>(port);  // back where it was
  ASSERT_TRUE(camera->Ready()) << camera->Error();
  auto again = device.service->JoinStream(Bg(), *route, a.web);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(again->ID, first->ID);
  EXPECT_FALSE(device.service->GetStream(first->ID));
  ASSERT_TRUE(WaitUntil([&] { return a.relay->FramesDecodedExcept(a.viewer->ID(), old_mids) > 15; }, 60s))
      << a.relay->Stats(a.viewer->ID()).dump();
  EXPECT_EQ(device.service->GetStreamStatus(again->ID)->pipeline_status, "active");

  // A viewer who was not watching joins the camera that is back.
  auto other = device.service->JoinStream(Bg(), *route, b.web);
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return b.Frames() > 15; }, 60s)) << b.relay->Stats(b.viewer->ID()).dump();

  ASSERT_TRUE(device.service->LeaveStream(again->ID));
  ASSERT_TRUE(device.service->LeaveStream(other->ID));
  EXPECT_EQ(device.sources->Count(), 0u);
  EXPECT_EQ(device.streams->Count(), 0u);
  EXPECT_TRUE(device.registry->CloseSession("browser-a"));
  EXPECT_TRUE(device.registry->CloseSession("browser-b"));
}

// A camera that stops sending RTP for a while and keeps its session (an encoder restart, a radio
// link fading): the viewer's stream session and track stay, the status reads the stall, a viewer
// who joins meanwhile joins the stalled stream, and once the camera sends again both play without
// joining again.
struct Silence {
  std::chrono::seconds length;
  std::string transport;
};

void PrintTo(const Silence& s, std::ostream* os) { *os << s.length.count() << " s over " << s.transport; }

class CameraSilence : public ::testing::TestWithParam<Silence> {};

TEST_P(CameraSilence, PlaysAgainWithoutARejoin) {
  RUN_IN_NAMESPACE();
  const Silence& silence = GetParam();
  Camera camera(0, false, /*pausable=*/true);
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  Device device;
  ASSERT_TRUE(
      device.OpenSource("rtsp", json{{"url", camera.URL("/h264")}, {"transport", silence.transport}}.dump()));
  auto route = device.routes->GetEnabledRoute(Bg(), "r1");
  ASSERT_TRUE(route) << route.error().Message();
  Browser a, b;
  ASSERT_TRUE(a.Open(device, "browser-a"));
  ASSERT_TRUE(b.Open(device, "browser-b", a.relay));
  auto joined = device.service->JoinStream(Bg(), *route, a.web);
  ASSERT_TRUE(joined) << joined.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return a.Frames() > 15; }, 60s)) << a.relay->Stats(a.viewer->ID()).dump();
  const auto status = [&] { return device.service->GetStreamStatus(joined->ID); };
  EXPECT_FALSE(status()->stalled_since);

  ASSERT_TRUE(camera.Pause());
  const auto paused = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return status()->stalled_since.has_value(); }, 30s));
  auto other = device.service->JoinStream(Bg(), *route, b.web);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->MediaStream, joined->MediaStream);
  // Nothing ends while the camera is silent.
  const auto ended = [&] {
    auto st = status();
    return !st || st->pipeline_status != "active" || st->source_status != "streaming" ||
           a.viewer->Session()->GetAttachedStreamsCount() != 1;
  };
  const auto left = silence.length - (std::chrono::steady_clock::now() - paused);
  EXPECT_FALSE(WaitUntil(ended, std::chrono::duration_cast<std::chrono::milliseconds>(left), 200ms))
      << "the stream ended during the silence: " << status()->pipeline_status;

  ASSERT_TRUE(camera.Resume());
  EXPECT_TRUE(KeepsPlaying(*a.relay, a.viewer->ID(), 30, 60s))
      << "the viewer did not play again: " << a.relay->Stats(a.viewer->ID()).dump();
  EXPECT_TRUE(WaitUntil([&] { return b.Frames() > 15; }, 60s)) << a.relay->Stats(b.viewer->ID()).dump();
  EXPECT_TRUE(WaitUntil([&] { return !status()->stalled_since; }, 30s));
  EXPECT_FALSE(ended());
  ASSERT_TRUE(device.service->LeaveStream(other->ID));
  ASSERT_TRUE(device.service->LeaveStream(joined->ID));
  EXPECT_EQ(device.sources->Count(), 0u);
  EXPECT_TRUE(device.registry->CloseSession("browser-a"));
  EXPECT_TRUE(device.registry->CloseSession("browser-b"));
}

INSTANTIATE_TEST_SUITE_P(StreamServiceToBrowser, CameraSilence,
                         ::testing::Values(Silence{10s, "udp"}, Silence{60s, "tcp"}),
                         [](const ::testing::TestParamInfo<Silence>& info) {
                           return fmt::format("Of{}sOver{}", info.param.length.count(),
                                              info.param.transport == "udp" ? "UDP" : "TCP");
                         });

// A reader of a stream's video beside the browsers: counts the camera's frames and notes when each
// key frame came.
class FrameCounter final : public media::stream::MediaConsumer {
 public:
  explicit FrameCounter(const media::stream::MediaStream& stream)
      : media_(stream.GetDescription()->medias.front()), format_(media_->formats.front()) {}
  std::shared_ptr<media::format::Format> Format() const override { return format_; }
  std::shared_ptr<const media::description::Media> Media() const override { return media_; }
  base::Status Process(const std::shared_ptr<const media::unit::Unit>& unit) override {
    std::lock_guard lock(mu_);
    ++frames_;
    if (media::stream::IsKeyFrame(*unit)) key_frames_.push_back({frames_, std::chrono::steady_clock::now()});
    return base::Ok();
  }
  struct KeyFrame {
    std::int64_t frame;  // counted from 1
    std::chrono::steady_clock::time_point at;
  };
  std::int64_t Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<KeyFrame> KeyFrames() const {
    std::lock_guard lock(mu_);
    return key_frames_;
  }

 private:
  std::shared_ptr<const media::description::Media> media_;
  std::shared_ptr<media::format::Format> format_;
  mutable std::mutex mu_;
  std::int64_t frames_ = 0;
  std::vector<KeyFrame> key_frames_;
};

// The start of the late-viewer cases: a camera on `mount`, two browsers, the first watching the
// route with a frame counter on its stream. End() lets both viewers go.
struct WatchedCamera {
  Camera camera;
  Device device;
  std::optional<repository::EnabledRoute> route;
  Browser a, b;
  std::optional<media::StreamSession> joined_a;
  std::shared_ptr<FrameCounter> counter;

  void Start(const std::string& mount) {
    ASSERT_TRUE(camera.Ready()) << camera.Error();
    ASSERT_TRUE(device.Open(camera.URL(mount)));
    auto found = device.routes->GetEnabledRoute(Bg(), "r1");
    ASSERT_TRUE(found) << found.error().Message();
    route = *found;
    ASSERT_TRUE(a.Open(device, "browser-a"));
    ASSERT_TRUE(b.Open(device, "browser-b", a.relay));
    auto joined = device.service->JoinStream(Bg(), *route, a.web);
    ASSERT_TRUE(joined) << joined.error().Message();
    joined_a = *joined;
    ASSERT_TRUE(WaitUntil([&] { return a.Frames() > 15; }, 60s)) << a.relay->Stats(a.viewer->ID()).dump();
    counter = std::make_shared<FrameCounter>(*joined_a->MediaStream);
    joined_a->MediaStream->AddConsumer(counter);
    joined_a->MediaStream->StartConsumer(Bg(), counter);
  }
  void End(const media::StreamSession& joined_b) {
    joined_a->MediaStream->RemoveConsumer(counter);
    ASSERT_TRUE(device.service->LeaveStream(joined_b.ID));
    ASSERT_TRUE(device.service->LeaveStream(joined_a->ID));
    EXPECT_TRUE(device.registry->CloseSession("browser-a"));
    EXPECT_TRUE(device.registry->CloseSession("browser-b"));
  }
};

// A camera with a key frame every 4 s (120 frames). A viewer that joins between two is shown its
// first picture before the camera sends the next: it starts from the latest key frame.
TEST(StreamServiceToBrowser, ALateViewerSeesAPictureBeforeTheNextKeyFrame) {
  RUN_IN_NAMESPACE();
  WatchedCamera w;
  ASSERT_NO_FATAL_FAILURE(w.Start("/h264-gop4s"));

  // 1.5 s after a key frame: the next one is 2.5 s away, whatever the load, and the group the
  // viewer starts from holds 45 frames. (The counter's own first frame may be one handed to it
  // from before it started.)
  auto live_key = [&] {
    const auto keys = w.counter->KeyFrames();
    return !keys.empty() && keys.back().frame > 1;
  };
  ASSERT_TRUE(WaitUntil(live_key, 30s)) << "no key frame from the camera";
  const auto key = w.counter->KeyFrames().back();
  ASSERT_TRUE(WaitUntil([&] { return w.counter->Frames() >= key.frame + 45; }, 30s));
  const std::int64_t joined_at = w.counter->Frames();
  auto joined_b = w.device.service->JoinStream(Bg(), *w.route, w.b.web);
  ASSERT_TRUE(joined_b) << joined_b.error().Message();

  ASSERT_TRUE(WaitUntil(
      [&] { return w.counter->KeyFrames().size() >= 2 && w.counter->KeyFrames().back().frame > key.frame; },
      60s));
  const auto next = w.counter->KeyFrames().back();
  EXPECT_GE(next.frame - key.frame, 100) << "the camera's key frames came closer than 4 s apart";
  ASSERT_TRUE(WaitUntil([&] { return w.b.relay->FirstFrame(w.b.viewer->ID()).has_value(); }, 30s))
      << w.b.relay->Stats(w.b.viewer->ID()).dump();
  const auto first = *w.b.relay->FirstFrame(w.b.viewer->ID());
  EXPECT_LT(first, next.at) << "the late viewer waited for the next key frame (joined at frame " << joined_at
                            << ", key frames at " << key.frame << " and " << next.frame << ")";
  EXPECT_TRUE(KeepsPlaying(*w.b.relay, w.b.viewer->ID(), 30, 15s))
      << "the late viewer stopped after its first picture";

  w.End(*joined_b);
}

// A camera that sends a key frame only every 2 minutes (3600 frames). A viewer that joins when
// the stream holds no key frame for it (the last one is older than the key-frame cache keeps)
// asks for one; the request reaches the camera, whose next key frame comes long before its own
// time, and the viewer plays.
TEST(StreamServiceToBrowser, AViewerWithoutAKeyFrameGetsOneFromTheCamera) {
  RUN_IN_NAMESPACE();
  WatchedCamera w;
  ASSERT_NO_FATAL_FAILURE(w.Start("/h264-gop120s"));

  // 10 s of pictures after the counter's first: the group of the camera's first key frame has
  // outgrown the cache's 8 s, so the second viewer is handed nothing to start from.
  ASSERT_TRUE(WaitUntil([&] { return w.counter->Frames() >= 300; }, 60s));
  const auto keys_before = w.counter->KeyFrames().size();
  auto joined_b = w.device.service->JoinStream(Bg(), *w.route, w.b.web);
  ASSERT_TRUE(joined_b) << joined_b.error().Message();

  ASSERT_TRUE(WaitUntil([&] { return w.b.relay->FirstFrame(w.b.viewer->ID()).has_value(); }, 60s))
      << w.b.relay->Stats(w.b.viewer->ID()).dump();
  ASSERT_GT(w.counter->KeyFrames().size(), keys_before) << "the viewer played without a new key frame";
  EXPECT_LT(w.counter->KeyFrames().back().frame, 1800) << "the camera's key frame came at its own time";
  EXPECT_TRUE(KeepsPlaying(*w.b.relay, w.b.viewer->ID(), 30, 15s))
      << "the viewer stopped after its first picture";

  w.End(*joined_b);
}

// An intra-refresh camera sends its only key frame at PLAY, which the first viewer's join starts.
// Whether the join comes before the browser's first answer (the track is set up as the answer is
// applied) or just after it (while the handshake runs), the viewer is handed that key frame before
// its connection is verified, and plays.
TEST(StreamServiceToBrowser, TheFirstViewerOfAnIntraRefreshCameraPlaysWhateverTheOrderOfJoinAndAnswer) {
  RUN_IN_NAMESPACE();
  Camera camera;
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  Device device;
  ASSERT_TRUE(device.Open(camera.URL("/h264-intra-refresh")));
  auto route = device.routes->GetEnabledRoute(Bg(), "r1");
  ASSERT_TRUE(route) << route.error().Message();
  auto relay = std::make_shared<Relay>();
  ASSERT_TRUE(relay->Start());
  for (const bool join_first : {true, false}) {
    SCOPED_TRACE(join_first ? "join before the answer" : "join after the answer");
    const std::string id = join_first ? "browser-before" : "browser-after";
    auto web = device.registry->CreateSession(id, "viewer");
    auto viewer = std::make_shared<Viewer>(web, relay);
    if (join_first) viewer->HoldAnswers();
    ASSERT_TRUE(viewer->Start(nullptr));
    auto pc = viewer->Session()->PeerConnection();
    std::optional<media::StreamSession> joined;
    if (join_first) {
      ASSERT_TRUE(WaitUntil([&] { return viewer->AnswerWaiting(); }, 60s)) << viewer->SignallingError();
      auto j = device.service->JoinStream(Bg(), *route, web);
      ASSERT_TRUE(j) << j.error().Message();
      joined = *j;
      viewer->ReleaseAnswer();
    } else {
      ASSERT_TRUE(WaitUntil([&] { return pc->RemoteDescription().has_value(); }, 60s))
          << viewer->SignallingError();
      auto j = device.service->JoinStream(Bg(), *route, web);
      ASSERT_TRUE(j) << j.error().Message();
      joined = *j;
    }
    EXPECT_TRUE(WaitUntil([&] { return relay->FramesDecoded(viewer->ID()) > 30; }, 60s))
        << relay->Stats(viewer->ID()).dump() << " " << viewer->SignallingError();
    ASSERT_TRUE(device.service->LeaveStream(joined->ID));
    ASSERT_TRUE(WaitUntil([&] { return device.sources->Count() == 0; }, 30s));
    EXPECT_TRUE(device.registry->CloseSession(id));
  }
}

// The warnings "Track cannot be sent to the browser" about one camera, by the URL they name.
std::vector<logging::MemoryLogEntry> Unsent(const logging::MemoryHook& log, const std::string& camera) {
  std::vector<logging::MemoryLogEntry> out;
  for (const auto& e : log.GetEntries(0)) {
    if (e.Message != "Track cannot be sent to the browser") continue;
    auto it = e.Fields->find("camera");
    // The session's base URL: the camera's, perhaps with a "/" after it.
    if (it != e.Fields->end() && (it->second.Text() == camera || it->second.Text() == camera + "/"))
      out.push_back(e);
  }
  return out;
}

std::string Field(const logging::MemoryLogEntry& e, const char* key) {
  auto it = e.Fields->find(key);
  return it == e.Fields->end() ? std::string() : it->second.Text();
}

// Cameras whose codecs headless Chromium takes only in part (it receives H.264 Constrained
// Baseline, Baseline and Main, neither High nor H.265), one viewer each: whether it decodes video,
// the one warning for what it cannot get (codec, the camera without user information, why), and
// the stream's status: "failed" when nothing reaches the browser, "active" while something does.
TEST(StreamServiceToBrowser, WhatTheBrowserCannotTakeIsToldOnceAndTheStatusSaysSo) {
  RUN_IN_NAMESPACE();
  // This process runs this test alone: the program-wide logger may keep the hook.
  auto log = std::make_shared<logging::MemoryHook>(100000);
  logging::StandardCore()->AddHook(log);
  Camera camera;
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  auto relay = std::make_shared<Relay>();
  ASSERT_TRUE(relay->Start()) << "browser driver did not start";
  struct Case {
    std::string path;
    bool frames;         // the browser decodes the video
    bool audio;          // the browser receives the camera's PCMU
    std::string codec;   // of the warning
    std::string reason;  // the warning's reason ends so
    std::string status;
  };
  const std::vector<Case> cases = {
      {"/h265", false, false, "video/H265", "the agent does not negotiate this codec with browsers",
       "failed"},
      {"/h264-high-alone", false, false, "video/H264",
       "(profile-level-id=640014): media line refused (port 0)", "failed"},
      {"/h264-high", false, true, "video/H264", "(profile-level-id=640014): media line refused (port 0)",
       "active"},
      {"/h264-aac", true, false, "MPEG-4 Audio", "no WebRTC track for this codec", "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string logged = camera.URL(c.path);
    Device device;
    ASSERT_TRUE(device.Open(fmt::format("rtsp://viewer:hunter2@127.0.0.1:{}{}", camera.Port(), c.path)));
    auto route = device.routes->GetEnabledRoute(Bg(), "r1");
    ASSERT_TRUE(route) << route.error().Message();
    Browser b;
    ASSERT_TRUE(b.Open(device, "browser" + c.path, relay));
    auto joined = device.service->JoinStream(Bg(), *route, b.web);
    ASSERT_TRUE(joined) << joined.error().Message();
    const auto status = [&] { return device.service->GetStreamStatus(joined->ID)->pipeline_status; };

    ASSERT_TRUE(WaitUntil([&] { return !Unsent(*log, logged).empty(); }, 60s))
        << relay->Stats(b.viewer->ID()).dump() << " " << b.viewer->SignallingError();
    ASSERT_TRUE(WaitUntil([&] { return status() == c.status; }, 30s)) << status();
    if (c.frames) {
      EXPECT_TRUE(WaitUntil([&] { return b.Frames() > 15; }, 60s)) << relay->Stats(b.viewer->ID()).dump();
    }
    if (c.audio) {
      EXPECT_TRUE(
          WaitUntil([&] { return relay->Inbound(b.viewer->ID(), "audio", "packetsReceived") > 20; }, 60s))
          << relay->Stats(b.viewer->ID()).dump();
    }
    // The browser has answered: what it refused stays refused, and nothing more is said of it.
    if (!c.frames) {
      EXPECT_EQ(b.Frames(), 0) << relay->Stats(b.viewer->ID()).dump();
    }
    EXPECT_EQ(status(), c.status);
    const auto warned = Unsent(*log, logged);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].Level, "warning");
    EXPECT_EQ(Field(warned[0], "codec"), c.codec);
    EXPECT_TRUE(Field(warned[0], "reason").ends_with(c.reason)) << Field(warned[0], "reason");
    for (const auto& e : log->GetEntries(0)) {
      for (const auto& [k, v] : *e.Fields)
        EXPECT_EQ(v.Text().find("hunter2"), std::string::npos) << e.Message;
    }
    ASSERT_TRUE(device.service->LeaveStream(joined->ID));
    EXPECT_TRUE(device.registry->CloseSession("browser" + c.path));
  }
}

// Raw H.264 (Annex-B, no RTP) over UDP from gst-launch through a stored UDP route to headless
// Chromium: the device offers the track on the renegotiation and the browser decodes it. When the
// sender pauses long enough for the source to give up on its socket and bind again, the viewer
// keeps its stream and plays on once the sender is back.
TEST(StreamServiceToBrowser, RawH264OverUDPPlaysAndAViewerOutlastsARebind) {
  RUN_IN_NAMESPACE();
  const std::string gst = media::testing::FindProgram("gst-launch-1.0");
  if (gst.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
  auto probe = media::UdpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  const int port = (*probe)->LocalPort();
  probe->reset();
  auto log = std::make_shared<logging::MemoryHook>(100000);
  logging::StandardCore()->AddHook(log);
  Device device;
  ASSERT_TRUE(device.OpenSource("udp", json{{"host", "127.0.0.1"},
                                            {"port", port},
                                            {"video_codec", "h264"},
                                            {"max_packet_size", 65536},
                                            {"buffer_size", 1 << 20},
                                            {"read_timeout", 500},
                                            {"retry_on_error", true},
                                            {"retry_interval", 1000}}
                                           .dump()));
  auto route = device.routes->GetEnabledRoute(Bg(), "r1");
  ASSERT_TRUE(route) << route.error().Message();
  const auto sender = [&] {
    corvane::testing::ProcessOptions o;
    o.argv = {gst,
              "-q",
              "videotestsrc",
              "is-live=true",
              "!",
              "video/x-raw,format=I420,width=320,height=240,framerate=30/1",
              "!",
              "x264enc",
              "tune=zerolatency",
              "speed-preset=ultrafast",
              "key-int-max=30",
              "!",
              "video/x-h264,stream-format=byte-stream",
              "!",
              "udpsink",
              "host=127.0.0.1",
              "port=" + std::to_string(port)};
    o.env = corvane::testing::GStreamerPeerEnvironment();
    return std::make_unique<corvane::testing::Process>(o);
  };
  auto camera = sender();
  Browser b;
  ASSERT_TRUE(b.Open(device, "browser-udp"));
  auto joined = device.service->JoinStream(Bg(), *route, b.web);
  ASSERT_TRUE(joined) << joined.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return b.Frames() > 15; }, 60s))
      << b.relay->Stats(b.viewer->ID()).dump() << " " << b.viewer->SignallingError()
      << " offers: " << b.viewer->Offers();
  EXPECT_EQ(device.service->GetStreamStatus(joined->ID)->pipeline_status, "active");

  // The sender pauses: the source gives its socket up and binds again, with the same stream.
  const auto rebinds = [&] {
    std::size_t n = 0;
    for (const auto& e : log->GetEntries(0)) n += e.Message == "Packet processing error, will retry" ? 1 : 0;
    return n;
  };
  camera.reset();
  ASSERT_TRUE(WaitUntil([&] { return rebinds() > 0; }, 30s));
  camera = sender();
  EXPECT_TRUE(KeepsPlaying(*b.relay, b.viewer->ID(), 30, 60s))
      << "the viewer stopped after the rebind: " << b.relay->Stats(b.viewer->ID()).dump();
  auto st = device.service->GetStreamStatus(joined->ID);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pipeline_status, "active");
  EXPECT_EQ(b.viewer->Session()->GetAttachedStreamsCount(), 1u);
  ASSERT_TRUE(device.service->LeaveStream(joined->ID));
  EXPECT_TRUE(device.registry->CloseSession("browser-udp"));
}

TEST(StreamServiceToBrowser, CamerasThatFailGiveTheirErrors) {
  RUN_IN_NAMESPACE();
  Camera camera;
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  struct Case {
    std::string url;
    const base::Error* sentinel;
  };
  const std::vector<Case> cases = {
      {camera.URL("/missing"), &media::ErrSourceNotFound()},
      {"rtsp://admin:hunter2@127.0.0.1:1/h264", &media::ErrSourceConnection()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Device device;
    ASSERT_TRUE(device.Open(c.url));
    auto route = device.routes->GetEnabledRoute(Bg(), "r1");
    ASSERT_TRUE(route);
    auto web = device.registry->CreateSession("browser-a", "viewer");
    auto joined = device.service->JoinStream(Bg(), *route, web);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().Message().rfind("media stream not available: rtsp source ", 0), 0u)
        << joined.error().Message();
    EXPECT_TRUE(joined.error().Is(*c.sentinel)) << joined.error().Message();
    EXPECT_EQ(joined.error().Message().find("hunter2"), std::string::npos);
    EXPECT_EQ(device.sources->Count(), 0u);
    EXPECT_EQ(device.streams->Count(), 0u);
    EXPECT_TRUE(device.registry->CloseSession("browser-a"));
  }
}

}  // namespace
}  // namespace corvane::e2e
