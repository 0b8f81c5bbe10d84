// The WebRTC family and its state.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

// Actions, in registration order: "webrtc.session.create", "webrtc.session.offer" (event),
// "webrtc.session.answer" (event), "webrtc.session.ice" (event), "webrtc.session.close",
// "webrtc.session.list", "webrtc.session.restart-ice", "client.connection.active" (event).
struct WebRTCHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  // WebRTC session id -> id of the MAVLink listener registered for it.
  std::map<std::string, std::string> listener_ids;
  std::shared_mutex listener_ids_mu;  // guards listener_ids
};

}  // namespace corvane::handlers
