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
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"media.destinations.all"},
                          {"media.destinations.get"},
                          {"media.destinations.create"},
                          {"media.destinations.update"},
                          {"media.destinations.delete"}});
}

}  // namespace corvane::handlers
