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
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(
      *this,
      {{"modem.list"}, {"modem.info"}, {"modem.status"}, {"modem.capabilities"}, {"modem.signal.get"}});
  logger_.Trace("Modem handlers registered");
}

}  // namespace corvane::handlers
