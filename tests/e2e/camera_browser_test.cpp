// From a camera to browsers, every part real: GStreamer's RTSP server -> our RTSP client -> media
// stream -> WebRTC consumers and tracks of a web session's WebRTC session -> headless Chromium.
// Each test re-runs itself inside a network namespace of its own that has only loopback.
#include <gtest/gtest.h>

#include "base/timer.h"
#include "domain/media/format/format.h"
#include "domain/media/rtsp/rtsp_client.h"
#include "domain/media/stream/gst_tools.h"
#include "domain/media/udp/udp_source.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/session/webrtc_session_manager.h"
#include "e2e/e2e_test.h"
#include "infrastructure/logging/memory_hook.h"

namespace corvane::e2e {
namespace {

using media::webrtc::PeerConnectionState;

// The web sessions of the test: real peer connections on loopback, sweeps ticked by the test.
struct Device {
  std::shared_ptr<base::ManualTimerService> sweep = std::make_shared<base::ManualTimerService>();
  session::DefaultWebSessionManager registry{logging::StandardLogger(),
                                             [this](const logging::Logger& logger) {
                                               session::WebRTCSessionManagerOptions o;
                                               media::webrtc::PeerConnectionConfig config;
                                               config.local_addresses = {"127.0.0.1"};
                                               o.peer_connection_config = config;
                                               o.sweep_timer = sweep;
                                               return session::NewWebRTCSessionManager(logger, o);
                                             }};
};

// Frames decoded by the viewer's page keep growing: at least `more` within `limit`.
bool KeepsPlaying(const Relay& relay, const std::string& id, std::int64_t more,
                  std::chrono::milliseconds limit) {
  const std::int64_t from = relay.FramesDecoded(id);
  return WaitUntil([&] { return relay.FramesDecoded(id) >= from + more; }, limit);
}

TEST(CameraToBrowser, TwoBrowsersWatchOneCameraAndALeaverIsSweptAway) {
  RUN_IN_NAMESPACE();
  Camera camera;
  ASSERT_TRUE(camera.Ready()) << camera.Error();

  auto client = media::rtsp::NewRTSPClient(logging::StandardLogger(), camera.URL("/h264"), "tcp", 0ns, 0);
  ASSERT_TRUE(client->Start());
  auto stream = client->GetStream();
  ASSERT_NE(stream, nullptr);
  // The camera's video is H.264 Constrained Baseline (profile 66 with constraint_set1), with audio.
  bool audio = false;
  std::vector<std::uint8_t> sps;
  for (const auto& m : stream->GetDescription()->medias) {
    for (const auto& f : m->formats) {
      if (auto h264 = std::dynamic_pointer_cast<media::format::H264>(f)) {
        const auto params = h264->SafeParams();
        sps.assign(params.sps.data(), params.sps.data() + params.sps.size());
      }
      if (m->type == "audio") audio = true;
    }
  }
  ASSERT_GE(sps.size(), 3u);
  EXPECT_EQ(sps[1], 66);
  EXPECT_NE(sps[2] & 0x40, 0);
  EXPECT_TRUE(audio);

  Device device;
  auto web_a = device.registry.CreateSession("browser-a", "viewer");
  auto web_b = device.registry.CreateSession("browser-b", "viewer");
  EXPECT_EQ(device.sweep->Registrations(), 2u);

  // The first browser: frames decoded, and the camera's audio received.
  auto relay_a = std::make_shared<Relay>();
  ASSERT_TRUE(relay_a->Start()) << "browser driver did not start";
  auto viewer_a = std::make_shared<Viewer>(web_a, relay_a);
  ASSERT_TRUE(viewer_a->Start(stream));
  const std::string id_a = viewer_a->ID();
  ASSERT_TRUE(WaitUntil([&] { return relay_a->FramesDecoded(id_a) > 15; }, 20s))
      << relay_a->Stats(id_a).dump() << " " << viewer_a->SignallingError();
  EXPECT_TRUE(WaitUntil([&] { return relay_a->Inbound(id_a, "audio", "packetsReceived") > 20; }, 10s))
      << relay_a->Stats(id_a).dump();
  EXPECT_TRUE(viewer_a->Session()->IsMediaStarted());
  EXPECT_EQ(viewer_a->Session()->GetAttachedStreamsCount(), 1u);

  // A second browser joins the same stream.
  auto relay_b = std::make_shared<Relay>();
  ASSERT_TRUE(relay_b->Start()) << "browser driver did not start";
  auto viewer_b = std::make_shared<Viewer>(web_b, relay_b);
  ASSERT_TRUE(viewer_b->Start(stream));
  const std::string id_b = viewer_b->ID();
  ASSERT_TRUE(WaitUntil([&] { return relay_b->FramesDecoded(id_b) > 15; }, 20s))
      << relay_b->Stats(id_b).dump() << " " << viewer_b->SignallingError();
  EXPECT_TRUE(KeepsPlaying(*relay_a, id_a, 15, 10s)) << "the first browser stopped when the second joined";

  // The first browser's tab closes. The second keeps playing; the device's peer connection of
  // the first fails, and the next sweep removes that session and only that one.
  auto pc_a = viewer_a->Session()->PeerConnection();
  const auto tab_closed = std::chrono::steady_clock::now();
  relay_a.reset();
  EXPECT_TRUE(KeepsPlaying(*relay_b, id_b, 30, 10s)) << "the second browser stopped when the first left";
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto s = pc_a->GetConnectionState();
        return s == PeerConnectionState::kFailed || s == PeerConnectionState::kClosed;
      },
      90s, 200ms))
      << "state of the left browser's connection: " << media::webrtc::ToString(pc_a->GetConnectionState());
  std::fprintf(stderr, "the left browser's connection ended %.1f s after its tab closed\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - tab_closed).count());
  EXPECT_EQ(web_a->ListWebRTCSessions()->size(), 1u);
  device.sweep->Tick();
  EXPECT_TRUE(web_a->ListWebRTCSessions()->empty());
  ASSERT_EQ(web_b->ListWebRTCSessions()->size(), 1u);
  EXPECT_FALSE(web_a->GetWebRTCSession(id_a));
  EXPECT_TRUE(WaitUntil([&] { return pc_a->GetConnectionState() == PeerConnectionState::kClosed; }, 10s));
  EXPECT_TRUE(KeepsPlaying(*relay_b, id_b, 30, 10s)) << "the sweep disturbed the second browser";

  // The second web session closes with its WebRTC session and its sweep.
  auto pc_b = viewer_b->Session()->PeerConnection();
  EXPECT_TRUE(device.registry.CloseSession("browser-b"));
  EXPECT_EQ(pc_b->GetConnectionState(), PeerConnectionState::kClosed);
  EXPECT_EQ(device.sweep->Registrations(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return relay_b->Stats(id_b).value("state", "") != "connected"; }, 20s))
      << relay_b->Stats(id_b).dump();

  viewer_a.reset();
  viewer_b.reset();
  client->Close();
}

// Raw H.264 (Annex-B over UDP, from gst-launch) into the UDP source. Attached to a browser's
// WebRTC session that has already had a track refused (an H.264 High camera attached before the
// first negotiation, as viewers of RTSP cameras are above), it cannot be offered (the stack would
// abort on that offer): it is told, and the session sends nothing of it. On a new WebRTC session
// the track goes out on the renegotiation and the browser decodes it.
TEST(CameraToBrowser, RawH264OverUDPPlaysOnAConnectionWithoutARefusal) {
  RUN_IN_NAMESPACE();
  const std::string gst = media::testing::FindProgram("gst-launch-1.0");
  if (gst.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
  // This process runs this test alone: the program-wide logger may keep the hook.
  auto log = std::make_shared<logging::MemoryHook>(100000);
  logging::StandardCore()->AddHook(log);
  Camera camera;
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  auto high =
      media::rtsp::NewRTSPClient(logging::StandardLogger(), camera.URL("/h264-high-alone"), "tcp", 0ns, 0);
  ASSERT_TRUE(high->Start());
  media::UDPSourceConfig c;
  c.Host = "127.0.0.1";
  c.VideoCodec = "h264";
  c.MaxPacketSize = 65536;
  c.BufferSize = 1 << 20;
  c.ReadTimeout = 5000;
  auto udp = media::NewUDPSource(logging::StandardLogger(), c);
  ASSERT_TRUE(udp->Start());
  std::shared_ptr<media::stream::MediaStream> stream;
  ASSERT_TRUE(WaitUntil([&] { return (stream = udp->GetMediaStream()) != nullptr; }, 10s));
  corvane::testing::ProcessOptions o;
  o.argv = {"/bin/sh", "-c",
            "exec " + gst +
                " -q videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 "
                "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 "
                "! video/x-h264,stream-format=byte-stream ! udpsink host=127.0.0.1 port=" +
                std::to_string(udp->BoundPort())};
  o.env = corvane::testing::GStreamerPeerEnvironment();
  corvane::testing::Process sender(o);

  Device device;
  auto web = device.registry.CreateSession("browser-udp", "viewer");
  auto relay = std::make_shared<Relay>();
  ASSERT_TRUE(relay->Start()) << "browser driver did not start";
  auto viewer = std::make_shared<Viewer>(web, relay);
  ASSERT_TRUE(viewer->Start(high->GetStream()));
  const std::string id = viewer->ID();
  ASSERT_TRUE(WaitUntil([&] { return viewer->Session()->SendsNothingOf(high->GetStream()); }, 30s))
      << "the High-profile track was not refused: " << relay->Stats(id).dump();
  const int offers = viewer->Offers();

  ASSERT_TRUE(viewer->Session()->AttachMediaStream(stream));
  ASSERT_TRUE(viewer->Session()->StartMediaStream(base::Context::Background()));
  EXPECT_TRUE(viewer->Session()->SendsNothingOf(stream));
  std::size_t told = 0;
  for (const auto& e : log->GetEntries(0)) {
    if (e.Message != "Track cannot be sent to the browser") continue;
    auto reason = e.Fields->find("reason");
    if (reason != e.Fields->end() &&
        reason->second.Text().find("the viewer must connect again") != std::string::npos)
      ++told;
  }
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(viewer->Offers(), offers);

  // The viewer connects again: a new WebRTC session of the same web session.
  auto again = std::make_shared<Viewer>(web, relay);
  ASSERT_TRUE(again->Start(stream));
  ASSERT_TRUE(WaitUntil([&] { return relay->FramesDecoded(again->ID()) > 15; }, 30s))
      << relay->Stats(again->ID()).dump() << " " << again->SignallingError()
      << " offers: " << again->Offers();
  EXPECT_GE(again->Offers(), 2);  // the data channel's, then the track's
  EXPECT_FALSE(again->Session()->SendsNothingOf(stream));
  EXPECT_EQ(relay->FramesDecoded(id), 0);
  EXPECT_TRUE(device.registry.CloseSession("browser-udp"));
  viewer.reset();
  again.reset();
  relay.reset();
  EXPECT_TRUE(udp->Stop());
  high->Close();
}

// A camera's audio decides nothing about its video: G.722 audio plays along, G.726 audio (which
// the agent cannot process) is left out and the video still plays.
TEST(CameraToBrowser, VideoPlaysWhateverAudioTheCameraSends) {
  RUN_IN_NAMESPACE();
  Camera camera;
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  Device device;
  struct Case {
    std::string path;
    bool audio;
  } cases[] = {{"/h264-g722", true}, {"/h264-g726", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = media::rtsp::NewRTSPClient(logging::StandardLogger(), camera.URL(c.path), "tcp", 0ns, 0);
    ASSERT_TRUE(client->Start());
    auto web = device.registry.CreateSession("browser" + c.path, "viewer");
    auto relay = std::make_shared<Relay>();
    ASSERT_TRUE(relay->Start()) << "browser driver did not start";
    auto viewer = std::make_shared<Viewer>(web, relay);
    ASSERT_TRUE(viewer->Start(client->GetStream()));
    const std::string id = viewer->ID();
    ASSERT_TRUE(WaitUntil([&] { return relay->FramesDecoded(id) > 15; }, 20s))
        << relay->Stats(id).dump() << " " << viewer->SignallingError();
    if (c.audio) {
      EXPECT_TRUE(WaitUntil([&] { return relay->Inbound(id, "audio", "packetsReceived") > 20; }, 10s))
          << relay->Stats(id).dump();
    } else {
      EXPECT_EQ(relay->Inbound(id, "audio", "packetsReceived"), 0) << relay->Stats(id).dump();
    }
    EXPECT_TRUE(device.registry.CloseSession("browser" + c.path));
    viewer.reset();
    relay.reset();
    client->Close();
  }
}

// A browser that refuses the camera's video (H.264 High) answers with that media line rejected:
// the device does not offer it again and again, and the camera's audio plays.
TEST(CameraToBrowser, RefusedVideoIsNotRenegotiatedAndAudioPlays) {
  RUN_IN_NAMESPACE();
  // This process runs this test alone: the program-wide logger may keep the hook.
  auto log = std::make_shared<logging::MemoryHook>();
  logging::StandardCore()->AddHook(log);
  Camera camera;
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  auto client =
      media::rtsp::NewRTSPClient(logging::StandardLogger(), camera.URL("/h264-high"), "tcp", 0ns, 0);
  ASSERT_TRUE(client->Start());
  Device device;
  auto web = device.registry.CreateSession("browser-high", "viewer");
  auto relay = std::make_shared<Relay>();
  ASSERT_TRUE(relay->Start()) << "browser driver did not start";
  auto viewer = std::make_shared<Viewer>(web, relay);
  ASSERT_TRUE(viewer->Start(client->GetStream()));
  const std::string id = viewer->ID();
  ASSERT_TRUE(WaitUntil([&] { return relay->Inbound(id, "audio", "packetsReceived") > 20; }, 20s))
      << relay->Stats(id).dump() << " " << viewer->SignallingError();
  // About five more seconds of audio (the camera sends 1024-sample PCMU packets, near 8 a second)
  // with no further offer after the first two (the data channel's, then the tracks').
  const std::int64_t from = relay->Inbound(id, "audio", "packetsReceived");
  EXPECT_TRUE(WaitUntil([&] { return relay->Inbound(id, "audio", "packetsReceived") > from + 40; }, 30s))
      << relay->Stats(id).dump();
  EXPECT_LE(viewer->Offers(), 3) << "offers: " << viewer->Offers();
  EXPECT_EQ(relay->FramesDecoded(id), 0) << relay->Stats(id).dump();
  EXPECT_TRUE(viewer->SignallingError().empty()) << viewer->SignallingError();
  // The refusal is told once, with the codec and the profile offered.
  std::vector<logging::MemoryLogEntry> refusals;
  for (const auto& e : log->GetEntries(0)) {
    if (e.Message.find("refused the track") != std::string::npos) refusals.push_back(e);
  }
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].Level, "warning");
  auto field = [&](const char* key) {
    auto it = refusals[0].Fields->find(key);
    return it == refusals[0].Fields->end() ? std::string() : it->second.Text();
  };
  EXPECT_EQ(field("codec"), "video/H264");
  EXPECT_EQ(field("profile"), "640014");
  EXPECT_TRUE(device.registry.CloseSession("browser-high"));
  viewer.reset();
  relay.reset();
  client->Close();
}

}  // namespace
}  // namespace corvane::e2e
