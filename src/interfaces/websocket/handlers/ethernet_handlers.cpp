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
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"network.ethernet.configure"},
                          {"network.ethernet.status"},
                          {"network.ethernet.switch_to_dhcp"},
                          {"network.ethernet.switch_to_static"}});
  logger_.Trace("Ethernet handlers registered");
}

}  // namespace corvane::handlers
