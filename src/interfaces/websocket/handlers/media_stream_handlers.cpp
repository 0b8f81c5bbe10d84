// The MediaStream family. Actions, in registration order:
//   "media.stream.list", ".get", ".join", ".leave", ".status"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct MediaStreamHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerMediaStreamHandlers() {
  auto family = std::make_shared<MediaStreamHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
}

}  // namespace corvane::handlers
