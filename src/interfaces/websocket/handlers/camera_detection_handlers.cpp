// The LocalCamera family. Actions, in registration order:
//   "camera.detect", "camera.capabilities", "camera.refresh"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct LocalCameraHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerLocalCameraHandlers() {
  auto family = std::make_shared<LocalCameraHandlers>(*this);
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"camera.detect"}, {"camera.capabilities"}, {"camera.refresh"}});
  logger_.Trace("Local camera detection handlers registered");
}

}  // namespace corvane::handlers
