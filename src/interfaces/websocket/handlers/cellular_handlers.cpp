// The Cellular family. Actions, in registration order:
//   "network.cellular.modems.list", ".modem.info", ".connect", ".disconnect", ".status",
//   ".config.test"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct CellularHandlers : FamilyBase {
  using FamilyBase::FamilyBase;
};

}  // namespace

void MessageRouter::registerCellularHandlers() {
  auto family = std::make_shared<CellularHandlers>(*this);
  (void)family;  // bound by the actions as their handlers arrive
  logger_.Trace("Cellular handlers registered");
}

}  // namespace corvane::handlers
