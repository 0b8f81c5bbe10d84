// The Network family. Actions, in registration order:
//   "network.status.get", "network.interfaces.list"; then the Ethernet, Wi-Fi and cellular
//   families, in that order
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct NetworkHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerNetworkHandlers() {
  auto family = std::make_shared<NetworkHandlers>(*this);
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"network.status.get"}, {"network.interfaces.list"}});
  registerEthernetHandlers();
  registerWiFiHandlers();
  registerCellularHandlers();
  logger_.Trace("Network handlers registered");
}

}  // namespace corvane::handlers
