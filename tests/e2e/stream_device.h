// The device's side of a stored route's camera to browsers through the media stream service, for
// the end-to-end tests and the benchmarks: a SQLite store with one route, the web sessions, the
// stream and source registries and the media stream service, and browsers negotiated with it.
#pragma once

#include <memory>
#include <string>

#include "base/timer.h"
#include "domain/database/corvane/querier.h"
#include "domain/database/recovery.h"
#include "domain/database/repository/route_repository.h"
#include "domain/database/service.h"
#include "domain/media/media_factory.h"
#include "domain/media/source_manager.h"
#include "domain/media/stream_service.h"
#include "domain/media/web_session_manager.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/session/webrtc_session_manager.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"

namespace corvane::e2e {

// The device's side: the store with one route, the web sessions, the stream registry and the
// media stream service as the media provider builds them.
struct Device {
  // The WebRTC sessions' peer connections; null: the GStreamer stack. Set before the first web session.
  std::shared_ptr<media::webrtc::PeerConnectionFactory> peer_connections;
  corvane::testing::TempDir dir;
  std::shared_ptr<database::Pool> pool;
  std::shared_ptr<corvanedb::Querier> queries;
  std::shared_ptr<repository::RouteRepository> routes;
  std::shared_ptr<base::ManualTimerService> sweep = std::make_shared<base::ManualTimerService>();
  std::shared_ptr<session::DefaultWebSessionManager> registry =
      std::make_shared<session::DefaultWebSessionManager>(
          logging::StandardLogger(), [this](const logging::Logger& logger) {
            session::WebRTCSessionManagerOptions o;
            media::webrtc::PeerConnectionConfig config;
            config.local_addresses = {"127.0.0.1"};
            o.peer_connection_config = config;
            o.peer_connection_factory = peer_connections;
            o.sweep_timer = sweep;
            return session::NewWebRTCSessionManager(logger, o);
          });
  std::shared_ptr<media::stream::StreamManager> streams =
      media::stream::NewStreamManager(logging::StandardLogger());
  std::shared_ptr<media::SourceManager> sources = media::NewSourceManager(logging::StandardLogger());
  std::shared_ptr<media::MediaFactory> factory;
  std::shared_ptr<media::MediaStreamService> service;

  base::Status Open(const std::string& camera_url) {
    return OpenSource("rtsp", nlohmann::json{{"url", camera_url}, {"transport", "tcp"}}.dump());
  }
  // The route's source is a row of `type` with the configuration `config` (JSON text).
  base::Status OpenSource(const std::string& type, const std::string& config) {
    auto p = database::OpenPool(dir.File("corvane.db"));
    if (!p) return base::Fail(p.error());
    pool = *p;
    if (auto st =
            database::MigrateWithRecovery(base::Context::Background(), *pool, logging::StandardLogger());
        !st)
      return st;
    queries = std::make_shared<corvanedb::Queries>(pool);
    routes = std::make_shared<repository::RouteRepository>(logging::StandardLogger(), queries);
    const auto now = std::chrono::system_clock::now();
    if (auto st =
            queries->CreateSource(base::Context::Background(), {"cam", "camera", type, config, now, now});
        !st)
      return st;
    if (auto st = queries->CreateDestination(base::Context::Background(),
                                             {"web", "browsers", "webrtc", "{}", now, now});
        !st)
      return st;
    if (auto st = queries->CreateRoute(base::Context::Background(), {"r1", "cam", "web", 1, now, now}); !st)
      return st;
    factory = media::NewMediaFactory(logging::StandardLogger(), validation::NewValidator(),
                                     media::NewWebSessionManagerView(registry));
    service = media::NewMediaStreamService(logging::StandardLogger(), factory, streams, sources);
    media::LeaveStreamsWhenViewersGo(*registry, service, logging::StandardLogger());
    return base::Ok();
  }
};

// A browser with one WebRTC session whose first negotiation (the data channel) is done. Several
// may share one relay (one Chromium, a page peer each).
struct Browser {
  std::shared_ptr<session::WebSession> web;
  std::shared_ptr<Relay> relay = std::make_shared<Relay>();
  std::shared_ptr<Viewer> viewer;

  base::Status Open(Device& device, const std::string& id, std::shared_ptr<Relay> shared = nullptr) {
    web = device.registry->CreateSession(id, "viewer");
    if (shared) {
      relay = std::move(shared);
    } else if (!relay->Start()) {
      return base::Fail("browser driver did not start");
    }
    viewer = std::make_shared<Viewer>(web, relay);
    if (auto st = viewer->Start(nullptr); !st) return st;
    auto pc = viewer->Session()->PeerConnection();
    if (!WaitUntil([&] { return pc->RemoteDescription().has_value(); }, 60s)) {
      return base::Fail("no answer from the browser: " + viewer->SignallingError());
    }
    return base::Ok();
  }
  std::int64_t Frames() const { return relay->FramesDecoded(viewer->ID()); }
};

}  // namespace corvane::e2e
