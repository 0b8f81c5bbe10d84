// The MediaRoute family. Actions, in registration order:
//   "media.routes.all", ".get", ".create", ".update", ".delete", ".by_source",
//   ".by_destination", ".enabled"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct MediaRouteHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerMediaRouteHandlers() {
  auto family = std::make_shared<MediaRouteHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
}

}  // namespace corvane::handlers
