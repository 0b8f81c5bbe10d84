#include "interfaces/websocket/handlers/terminal_handlers.h"

namespace corvane::handlers {

void MessageRouter::registerTerminalHandlers() {
  terminal_ = std::make_shared<TerminalHandlers>(*this);
  BindUnavailable(
      *this,
      {{"terminal.connect"}, {"terminal.disconnect"}, {"terminal.input", true}, {"terminal.resize", true}});
  logger_.Trace("Terminal handlers registered");
}

void MessageRouter::CleanupAllTerminalSessions() {
  if (terminal_) terminal_->CloseAll();
}

}  // namespace corvane::handlers
