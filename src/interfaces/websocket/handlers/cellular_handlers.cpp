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
  (void)family;  // its handlers are not in this build yet
  BindUnavailable(*this, {{"network.cellular.modems.list"},
                          {"network.cellular.modem.info"},
                          {"network.cellular.connect"},
                          {"network.cellular.disconnect"},
                          {"network.cellular.status"},
                          {"network.cellular.config.test"}});
  logger_.Trace("Cellular handlers registered");
}

}  // namespace corvane::handlers
