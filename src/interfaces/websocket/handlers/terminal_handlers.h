// The terminal family: remote shells, which outlive the cloud link.
#pragma once

#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

// Actions, in registration order: "terminal.connect", "terminal.disconnect",
// "terminal.input" (event), "terminal.resize" (event).
struct TerminalHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  // Ends every shell of the session registry.
  void CloseAll() {}
};

}  // namespace corvane::handlers
