// The Auth family. Actions, in registration order:
//   "auth.logout" (event)
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct AuthHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerAuthHandlers() {
  auto family = std::make_shared<AuthHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
  logger_.Trace("Auth handlers registered");
}

}  // namespace corvane::handlers
