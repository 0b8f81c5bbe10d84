// The media destination of kind "webrtc": delivers one media stream to every WebRTC session of
// one web session. The WebRTC sessions build the readers and tracks; the destination keeps which
// sessions it attached, rolls back a half-done start and detaches everything when it stops.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "domain/media/config.h"
#include "domain/media/destination.h"
#include "domain/media/web_session_manager.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

// Time limits; the defaults are the product's.
struct WebRTCDestinationOptions {
  std::chrono::milliseconds start_limit{30000};        // bounds the media starts of Start
  std::chrono::milliseconds add_session_limit{15000};  // bounds a media start of AddSession
};

// Thread-safe: Start, Stop, AddSession and RemoveSession hold the destination's lock for their
// whole run, calls out to the web session and its WebRTC sessions included (none calls back).
class WebRTCDestination final : public MediaDestination,
                                public SessionAcceptor,
                                public SessionRemover,
                                public DeliveryReport {
 public:
  WebRTCDestination(WebRTCDestinationConfig config, logging::Logger logger,
                    std::shared_ptr<WebSessionManager> web_session_manager,
                    WebRTCDestinationOptions options = {});

  std::string GetStatus() override;
  // Fails with webrtc::kNoLineBesideARefusedOne, attaching nothing, when every WebRTC session of
  // the web session has a remote description and none can carry the stream (see
  // refusedOnEveryConnection): the join would play nothing.
  base::Status Start(const base::Context& ctx, const std::shared_ptr<stream::MediaStream>& stream) override;
  base::Status Stop() override;
  // Records the web session to deliver to; while active, also attaches its WebRTC sessions not yet
  // attached. A different web session than the recorded one is refused ("destination already
  // bound to web session %s"): the destination detaches only the sessions of the recorded one.
  base::Status AddSession(const std::shared_ptr<session::WebSession>& web_session) override;
  // Detaches one WebRTC session (by its "webrtc-" id) when attached; never fails.
  base::Status RemoveSession(const std::string& id) override;
  std::size_t GetActiveWebRTCSessionCount();
  // Whether none of the attached WebRTC sessions sends anything of the stream (their browsers
  // refused every media, or none can be sent); nullopt unless active with sessions attached.
  std::optional<bool> DeliversNothing() override;

  const WebRTCDestinationConfig& Config() const { return config_; }

 private:
  // Whether the stream can reach a browser but none of `started` (the sessions whose media were
  // just started for it) can carry it: each connection's browser refused an earlier track, and
  // the stack offers no new media line beside a refused one. Only a new connection plays it.
  bool refusedOnEveryConnection(const std::vector<std::shared_ptr<session::WebRTCSession>>& started,
                                const std::shared_ptr<stream::MediaStream>& stream) const;
  // REQUIRES: mutex_ held exclusively.
  void rollbackAttachments(const std::vector<std::string>& ids,
                           const std::shared_ptr<stream::MediaStream>& stream,
                           const std::shared_ptr<session::WebSession>& web_session);

  const WebRTCDestinationConfig config_;
  logging::Logger logger_;
  const WebRTCDestinationOptions options_;
  std::shared_mutex mutex_;  // guards the fields below
  std::string status_{kDestinationIdle};
  std::shared_ptr<WebSessionManager> web_session_manager_;  // kept, not consulted
  std::shared_ptr<session::WebSession> current_web_session_;
  std::shared_ptr<stream::MediaStream> current_media_stream_;
  std::set<std::string> active_webrtc_sessions_;  // "webrtc-" ids this destination attached
};

std::shared_ptr<WebRTCDestination> NewWebRTCDestination(
    WebRTCDestinationConfig config, logging::Logger logger,
    std::shared_ptr<WebSessionManager> web_session_manager, WebRTCDestinationOptions options = {});

}  // namespace corvane::media
