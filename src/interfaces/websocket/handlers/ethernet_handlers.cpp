// The Ethernet family. Actions, in registration order:
//   "network.ethernet.configure", ".status", ".switch_to_dhcp", ".switch_to_static"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct EthernetHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerEthernetHandlers() {
  auto family = std::make_shared<EthernetHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
  logger_.Trace("Ethernet handlers registered");
}

}  // namespace corvane::handlers
