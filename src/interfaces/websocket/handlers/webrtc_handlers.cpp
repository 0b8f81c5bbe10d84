#include "interfaces/websocket/handlers/webrtc_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "domain/mavlink/connection_manager.h"
#include "domain/media/pipeline.h"
#include "domain/media/stream_service.h"
#include "domain/session/webrtc_config.h"
#include "infrastructure/di/keys.h"
#include "interfaces/datachannel/browser_channels.h"

namespace corvane::handlers {

// Events to the browser go out best effort: SendEvent logs a failure, and there is nobody else to
// tell, so those results are dropped.

namespace {

namespace webrtc = media::webrtc;

constexpr const char* kNoSessionLine = "Session not found - client.connection.active must be received first";
constexpr const char* kNoSessionMessage = "Session not initialized. Waiting for client.connection.active";

struct HandleWebRTCOfferParams {
  std::string webrtc_session_id;
  std::string sdp;
  static auto Describe() {
    using P = HandleWebRTCOfferParams;
    return validation::Record<P>("HandleWebRTCOfferParams",
                                 validation::Field(&P::webrtc_session_id, "webrtc_session_id"),
                                 validation::Field(&P::sdp, "sdp"));
  }
};

struct HandleWebRTCAnswerParams {
  std::string webrtc_session_id;
  std::string type;
  std::string sdp;
  static auto Describe() {
    using P = HandleWebRTCAnswerParams;
    return validation::Record<P>("HandleWebRTCAnswerParams",
                                 validation::Field(&P::webrtc_session_id, "webrtc_session_id"),
                                 validation::Field(&P::type, "type"), validation::Field(&P::sdp, "sdp"));
  }
};

struct ICECandidateParams {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  static auto Describe() {
    using P = ICECandidateParams;
    return validation::Record<P>("ICECandidateInit", validation::Field(&P::candidate, "candidate"),
                                 validation::Field(&P::sdp_mid, "sdpMid"),
                                 validation::Field(&P::sdp_mline_index, "sdpMLineIndex"),
                                 validation::Field(&P::username_fragment, "usernameFragment"));
  }
};

struct HandleWebRTCIceCandidateParams {
  std::string webrtc_session_id;
  ICECandidateParams candidate;
  static auto Describe() {
    using P = HandleWebRTCIceCandidateParams;
    return validation::Record<P>("HandleWebRTCIceCandidateParams",
                                 validation::Field(&P::webrtc_session_id, "webrtc_session_id"),
                                 validation::Field(&P::candidate, "candidate"));
  }
};

struct HandleWebRTCSessionCloseParams {
  std::string webrtc_session_id;
  static auto Describe() {
    using P = HandleWebRTCSessionCloseParams;
    return validation::Record<P>("HandleWebRTCSessionCloseParams",
                                 validation::Field(&P::webrtc_session_id, "webrtc_session_id"));
  }
};

std::int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- "client.connection.active"

base::Status WebRTCHandlers::HandleClientConnectionActive(const base::Context&,
                                                          const relay::EventRequest& event) {
  if (!event.Payload || !event.Payload->is_object()) {
    logger.WithField("session_id", event.SessionID).Warn("Invalid client.connection.active payload format");
    return base::Ok();
  }
  std::string role = "viewer";
  if (auto it = event.Payload->find("user_role"); it != event.Payload->end() && it->is_string()) {
    if (auto text = it->get<std::string>(); !text.empty()) role = std::move(text);
  }
  auto manager = Lookup(di::kWebSessionManager);
  if (!manager) return base::Fail(manager.error());
  (*manager)->CreateSession(event.SessionID, role);
  logger.WithFields({{"session_id", event.SessionID}, {"user_role", role}})
      .Info("Client connection active - session created with role");
  auto r = router.lock();
  if (!r) return base::Fail("message router is gone");
  (void)r->SendEvent("device.session.ready",
                     message::Json{{"session_id", event.SessionID},
                                   {"user_role", role},
                                   {"status", "ready"},
                                   {"timestamp", UnixMillisNow()}},
                     event.SessionID);  // logged by SendEvent
  logger.WithField("session_id", event.SessionID).Info("Sent device.session.ready event to web client");
  return base::Ok();
}

// ---- requests

base::Status WebRTCHandlers::HandleWebRTCSessionCreate(const base::Context& ctx,
                                                       const relay::Request& request,
                                                       const relay::Response& response) {
  auto web_session = SessionFromContext(ctx);
  if (!web_session) {
    logger.WithField("session_id", request.SessionID).Error(kNoSessionLine);
    return response.SendError("SESSION_NOT_FOUND", kNoSessionMessage);
  }
  if (auto seen = create_replays.Claim(request.SessionID, request.RequestID)) {
    // A replay: no second session. The first copy's answer while its session lives.
    logger.WithFields({{"session_id", request.SessionID}, {"request_id", request.RequestID}})
        .Warn("Replayed WebRTC session create, no second session made");
    if (seen->done && !seen->webrtc_session_id.empty() &&
        web_session->GetWebRTCSession(seen->webrtc_session_id))
      return response.SendSuccess(
          message::Json{{"webrtc_session_id", seen->webrtc_session_id}, {"status", "created"}});
    return response.SendError("WEBRTC_SESSION_CREATION_FAILED", "request already handled");
  }
  logger.WithField("session_id", request.SessionID).Info("Creating WebRTC session");
  auto created = CreateWebRTCSession(*web_session);
  create_replays.Done(request.SessionID, request.RequestID, created ? (*created)->GetID() : std::string());
  if (!created && base::Is(created.error(), session::ErrTooManyWebRTCSessions())) {
    logger.WithField("session_id", request.SessionID)
        .Warn("WebRTC session refused: too many WebRTC sessions");
    return response.SendError(kWebRTCSessionLimitCode, kWebRTCSessionLimitMessage);
  }
  if (!created) {
    logger.WithError(created.error()).Error("Failed to create WebRTC session");
    return response.SendError("WEBRTC_SESSION_CREATION_FAILED", created.error().Message());
  }
  const std::string id = (*created)->GetID();
  logger.WithField("session_id", request.SessionID).Info("WebRTC session created successfully");

  if (auto listener = SetupDataChannels(**created, *web_session); !listener) {
    logger.WithError(listener.error()).Warn("Failed to set up data channels (non-fatal)");
  } else if (!listener->empty()) {
    base::MutexLock lock(listener_ids_mu);
    listener_ids[id] = ListenerEntry{*listener, (*created)->PeerConnection()};
  }
  if (auto st = AttachExistingMediaStreams(web_session, **created); !st) {
    logger.WithError(st.error()).Warn("Failed to attach existing media streams to WebRTC session");
  }
  return response.SendSuccess(message::Json{{"webrtc_session_id", id}, {"status", "created"}});
}

base::Status WebRTCHandlers::HandleWebRTCSessionClose(const base::Context& ctx, const relay::Request& request,
                                                      const relay::Response& response) {
  logger.WithField("session_id", request.SessionID).Info("Closing WebRTC session");
  HandleWebRTCSessionCloseParams params;
  base::Status replied = base::Ok();
  if (!DecodeOrReply(request, response, params, replied)) return replied;
  auto web_session = SessionFromContext(ctx);
  if (!web_session) {
    logger.WithField("session_id", request.SessionID).Error(kNoSessionLine);
    return response.SendError("SESSION_NOT_FOUND", kNoSessionMessage);
  }
  const std::string& id = params.webrtc_session_id;
  if (auto st = web_session->CloseWebRTCSession(id); !st) {
    logger.WithField("webrtc_session_id", id).Info("WebRTC session not found - likely already closed");
    CleanupConnectionOpenedListener(id);
    return response.SendSuccess(message::Json{{"webrtc_session_id", id}, {"status", "already_closed"}});
  }
  CleanupConnectionOpenedListener(id);
  logger.WithField("webrtc_session_id", id).Info("WebRTC session closed successfully");
  return response.SendSuccess(message::Json{{"webrtc_session_id", id}, {"status", "closed"}});
}

base::Status WebRTCHandlers::HandleListWebRTCSessions(const base::Context& ctx, const relay::Request& request,
                                                      const relay::Response& response) {
  logger.WithField("session_id", request.SessionID).Info("Listing WebRTC sessions");
  auto web_session = SessionFromContext(ctx);
  if (!web_session) {
    logger.WithField("session_id", request.SessionID).Error(kNoSessionLine);
    return response.SendError("SESSION_NOT_FOUND", kNoSessionMessage);
  }
  auto sessions = web_session->ListWebRTCSessions();
  if (!sessions) {
    logger.WithError(sessions.error()).Error("Failed to list WebRTC sessions");
    return response.SendError("WEBRTC_LIST_ERROR", sessions.error().Message());
  }
  logger.WithField("session_count", sessions->size()).Info("Listed WebRTC sessions");
  // A WebRTC session has no serialised members: one empty object per session.
  message::Json list = message::Json::array();
  for (std::size_t i = 0; i < sessions->size(); ++i) list.push_back(message::Json::object());
  return response.SendSuccess(message::Json{{"sessions", std::move(list)}});
}

base::Status WebRTCHandlers::HandleWebRTCRestartICE(const base::Context& ctx, const relay::Request& request,
                                                    const relay::Response& response) {
  HandleWebRTCSessionCloseParams params;
  base::Status replied = base::Ok();
  if (!DecodeOrReply(request, response, params, replied)) return replied;
  const std::string& id = params.webrtc_session_id;
  logger.WithField("webrtc_session_id", id).Info("Restarting ICE");
  auto web_session = SessionFromContext(ctx);
  if (!web_session) {
    logger.WithField("session_id", request.SessionID).Error(kNoSessionLine);
    return response.SendError("SESSION_NOT_FOUND", kNoSessionMessage);
  }
  auto found = web_session->GetWebRTCSession(id);
  if (!found) {
    logger.WithError(found.error()).Error("WebRTC session not found");
    return response.SendError("WEBRTC_SESSION_NOT_FOUND", found.error().Message());
  }
  if (auto st = (*found)->HandleICERestart(); !st) {
    logger.WithError(st.error()).Error("Failed to restart ICE");
    return response.SendError("ICE_RESTART_FAILED", st.error().Message());
  }
  auto pc = (*found)->PeerConnection();
  auto local = pc ? pc->LocalDescription() : std::nullopt;
  if (!local) return response.SendError("NO_LOCAL_DESCRIPTION", "No local description after ICE restart");
  // Only an offer of the device's own that waits for its answer can be answered: while a remote
  // offer waits for the device's answer (one whose answer failed), the local description is an
  // earlier answer.
  const auto state = pc->GetSignalingState();
  if (local->type != webrtc::SDPType::kOffer || state != webrtc::SignalingState::kHaveLocalOffer) {
    logger.WithFields({{"webrtc_session_id", id}, {"signaling_state", webrtc::ToString(state)}})
        .Error("Failed to restart ICE: no offer to send");
    return response.SendError("ICE_RESTART_FAILED", fmt::format("no offer can be sent in signaling state {}",
                                                                webrtc::ToString(state)));
  }
  auto r = router.lock();
  base::Status sent = base::Fail("message router is gone");
  if (r) {
    sent = r->SendEvent(
        "webrtc.session.offer",
        message::Json{
            {"webrtc_session_id", id}, {"type", "offer"}, {"sdp", local->sdp}, {"ice_restart", true}},
        request.SessionID);  // a failure is logged by SendEvent
  }
  (*found)->NoteOffer(static_cast<bool>(sent));
  if (!sent) {
    return response.SendError("ICE_RESTART_FAILED",
                              fmt::format("failed to send the restart offer: {}", sent.error().Message()));
  }
  logger.WithField("webrtc_session_id", id).Info("ICE restart initiated");
  return response.SendSuccess(message::Json{{"webrtc_session_id", id}, {"status", "ice_restarted"}});
}

// ---- signalling events

base::Status WebRTCHandlers::HandleWebRTCOffer(const base::Context& ctx, const relay::EventRequest& event) {
  HandleWebRTCOfferParams params;
  if (auto st = event.ProcessPayload(params); !st) {
    logger.WithError(st.error()).Error("invalid payload");
    return st;
  }
  auto web_session = SessionFromContext(ctx);
  if (!web_session) {
    logger.WithField("session_id", event.SessionID).Error(kNoSessionLine);
    return base::Ok();
  }
  auto found = web_session->GetWebRTCSession(params.webrtc_session_id);
  if (!found) {
    logger.WithError(found.error()).Error("webRTC session not found");
    return base::Fail(found.error());
  }
  // The state is read, and the offer applied and answered, as one step: the device's own offer
  // cannot come in between, and one being made finishes first, so this offer then meets it.
  const auto& webrtc_session = *found;
  return webrtc_session->Negotiate([&](webrtc::PeerConnection& pc) -> base::Status {
    const auto state = pc.GetSignalingState();
    logger
        .WithFields(
            {{"webrtc_session_id", params.webrtc_session_id}, {"signaling_state", webrtc::ToString(state)}})
        .Info("Processing WebRTC offer");
    // A remote offer may replace one still waiting for its answer (one whose answer failed): the
    // stack takes it there, and cannot roll the earlier one back.
    if (state != webrtc::SignalingState::kStable && state != webrtc::SignalingState::kHaveRemoteOffer) {
      logger.Error(fmt::format("peer connection not in stable state, current: {}", webrtc::ToString(state)));
      return base::Ok();
    }
    // The browser hears of an offer that gets no answer, so it does not wait for one.
    auto refuse = [&](const base::Error& err) {
      if (auto r = router.lock()) {
        (void)r->SendEvent("webrtc.session.error",
                           message::Json{{"webrtc_session_id", params.webrtc_session_id},
                                         {"error", "answer_failed"},
                                         {"message", err.Message()}},
                           event.SessionID);  // logged by SendEvent
      }
      return base::Fail(err);
    };
    if (auto st = pc.SetRemoteDescription({webrtc::SDPType::kOffer, params.sdp}); !st) {
      logger.WithError(st.error()).Error("Failed to set remote description");
      return refuse(st.error());
    }
    logger.WithField("webrtc_session_id", params.webrtc_session_id).Info("Remote offer description set");
    if (auto st = webrtc_session->OnRemoteDescriptionSet(); !st) {
      logger.WithError(st.error()).Warn("Failed in post-remote-description setup");
    }
    auto answer = pc.CreateAnswer();
    if (!answer) {
      logger.WithError(answer.error()).Error("Failed to create answer");
      return refuse(answer.error());
    }
    if (auto st = pc.SetLocalDescription(*answer); !st) {
      logger.WithError(st.error()).Error("Failed to set local description");
      return refuse(st.error());
    }
    // Sent inside the step, so the browser has the answer before any later offer of the device.
    auto r = router.lock();
    if (!r) return base::Fail("message router is gone");
    if (auto st = r->SendEvent(
            "webrtc.session.answer",
            message::Json{
                {"webrtc_session_id", params.webrtc_session_id}, {"type", "answer"}, {"sdp", answer->sdp}},
            event.SessionID);
        !st) {
      return base::Ok();  // logged by SendEvent
    }
    logger.WithField("webrtc_session_id", params.webrtc_session_id).Info("Answer created and sent");
    return base::Ok();
  });
}

base::Status WebRTCHandlers::HandleWebRTCAnswer(const base::Context& ctx, const relay::EventRequest& event) {
  HandleWebRTCAnswerParams params;
  if (auto st = event.ProcessPayload(params); !st) return st;
  auto web_session = SessionFromContext(ctx);
  if (!web_session) {
    logger.WithField("session_id", event.SessionID).Error(kNoSessionLine);
    return base::Ok();
  }
  auto found = web_session->GetWebRTCSession(params.webrtc_session_id);
  if (!found) return base::Fail(found.error());
  const auto& webrtc_session = *found;
  return webrtc_session->Negotiate([&](webrtc::PeerConnection& pc) -> base::Status {
    const auto state = pc.GetSignalingState();
    logger
        .WithFields(
            {{"webrtc_session_id", params.webrtc_session_id}, {"signaling_state", webrtc::ToString(state)}})
        .Info("Processing WebRTC answer");
    if (state != webrtc::SignalingState::kHaveLocalOffer) {
      logger
          .WithFields({{"webrtc_session_id", params.webrtc_session_id},
                       {"expected_state", webrtc::ToString(webrtc::SignalingState::kHaveLocalOffer)},
                       {"actual_state", webrtc::ToString(state)}})
          .Info("Answer received but not in expected state - ignoring");
      return base::Ok();
    }
    if (params.type != "answer")
      return base::Fail(fmt::format("expected type 'answer', got '{}'", params.type));
    if (auto st = pc.SetRemoteDescription({webrtc::SDPType::kAnswer, params.sdp}); !st) {
      logger.WithError(st.error()).Error("Failed to set remote answer description");
      return st;
    }
    logger.WithField("webrtc_session_id", params.webrtc_session_id).Info("Remote answer description set");
    if (auto st = webrtc_session->OnRemoteDescriptionSet(); !st) {
      logger.WithError(st.error()).Warn("Failed in post-remote-description setup");
    }
    return base::Ok();
  });
}

base::Status WebRTCHandlers::HandleWebRTCIceCandidate(const base::Context& ctx,
                                                      const relay::EventRequest& event) {
  HandleWebRTCIceCandidateParams params;
  if (auto st = event.ProcessPayload(params); !st) {
    logger.WithError(st.error()).Error("Invalid ICE candidate payload");
    return st;
  }
  auto web_session = SessionFromContext(ctx);
  if (!web_session) {
    logger.WithField("session_id", event.SessionID).Error(kNoSessionLine);
    return base::Ok();
  }
  auto found = web_session->GetWebRTCSession(params.webrtc_session_id);
  if (!found) {
    logger.WithError(found.error()).Error("WebRTC session not found");
    return base::Fail(found.error());
  }
  const ICECandidateParams& c = params.candidate;
  if (logger.Enabled(logging::Level::kDebug)) {
    logger
        .WithFields(
            {{"webrtc_session_id", params.webrtc_session_id},
             {"candidate", c.candidate},
             {"sdpMid", c.sdp_mid.value_or("")},
             {"sdpMLineIndex", c.sdp_mline_index ? std::int64_t{*c.sdp_mline_index} : std::int64_t{-1}}})
        .Debug("Processing ICE candidate");
  }
  webrtc::ICECandidateInit init{c.candidate, c.sdp_mid, c.sdp_mline_index, c.username_fragment};
  if (auto st = (*found)->AddICECandidate(init); !st) {
    logger.WithError(st.error())
        .WithFields({{"webrtc_session_id", params.webrtc_session_id}, {"candidate", c.candidate}})
        .Error("Failed to add ICE candidate");
    return st;
  }
  auto pc = (*found)->PeerConnection();
  const bool added = pc && pc->RemoteDescription().has_value();
  logger.WithFields({{"webrtc_session_id", params.webrtc_session_id}, {"status", added ? "added" : "queued"}})
      .Debug("ICE candidate processed");
  return base::Ok();
}

// ---- wiring

base::Result<std::shared_ptr<session::WebRTCSession>> WebRTCHandlers::CreateWebRTCSession(
    session::WebSession& web_session) {
  auto created = web_session.CreateWebRTCSession();
  if (!created) return base::Fail(created.error());
  auto s = *created;
  if (auto pc = s->PeerConnection()) {
    logger
        .WithFields({{"webrtc_session_id", s->GetID()},
                     {"signaling_state", webrtc::ToString(pc->GetSignalingState())},
                     {"ice_connection_state", webrtc::ToString(pc->GetICEConnectionState())},
                     {"ice_gathering_state", webrtc::ToString(pc->GetICEGatheringState())},
                     {"connection_state", webrtc::ToString(pc->GetConnectionState())}})
        .Info("WebRTC session initial state");
  }
  const std::string web_session_id = web_session.GetID();
  SetupICEHandler(*s, web_session_id);
  SetupNegotiationHandler(s, web_session_id);
  SetupConnectionStateHandlers(*s, web_session_id);
  logger.WithField("webrtc_session_id", s->GetID()).Info("Created new WebRTC session with handlers");
  return s;
}

// The callbacks send through the link current at each send (EventSender), so a session outlives a
// relink; they hold no router and the WebRTC session only weakly: the session owns the peer
// connection that owns them.
void WebRTCHandlers::SetupICEHandler(session::WebRTCSession& webrtc_session,
                                     const std::string& web_session_id) {
  auto pc = webrtc_session.PeerConnection();
  if (!pc) return;
  pc->OnICECandidate([events = Events(), log = logger, id = webrtc_session.GetID(),
                      web_session_id](const std::optional<webrtc::ICECandidateInit>& candidate) {
    if (!candidate) {
      log.WithField("webrtc_session_id", id).Debug("ICE gathering complete");
      (void)events.SendEvent("webrtc.session.ice",
                             message::Json{{"webrtc_session_id", id}, {"candidate", nullptr}},
                             web_session_id);  // logged by SendEvent
      return;
    }
    (void)events.SendEvent(
        "webrtc.session.ice",
        message::Json{{"webrtc_session_id", id}, {"candidate", message::Json(candidate->ToJSON())}},
        web_session_id);  // logged by SendEvent
  });
}

void WebRTCHandlers::SetupNegotiationHandler(const std::shared_ptr<session::WebRTCSession>& webrtc_session,
                                             const std::string& web_session_id) {
  auto pc = webrtc_session->PeerConnection();
  if (!pc) return;
  logger.Debug("Setting up negotiation handler");
  // The offer is one negotiation step of the session, after any remote description being set. It
  // counts as sent only once the event is out: one that is not (no link) is made again over the
  // pending one by the session (OfferAgainIfLost), since the stack cannot roll it back.
  std::weak_ptr<session::WebRTCSession> weak_session = webrtc_session;
  auto offer = [events = Events(), log = logger, id = webrtc_session->GetID(), weak_session,
                web_session_id](webrtc::PeerConnection& pc) -> base::Status {
    log.Info("Creating offer...");
    auto offer = pc.CreateOffer();
    if (!offer) {
      log.WithError(offer.error()).WithField("webrtc_session_id", id).Error("failed to create offer");
      return base::Fail(base::Wrap(offer.error(), "failed to create offer"));
    }
    if (auto st = pc.SetLocalDescription(*offer); !st) {
      log.WithError(st.error()).WithField("webrtc_session_id", id).Error("failed to set local description");
      return base::Fail(base::Wrap(st.error(), "failed to set local description"));
    }
    log.Info("Offer created and local description set");
    const base::Status sent =
        events.SendEvent("webrtc.session.offer",
                         message::Json{{"webrtc_session_id", id}, {"type", "offer"}, {"sdp", offer->sdp}},
                         web_session_id);  // a failure is logged by SendEvent
    if (auto s = weak_session.lock()) s->NoteOffer(static_cast<bool>(sent));
    if (!sent) {
      log.WithField("webrtc_session_id", id)
          .Warn("Offer not sent to client; it is made again at the next join");
      return base::Fail(base::Wrap(sent.error(), "failed to send the offer"));
    }
    log.Info("Offer sent to client");
    return base::Ok();
  };
  webrtc_session->SetOfferStep(offer);
  pc->OnNegotiationNeeded([log = logger, id = webrtc_session->GetID(), weak_session, offer] {
    auto s = weak_session.lock();
    if (!s) return;
    log.Debug("OnNegotiationNeeded triggered!");
    (void)s->Negotiate([&](webrtc::PeerConnection& pc) -> base::Status {  // the step logs its failures
      const auto state = pc.GetSignalingState();
      log.WithFields({{"webrtc_session_id", id},
                      {"signaling_state", webrtc::ToString(state)},
                      {"ice_state", webrtc::ToString(pc.GetICEConnectionState())}})
          .Info("Negotiation needed - current state");
      if (state != webrtc::SignalingState::kStable) {
        log.WithFields({{"webrtc_session_id", id}, {"signaling_state", webrtc::ToString(state)}})
            .Warn("Negotiation needed but not in stable state");
        return base::Ok();
      }
      return offer(pc);
    });
  });
  logger.Info("Negotiation handler setup complete");
}

void WebRTCHandlers::SetupConnectionStateHandlers(session::WebRTCSession& webrtc_session,
                                                  const std::string& web_session_id) {
  auto pc = webrtc_session.PeerConnection();
  if (!pc) return;
  const std::string id = webrtc_session.GetID();
  std::weak_ptr<webrtc::PeerConnection> weak_pc = pc;
  pc->OnICEGatheringStateChange([log = logger, id](webrtc::ICEGatheringState s) {
    log.WithFields({{"webrtc_session_id", id}, {"ice_gathering_state", webrtc::ToString(s)}})
        .Info("ICE gathering state changed");
  });
  // Without a TURN server a failed ICE connection is a browser that went away (a closed tab) or
  // cannot be reached directly: an everyday end, not a fault of the device.
  const auto servers = session::DefaultPeerConnectionConfig(logger).ice_servers;
  const bool turn = std::any_of(servers.begin(), servers.end(), [](const webrtc::ICEServer& s) {
    return !s.username.empty() && std::any_of(s.urls.begin(), s.urls.end(), [](const std::string& u) {
      return u.starts_with("turn:") || u.starts_with("turns:");
    });
  });
  pc->OnICEConnectionStateChange(
      [events = Events(), log = logger, id, web_session_id, turn](webrtc::ICEConnectionState s) {
        log.WithFields({{"webrtc_session_id", id}, {"ice_state", webrtc::ToString(s)}})
            .Debug("ICE connection state changed");
        if (s == webrtc::ICEConnectionState::kDisconnected) {
          log.Warn("ICE disconnected - monitoring for recovery");
        } else if (s == webrtc::ICEConnectionState::kFailed) {
          if (turn) {
            log.Error("ICE connection failed - possible TURN server issue");
          } else {
            log.WithField("webrtc_session_id", id)
                .Info("ICE connection failed: the browser went away or cannot be reached");
          }
          (void)events.SendEvent("webrtc.session.ice.failed",
                                 message::Json{{"webrtc_session_id", id}, {"reason", "ice_failed"}},
                                 web_session_id);  // logged by SendEvent
        }
      });
  pc->OnConnectionStateChange([events = Events(), family = weak_from_this(), log = logger, id, weak_pc,
                               web_session_id](webrtc::PeerConnectionState s) {
    auto pc = weak_pc.lock();
    log.WithFields({{"webrtc_session_id", id},
                    {"state", webrtc::ToString(s)},
                    {"ice_connection_state", pc ? webrtc::ToString(pc->GetICEConnectionState()) : "closed"},
                    {"signaling_state", pc ? webrtc::ToString(pc->GetSignalingState()) : "closed"}})
        .Debug("Peer connection state changed");
    switch (s) {
      case webrtc::PeerConnectionState::kNew:
        log.Info("Peer connection new");
        break;
      case webrtc::PeerConnectionState::kConnecting:
        log.Info("Peer connection connecting");
        break;
      case webrtc::PeerConnectionState::kConnected:
        log.Info("Peer connection established");
        break;
      case webrtc::PeerConnectionState::kDisconnected:
        log.Warn("Peer connection disconnected");
        break;
      case webrtc::PeerConnectionState::kFailed:
        log.Error("Peer connection failed");
        if (auto f = family.lock()) f->CleanupConnectionOpenedListener(id);
        (void)events.SendEvent("webrtc.session.error",
                               message::Json{{"webrtc_session_id", id}, {"error", "connection_failed"}},
                               web_session_id);  // logged by SendEvent
        break;
      case webrtc::PeerConnectionState::kClosed:
        log.Info("Peer connection closed");
        if (auto f = family.lock()) f->CleanupConnectionOpenedListener(id);
        break;
      default:
        log.WithField("state", webrtc::ToString(s)).Warn("Unknown peer connection state");
        break;
    }
  });
}

base::Result<std::string> WebRTCHandlers::SetupDataChannels(session::WebRTCSession& webrtc_session,
                                                            const session::WebSession& web_session) {
  logger.WithField("session_id", web_session.GetID()).Debug("Setting up data channels");
  auto pc = webrtc_session.PeerConnection();
  if (!pc) return base::Fail("peer connection is closed");
  if (auto st = datachannel::SetupRTTChannel(logger, pc); !st) return base::Fail(st.error());
  auto manager = Lookup(di::kMavlinkConnectionManager);
  datachannel::AcceptBrowserChannels(logger, pc, manager ? *manager : nullptr, web_session.GetUserRole());
  if (!manager) return base::Fail(manager.error());

  auto links = (*manager)->ListConnections();
  logger.WithField("existing_connections", links.size())
      .Info("Setting up channels for existing MAVLink connections");
  const std::string role = web_session.GetUserRole();
  // The ids of every listed link, with a channel or not, are taken before the listener can run,
  // so no link gets a second channel from this peer connection.
  struct Seen {
    base::Mutex mu;
    std::set<std::string> ids CORVANE_GUARDED_BY(mu);
  };
  auto seen = std::make_shared<Seen>();
  for (const auto& link : links) {
    const std::string link_id = link->ID();
    if (auto st = datachannel::SetupMavlinkChannelWithRole(logger, pc, link, role); !st) {
      logger.WithError(st.error())
          .WithField("connection_id", link_id)
          .Error("Failed to setup MAVLink channel for existing connection");
    } else {
      logger.WithFields({{"connection_id", link_id}, {"user_role", role}})
          .Info("Set up MAVLink channel for existing connection with user role");
    }
    base::MutexLock lock(seen->mu);
    seen->ids.insert(link_id);
  }

  std::weak_ptr<webrtc::PeerConnection> weak_pc = pc;
  const std::string listener_id = (*manager)->AddConnectionOpenedListener(
      [weak_pc, seen, role, log = logger](const std::shared_ptr<mavlink::Connection>& link) {
        const std::string link_id = link->ID();
        auto pc = weak_pc.lock();
        if (!pc || pc->GetConnectionState() == webrtc::PeerConnectionState::kClosed) {
          log.WithField("connection_id", link_id)
              .Debug("Skipping channel setup - WebRTC connection is closed");
          return;
        }
        {
          base::MutexLock lock(seen->mu);
          if (!seen->ids.insert(link_id).second) {
            log.WithField("connection_id", link_id).Debug("Skipping channel setup - already exists");
            return;
          }
        }
        if (auto st = datachannel::SetupMavlinkChannelWithRole(log, pc, link, role); !st) {
          log.WithError(st.error())
              .WithField("connection_id", link_id)
              .Error("Failed to create MAVLink channel for new connection");
          base::MutexLock lock(seen->mu);
          seen->ids.erase(link_id);
        }
      });
  logger.WithField("listener_id", listener_id).Debug("Registered dynamic telemetry channel listener");
  return listener_id;
}

base::Status WebRTCHandlers::AttachExistingMediaStreams(
    const std::shared_ptr<session::WebSession>& web_session, session::WebRTCSession& webrtc_session) {
  auto service = Lookup(di::kMediaStreamService);
  if (!service || !*service) {
    logger.Debug("Media stream service not available");
    return base::Ok();
  }
  const auto ids = (*service)->ListStreams();
  if (ids.empty()) {
    logger.Debug("No active media streams to attach");
    return base::Ok();
  }
  logger.WithField("stream_count", ids.size())
      .Info("Found active media streams to attach to new WebRTC session");
  const std::string web_session_id = web_session->GetID();
  const std::string webrtc_session_id = webrtc_session.GetID();
  for (const auto& id : ids) {
    auto stream = (*service)->GetStream(id);
    if (!stream) {
      logger.WithError(stream.error()).WithField("stream_id", id).Warn("Failed to get stream details");
      continue;
    }
    if (stream->WebSessionID != web_session_id) {
      logger
          .WithFields({{"stream_id", id},
                       {"stream_session_id", stream->WebSessionID},
                       {"current_session_id", web_session_id}})
          .Debug("Stream belongs to different session, skipping");
      continue;
    }
    // A stream session whose source ended has nothing to deliver.
    if (stream->Pipeline && stream->Pipeline->GetStatus() != media::kPipelineActive) continue;
    logger
        .WithFields(
            {{"stream_id", id}, {"webrtc_session_id", webrtc_session_id}, {"web_session_id", web_session_id}})
        .Info("Attaching existing media stream to new WebRTC session");
    // Through the stream's own destination, which then detaches it again when the stream is left;
    // a stream attached behind its back would keep sending after the leave.
    base::Status attached = base::Ok();
    bool through_destination = false;
    if (stream->Pipeline) {
      for (const auto& d : stream->Pipeline->GetDestinations()) {
        if (auto* acceptor = dynamic_cast<media::SessionAcceptor*>(d.get())) {
          through_destination = true;
          attached = acceptor->AddSession(web_session);
          if (!attached) break;
        }
      }
    }
    if (!through_destination) attached = webrtc_session.AttachMediaStream(stream->MediaStream);
    if (!attached) {
      logger.WithError(attached.error())
          .WithFields({{"stream_id", id}, {"webrtc_session_id", webrtc_session_id}})
          .Error("Failed to attach media stream to WebRTC session");
      return base::Fail(base::Wrap(attached.error(), fmt::format("failed to attach stream {}", id)));
    }
    logger.WithFields({{"stream_id", id}, {"webrtc_session_id", webrtc_session_id}})
        .Info("Successfully attached media stream to WebRTC session");
  }
  return base::Ok();
}

void WebRTCHandlers::CleanupConnectionOpenedListener(const std::string& webrtc_session_id) {
  ListenerEntry entry;
  {
    base::MutexLock lock(listener_ids_mu);
    auto it = listener_ids.find(webrtc_session_id);
    if (it == listener_ids.end()) return;
    entry = std::move(it->second);
    listener_ids.erase(it);
  }
  if (entry.listener_id.empty()) return;
  auto manager = Lookup(di::kMavlinkConnectionManager);
  if (!manager) return;
  (*manager)->RemoveConnectionOpenedListener(entry.listener_id);
  // Only this peer connection's channels: other browsers on the same links keep theirs.
  if (auto pc = entry.peer_connection.lock()) {
    for (const auto& link : (*manager)->ListConnections()) datachannel::RemoveMAVLinkChannel(pc, link);
  }
  logger.WithFields({{"webrtc_session_id", webrtc_session_id}, {"listener_id", entry.listener_id}})
      .Info("Cleaned up connection opened listener and data channels");
}

void registerWebRTCHandlers(MessageRouter& router) {
  auto family = std::make_shared<WebRTCHandlers>(router);
  auto& relay = router.Relay();
  auto bind = RequestBinder(relay, router.Logger(), family);
  bind("webrtc.session.create", &WebRTCHandlers::HandleWebRTCSessionCreate);
  BindEvent(relay, "webrtc.session.offer", family, &WebRTCHandlers::HandleWebRTCOffer);
  BindEvent(relay, "webrtc.session.answer", family, &WebRTCHandlers::HandleWebRTCAnswer);
  BindEvent(relay, "webrtc.session.ice", family, &WebRTCHandlers::HandleWebRTCIceCandidate);
  bind("webrtc.session.close", &WebRTCHandlers::HandleWebRTCSessionClose);
  bind("webrtc.session.list", &WebRTCHandlers::HandleListWebRTCSessions);
  bind("webrtc.session.restart-ice", &WebRTCHandlers::HandleWebRTCRestartICE);
  BindEvent(relay, "client.connection.active", family, &WebRTCHandlers::HandleClientConnectionActive);
  router.Logger().Trace("WebRTC handlers registered");
}

}  // namespace corvane::handlers
