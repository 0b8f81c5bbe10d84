// The MediaSource family. Actions, in registration order:
//   "media.sources.all", ".get", ".create", ".update", ".delete"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct MediaSourceHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerMediaSourceHandlers() {
  auto family = std::make_shared<MediaSourceHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
}

}  // namespace corvane::handlers
