// The MAVLinkConnection family. Actions, in registration order:
//   "mavlink.connection.select", ".status", ".disconnect"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct MAVLinkConnectionHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerMAVLinkConnectionHandlers() {
  auto family = std::make_shared<MAVLinkConnectionHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
}

}  // namespace corvane::handlers
