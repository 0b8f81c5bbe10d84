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
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"system.status.get"},
                          {"system.restart"},
                          {"system.package.status"},
                          {"system.package.update"},
                          {"system.logs.get"}});
  logger_.Trace("System handlers registered");
}

}  // namespace corvane::handlers
