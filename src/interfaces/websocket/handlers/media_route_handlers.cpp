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
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"media.routes.all"},
                          {"media.routes.get"},
                          {"media.routes.create"},
                          {"media.routes.update"},
                          {"media.routes.delete"},
                          {"media.routes.by_source"},
                          {"media.routes.by_destination"},
                          {"media.routes.enabled"}});
}

}  // namespace corvane::handlers
