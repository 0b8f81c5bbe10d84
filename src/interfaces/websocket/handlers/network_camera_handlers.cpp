// The Camera family. Actions, in registration order:
//   "network.camera.check_reachability"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct CameraHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerCameraHandlers() {
  auto family = std::make_shared<CameraHandlers>(*this);
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"network.camera.check_reachability"}});
  logger_.Trace("Camera handlers registered");
}

}  // namespace corvane::handlers
