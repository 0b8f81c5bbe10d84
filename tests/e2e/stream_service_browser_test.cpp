// A stored route's camera to browsers through the media stream service, every part real: routes in
// a SQLite store, GStreamer's RTSP server as the camera, the RTSP source, the source registry, the
// pipeline and a WebRTC destination on the web sessions' WebRTC sessions, headless Chromium as the
// browsers. Each test re-runs itself inside a network namespace of its own that has only loopback.
#include <gtest/gtest.h>

#include "base/timer.h"
#include "domain/database/corvane/querier.h"
#include "domain/database/recovery.h"
#include "domain/database/repository/route_repository.h"
#include "domain/database/service.h"
#include "domain/media/media_factory.h"
#include "domain/media/source_errors.h"
#include "domain/media/source_manager.h"
#include "domain/media/stream_service.h"
#include "domain/media/web_session_manager.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/session/webrtc_session_manager.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"

namespace corvane::e2e {
namespace {

std::string CurrentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

#define RUN_IN_NAMESPACE()                                                                    \
  do {                                                                                        \
    if (!InNamespace()) {                                                                     \
      if (!NamespacesPermitted()) GTEST_SKIP() << "cannot create a network namespace (root)"; \
      ASSERT_TRUE(media::webrtc::testing::InstallBrowserDriver()) << "npm install failed";    \
      std::string output;                                                                     \
      EXPECT_EQ(RunInNamespace("--gtest_filter=" + CurrentTestName(), &output), 0) << output; \
      return;                                                                                 \
    }                                                                                         \
  } while (0)

base::Context Bg() { return base::Context::Background(); }

// The device's side: the store with one route, the web sessions, the stream registry and the
// media stream service as the media provider builds them.
struct Device {
  corvane::testing::TempDir dir;
  std::shared_ptr<database::Pool> pool;
  std::shared_ptr<corvanedb::Querier> queries;
  std::shared_ptr<repository::RouteRepository> routes;
  std::shared_ptr<base::ManualTimerService> sweep = std::make_shared<base::ManualTimerService>();
  std::shared_ptr<session::DefaultWebSessionManager> registry = std::make_shared<session::DefaultWebSessionManager>(
      logging::StandardLogger(), [this](const logging::Logger& logger) {
        session::WebRTCSessionManagerOptions o;
        media::webrtc::PeerConnectionConfig config;
        config.local_addresses = {"127.0.0.1"};
        o.peer_connection_config = config;
        o.sweep_timer = sweep;
        return session::NewWebRTCSessionManager(logger, o);
      });
  std::shared_ptr<media::stream::StreamManager> streams = media::stream::NewStreamManager(logging::StandardLogger());
  std::shared_ptr<media::SourceManager> sources = media::NewSourceManager(logging::StandardLogger());
  std::shared_ptr<media::MediaStreamService> service;

  base::Status Open(const std::string& camera_url) {
    auto p = database::OpenPool(dir.File("corvane.db"));
    if (!p) return base::Fail(p.error());
    pool = *p;
    if (auto st = database::MigrateWithRecovery(Bg(), *pool, logging::StandardLogger()); !st) return st;
    queries = std::make_shared<corvanedb::Queries>(pool);
    routes = std::make_shared<repository::RouteRepository>(logging::StandardLogger(), queries);
    const auto now = std::chrono::system_clock::now();
    const std::string config = nlohmann::json{{"url", camera_url}, {"transport", "tcp"}}.dump();
    if (auto st = queries->CreateSource(Bg(), {"cam", "camera", "rtsp", config, now, now}); !st) return st;
    if (auto st = queries->CreateDestination(Bg(), {"web", "browsers", "webrtc", "{}", now, now}); !st) return st;
    if (auto st = queries->CreateRoute(Bg(), {"r1", "cam", "web", 1, now, now}); !st) return st;
    auto factory = media::NewMediaFactory(logging::StandardLogger(), validation::NewValidator(),
                                          media::NewWebSessionManagerView(registry));
    service = media::NewMediaStreamService(logging::StandardLogger(), factory, streams, sources);
    return base::Ok();
  }
};

bool KeepsPlaying(const Relay& relay, const std::string& id, std::int64_t more, std::chrono::milliseconds limit) {
  const std::int64_t from = relay.FramesDecoded(id);
  return WaitUntil([&] { return relay.FramesDecoded(id) >= from + more; }, limit);
}

// A browser with one WebRTC session whose first negotiation (the data channel) is done.
struct Browser {
  std::shared_ptr<session::WebSession> web;
  std::shared_ptr<Relay> relay = std::make_shared<Relay>();
  std::shared_ptr<Viewer> viewer;

  base::Status Open(Device& device, const std::string& id) {
    web = device.registry->CreateSession(id, "viewer");
    if (!relay->Start()) return base::Fail("browser driver did not start");
    viewer = std::make_shared<Viewer>(web, relay);
    if (auto st = viewer->Start(nullptr); !st) return st;
    auto pc = viewer->Session()->PeerConnection();
    if (!WaitUntil([&] { return pc->RemoteDescription().has_value(); }, 20s)) {
      return base::Fail("no answer from the browser: " + viewer->SignallingError());
    }
    return base::Ok();
  }
  std::int64_t Frames() const { return relay->FramesDecoded(viewer->ID()); }
};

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
  ASSERT_TRUE(WaitUntil([&] { return a.Frames() > 15; }, 30s))
      << a.relay->Stats(a.viewer->ID()).dump() << " " << a.viewer->SignallingError();

  // The second viewer shares the running source.
  auto joined_b = device.service->JoinStream(Bg(), *route, b.web);
  ASSERT_TRUE(joined_b) << joined_b.error().Message();
  EXPECT_EQ(joined_b->MediaStream, joined_a->MediaStream);
  EXPECT_EQ(device.sources->Count(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return b.Frames() > 15; }, 30s)) << b.relay->Stats(b.viewer->ID()).dump();
  EXPECT_TRUE(KeepsPlaying(*a.relay, a.viewer->ID(), 15, 15s)) << "the first viewer stopped when the second joined";

  auto status = device.service->GetStreamStatus(joined_a->ID);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pipeline_status, "active");
  EXPECT_EQ(status->source_status, "streaming");

  // The first viewer leaves: its session carries no stream any more, the second keeps playing.
  ASSERT_TRUE(device.service->LeaveStream(joined_a->ID));
  EXPECT_EQ(a.viewer->Session()->GetAttachedStreamsCount(), 0u);
  EXPECT_TRUE(KeepsPlaying(*b.relay, b.viewer->ID(), 30, 15s)) << "the second viewer stopped when the first left";
  EXPECT_EQ(device.sources->Count(), 1u);

  // The last viewer leaves: the registry stops the camera's source.
  ASSERT_TRUE(device.service->LeaveStream(joined_b->ID));
  EXPECT_EQ(device.sources->Count(), 0u);
  EXPECT_EQ(device.streams->Count(), 0u);
  EXPECT_TRUE(device.service->ListStreams().empty());
  EXPECT_TRUE(device.registry->CloseSession("browser-a"));
  EXPECT_TRUE(device.registry->CloseSession("browser-b"));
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

// GStreamer and GLib keep type and plugin registries for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgstreamer-1.0.so\n"
         "leak:libgstbase-1.0.so\nleak:libgstwebrtc-1.0.so\nleak:libgstwebrtcnice-1.0.so\nleak:libnice.so\n"
         "leak:libgstdtls.so\nleak:libgstsctp.so\nleak:libgstsrtp.so\nleak:libgstwebrtc.so\n"
         "leak:libgstrtpmanager.so\nleak:libgstnice.so\nleak:libcrypto.so\nleak:libssl.so\nleak:libsrtp2.so\n"
         "leak:libusrsctp.so\nleak:libgstapp.so\nleak:libgstcoreelements.so\nleak:libgstrtp-1.0.so\n"
         "leak:libgstsdp-1.0.so\nleak:libgstapp-1.0.so\n";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (corvane::e2e::InNamespace()) {
    if (auto ok = corvane::media::webrtc::InitGStreamer(); !ok) {
      std::fprintf(stderr, "GStreamer: %s\n", ok.error().Message().c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
