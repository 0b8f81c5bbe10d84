// The MediaDestination family. Actions, in registration order:
//   "media.destinations.all", ".get", ".create", ".update", ".delete"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct MediaDestinationHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerMediaDestinationHandlers() {
  auto family = std::make_shared<MediaDestinationHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
}

}  // namespace corvane::handlers
