// The WiFi family. Actions, in registration order:
//   "network.wifi.scan", ".scan.fresh", ".connect", ".disconnect", ".status", ".current"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct WiFiHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerWiFiHandlers() {
  auto family = std::make_shared<WiFiHandlers>(*this);
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"network.wifi.scan"},
                          {"network.wifi.scan.fresh"},
                          {"network.wifi.connect"},
                          {"network.wifi.disconnect"},
                          {"network.wifi.status"},
                          {"network.wifi.current"}});
  logger_.Trace("WiFi handlers registered");
}

}  // namespace corvane::handlers
