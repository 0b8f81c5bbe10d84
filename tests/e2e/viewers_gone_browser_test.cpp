// Viewers that go without leaving, every part real: a stored route, GStreamer's RTSP server as a
// camera that counts the RTSP sessions it holds, the media stream service wired to the web sessions
// as the media provider wires it, headless Chromium as the browsers. Each test re-runs itself
// inside a network namespace of its own that has only loopback.
#include <gtest/gtest.h>

#include "domain/media/stream_service.h"
#include "domain/session/webrtc_session_manager.h"
#include "e2e/e2e_test.h"
#include "e2e/stream_device.h"

namespace corvane::e2e {
namespace {

using media::webrtc::PeerConnectionState;

// Two browsers watch one camera. The first one's browser vanishes: once its connection has failed
// the sweep removes its WebRTC session, and its stream goes with it while the second keeps
// watching. The second closes its WebRTC session: the camera's last RTSP session ends.
TEST(ViewersGone, AVanishedBrowserAndAClosedSessionLeaveTheCameraAlone) {
  RUN_IN_NAMESPACE();
  Camera camera(0, true);
  ASSERT_TRUE(camera.Ready()) << camera.Error();
  ASSERT_TRUE(WaitUntil([&] { return camera.Sessions() == 0; }, 30s));
  Device device;
  ASSERT_TRUE(device.Open(camera.URL("/h264")));
  auto route = device.routes->GetEnabledRoute(base::Context::Background(), "r1");
  ASSERT_TRUE(route) << route.error().Message();

  Browser a, b;
  ASSERT_TRUE(a.Open(device, "browser-a"));
  ASSERT_TRUE(b.Open(device, "browser-b"));
  auto joined_a = device.service->JoinStream(base::Context::Background(), *route, a.web);
  ASSERT_TRUE(joined_a) << joined_a.error().Message();
  auto joined_b = device.service->JoinStream(base::Context::Background(), *route, b.web);
  ASSERT_TRUE(joined_b) << joined_b.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return a.Frames() > 15 && b.Frames() > 15; }, 60s))
      << a.relay->Stats(a.viewer->ID()).dump() << " " << b.relay->Stats(b.viewer->ID()).dump();
  EXPECT_TRUE(WaitUntil([&] { return camera.Sessions() == 1; }, 30s)) << camera.Sessions();

  // The first browser vanishes (its Chromium ends without a word).
  auto pc_a = a.viewer->Session()->PeerConnection();
  a.relay.reset();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto s = pc_a->GetConnectionState();
        return s == PeerConnectionState::kFailed || s == PeerConnectionState::kClosed;
      },
      90s, 200ms))
      << media::webrtc::ToString(pc_a->GetConnectionState());
  device.sweep->Tick();
  ASSERT_TRUE(WaitUntil([&] { return !device.service->GetStream(joined_a->ID); }, 30s));
  EXPECT_TRUE(device.service->GetStream(joined_b->ID));
  EXPECT_EQ(device.sources->Count(), 1u);
  const std::int64_t from = b.Frames();
  EXPECT_TRUE(WaitUntil([&] { return b.Frames() >= from + 30; }, 15s)) << "the second viewer stopped";
  EXPECT_EQ(camera.Sessions(), 1);

  // The second closes its WebRTC session: nobody watches, the camera is let go.
  ASSERT_TRUE(b.web->CloseWebRTCSession(b.viewer->ID()));
  EXPECT_TRUE(device.service->ListStreams().empty());
  EXPECT_EQ(device.sources->Count(), 0u);
  EXPECT_EQ(device.streams->Count(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return camera.Sessions() == 0; }, 60s)) << camera.Sessions();
}

}  // namespace
}  // namespace corvane::e2e
