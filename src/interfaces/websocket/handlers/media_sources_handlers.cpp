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
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"media.sources.all"},
                          {"media.sources.get"},
                          {"media.sources.create"},
                          {"media.sources.update"},
                          {"media.sources.delete"}});
}

}  // namespace corvane::handlers
