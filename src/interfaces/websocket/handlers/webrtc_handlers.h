// The WebRTC family and its state.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "domain/session/web_session.h"
#include "domain/session/webrtc_session.h"
#include "interfaces/websocket/handlers/create_replays.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

// The one refusal of a "webrtc.session.create" past a bound on WebRTC sessions (per web session,
// or all of them together).
inline constexpr const char* kWebRTCSessionLimitCode = "WEBRTC_SESSION_LIMIT";
inline constexpr const char* kWebRTCSessionLimitMessage = "Too many WebRTC sessions";

// Actions, in registration order: "webrtc.session.create", "webrtc.session.offer" (event),
// "webrtc.session.answer" (event), "webrtc.session.ice" (event), "webrtc.session.close",
// "webrtc.session.list", "webrtc.session.restart-ice", "client.connection.active" (event).
//
// Signalling events run on the router's listener, requests on its workers, peer-connection
// callbacks on each connection's own executor; the sessions guard their own state (offers and
// answers of one session are negotiation steps, WebRTCSession::Negotiate) and the family guards
// listener_ids.
struct WebRTCHandlers : FamilyBase, std::enable_shared_from_this<WebRTCHandlers> {
  using FamilyBase::FamilyBase;

  base::Status HandleClientConnectionActive(const base::Context& ctx, const relay::EventRequest& event);
  base::Status HandleWebRTCSessionCreate(const base::Context& ctx, const relay::Request& request,
                                         const relay::Response& response);
  base::Status HandleWebRTCOffer(const base::Context& ctx, const relay::EventRequest& event);
  base::Status HandleWebRTCAnswer(const base::Context& ctx, const relay::EventRequest& event);
  base::Status HandleWebRTCIceCandidate(const base::Context& ctx, const relay::EventRequest& event);
  base::Status HandleWebRTCSessionClose(const base::Context& ctx, const relay::Request& request,
                                        const relay::Response& response);
  base::Status HandleListWebRTCSessions(const base::Context& ctx, const relay::Request& request,
                                        const relay::Response& response);
  base::Status HandleWebRTCRestartICE(const base::Context& ctx, const relay::Request& request,
                                      const relay::Response& response);

  // Wiring of a new WebRTC session: its callbacks, data channels and the streams its web session
  // already runs; and the undoing when it ends.
  base::Result<std::shared_ptr<session::WebRTCSession>> CreateWebRTCSession(session::WebSession& web_session);
  base::Result<std::string> SetupDataChannels(session::WebRTCSession& webrtc_session,
                                              const session::WebSession& web_session);
  base::Status AttachExistingMediaStreams(const std::shared_ptr<session::WebSession>& web_session,
                                          session::WebRTCSession& webrtc_session);
  void CleanupConnectionOpenedListener(const std::string& webrtc_session_id);

  void SetupICEHandler(session::WebRTCSession& webrtc_session, const std::string& web_session_id);
  void SetupNegotiationHandler(const std::shared_ptr<session::WebRTCSession>& webrtc_session,
                               const std::string& web_session_id);
  void SetupConnectionStateHandlers(session::WebRTCSession& webrtc_session,
                                    const std::string& web_session_id);

  // What the clean-up of one WebRTC session undoes: its connection-opened listener, and the
  // MAVLink channels of its peer connection (found by identity, not by label).
  struct ListenerEntry {
    std::string listener_id;
    std::weak_ptr<media::webrtc::PeerConnection> peer_connection;
  };
  // WebRTC session id -> its MAVLink listener.
  base::Mutex listener_ids_mu;
  std::map<std::string, ListenerEntry> listener_ids CORVANE_GUARDED_BY(listener_ids_mu);
  // A replayed "webrtc.session.create" is answered as its first copy was, while that session lives.
  CreateReplays create_replays;
};

}  // namespace corvane::handlers
