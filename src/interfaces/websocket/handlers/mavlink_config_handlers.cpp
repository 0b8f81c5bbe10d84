// The MAVLinkConfig family. Actions, in registration order:
//   "mavlink.config.create", ".update", ".get", ".list", ".delete"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct MAVLinkConfigHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerMAVLinkConfigHandlers() {
  auto family = std::make_shared<MAVLinkConfigHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
}

}  // namespace corvane::handlers
