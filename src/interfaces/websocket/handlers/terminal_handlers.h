// The terminal family: remote shells for the browsers of web sessions that may hold one.
#pragma once

#include <memory>
#include <string>

#include "domain/terminal/session_manager.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

// The reply to a "terminal.connect" from a web session that may not hold a shell: none registered
// for the caller, or one of the read-only role.
inline constexpr const char* kTerminalAccessRefused = "Terminal access not permitted";
// The one refusal of a "terminal.connect" when every place for a shell is taken.
inline constexpr const char* kTerminalLimitCode = "TERMINAL_LIMIT";
inline constexpr const char* kTerminalLimitMessage = "Too many terminal sessions";
// Output is read in chunks of at most this many bytes.
inline constexpr std::size_t kTerminalReadSize = 4096;

// Actions, in registration order: "terminal.connect", "terminal.disconnect",
// "terminal.input" (event), "terminal.resize" (event).
//
// Terminals are keyed by the envelope's session id. Requests run on the router's workers, events
// on its listener, and each terminal's output reader on a task of the session registry, so a
// reader outlives the router that started it, sends through the link current at each send and
// ends with its shell.
struct TerminalHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  base::Status HandleTerminalConnect(const base::Context& ctx, const relay::Request& request,
                                     const relay::Response& response);
  base::Status HandleTerminalDisconnect(const base::Context& ctx, const relay::Request& request,
                                        const relay::Response& response);
  base::Status HandleTerminalInput(const base::Context& ctx, const relay::EventRequest& event);
  base::Status HandleTerminalResize(const base::Context& ctx, const relay::EventRequest& event);

  // Sends the shell's output as "terminal.data" events until it ends, then "terminal.disconnected"
  // with its reason, and removes the session unless a newer one has taken the id.
  static void ReadTerminalOutput(EventSender events, logging::Logger logger,
                                 const std::string& web_session_id,
                                 std::shared_ptr<terminal::Session> session,
                                 std::weak_ptr<terminal::SessionManager> registry);

  // Ends every shell of the session registry; nothing when it cannot be looked up.
  void CloseAll();
};

}  // namespace corvane::handlers
