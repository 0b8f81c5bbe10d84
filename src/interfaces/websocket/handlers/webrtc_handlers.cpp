#include "interfaces/websocket/handlers/webrtc_handlers.h"

namespace corvane::handlers {

void MessageRouter::registerWebRTCHandlers() {
  auto family = std::make_shared<WebRTCHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
  logger_.Trace("WebRTC handlers registered");
}

}  // namespace corvane::handlers
