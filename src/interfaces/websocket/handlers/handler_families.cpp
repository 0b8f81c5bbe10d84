#include "interfaces/websocket/handlers/handler_families.h"

#include "interfaces/websocket/handlers/camera_network.h"
#include "interfaces/websocket/handlers/message_router.h"

namespace corvane::handlers {

void registerAllHandlers(MessageRouter& router) {
  registerAuthHandlers(router);
  registerMediaSourceHandlers(router);
  registerMediaDestinationHandlers(router);
  registerMediaRouteHandlers(router);
  registerMediaStreamHandlers(router);
  registerWebRTCHandlers(router);
  registerMAVLinkConfigHandlers(router);
  registerMAVLinkConnectionHandlers(router);
  registerNetworkHandlers(router);
  registerModemHandlers(router);
  registerCameraHandlers(router);
  registerLocalCameraHandlers(router);
  // Bound by the router's list itself (handleSuggestNetworkConfiguration), not by a family.
  BindSuggestNetworkConfiguration(router);
  registerSystemHandlers(router);
  registerTerminalHandlers(router);
  router.Logger().Info("All application handlers registered");
}

}  // namespace corvane::handlers
