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
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(
      *this,
      {{"mavlink.connection.select"}, {"mavlink.connection.status"}, {"mavlink.connection.disconnect"}});
}

}  // namespace corvane::handlers
