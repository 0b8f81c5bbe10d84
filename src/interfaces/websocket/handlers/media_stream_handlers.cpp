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
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"media.stream.list"},
                          {"media.stream.get"},
                          {"media.stream.join"},
                          {"media.stream.leave"},
                          {"media.stream.status"}});
}

}  // namespace corvane::handlers
