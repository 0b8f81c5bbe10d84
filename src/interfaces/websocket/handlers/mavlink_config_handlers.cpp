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
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"mavlink.config.create"},
                          {"mavlink.config.update"},
                          {"mavlink.config.get"},
                          {"mavlink.config.list"},
                          {"mavlink.config.delete"}});
}

}  // namespace corvane::handlers
