// The Modem family. Actions, in registration order:
//   "modem.list", ".info", ".status", ".capabilities", ".signal.get"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct ModemHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerModemHandlers() {
  auto family = std::make_shared<ModemHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
  logger_.Trace("Modem handlers registered");
}

}  // namespace corvane::handlers
