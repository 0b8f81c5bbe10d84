// The System family. Actions, in registration order:
//   "system.status.get", ".restart", ".package.status", ".package.update", ".logs.get"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct SystemHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerSystemHandlers() {
  auto family = std::make_shared<SystemHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
  logger_.Trace("System handlers registered");
}

}  // namespace corvane::handlers
