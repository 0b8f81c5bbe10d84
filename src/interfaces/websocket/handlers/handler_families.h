// The handler families of the action table, each bound to a router by its registration, and the
// one list of them in their fixed order. Adding a family touches this list and the family's own
// file, not the dispatcher.
#pragma once

namespace corvane::handlers {

class MessageRouter;

// Each binds its family's actions on `router`'s action table (MessageRouter::Relay), in the
// family's own order. Called once per router, while it is built, after its middlewares.
void registerAuthHandlers(MessageRouter& router);
void registerMediaSourceHandlers(MessageRouter& router);
void registerMediaDestinationHandlers(MessageRouter& router);
void registerMediaRouteHandlers(MessageRouter& router);
void registerMediaStreamHandlers(MessageRouter& router);
void registerWebRTCHandlers(MessageRouter& router);
void registerMAVLinkConfigHandlers(MessageRouter& router);
void registerMAVLinkConnectionHandlers(MessageRouter& router);
// Its own two actions, then the Ethernet, Wi-Fi and cellular families.
void registerNetworkHandlers(MessageRouter& router);
void registerEthernetHandlers(MessageRouter& router);
void registerWiFiHandlers(MessageRouter& router);
void registerCellularHandlers(MessageRouter& router);
void registerModemHandlers(MessageRouter& router);
void registerCameraHandlers(MessageRouter& router);
void registerLocalCameraHandlers(MessageRouter& router);
void registerSystemHandlers(MessageRouter& router);
void registerTerminalHandlers(MessageRouter& router);

// Every family above in the fixed order (the network family registers its three sub-families),
// with "network.suggest_configuration" after the local cameras; then logs "All application
// handlers registered".
void registerAllHandlers(MessageRouter& router);

}  // namespace corvane::handlers
