#include "interfaces/websocket/handlers/terminal_handlers.h"

#include <array>
#include <span>

#include "domain/session/web_session.h"
#include "domain/terminal/output_text.h"
#include "infrastructure/di/keys.h"

namespace corvane::handlers {

// Events to the browser go out best effort: SendEvent logs a failure, and there is nobody else to
// tell, so those results are dropped.

namespace {

struct TerminalConnectRequest {
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  static auto Describe() {
    using P = TerminalConnectRequest;
    return validation::Record<P>("TerminalConnectRequest", validation::Field(&P::cols, "cols"),
                                 validation::Field(&P::rows, "rows"));
  }
};

struct TerminalInputEvent {
  std::string data;
  static auto Describe() {
    using P = TerminalInputEvent;
    return validation::Record<P>("TerminalInputEvent", validation::Field(&P::data, "data"));
  }
};

struct TerminalResizeEvent {
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  static auto Describe() {
    using P = TerminalResizeEvent;
    return validation::Record<P>("TerminalResizeEvent", validation::Field(&P::cols, "cols"),
                                 validation::Field(&P::rows, "rows"));
  }
};

constexpr const char* kProcessEnded = "Terminal process ended";
constexpr const char* kWriteFailed = "Failed to write to terminal";

// A shell runs as the agent's user: only a registered web session whose role may act gets one.
bool MayOpenShell(const session::WebSession* web_session) {
  return web_session && web_session->GetUserRole() != session::kDefaultUserRole;
}

}  // namespace

base::Status TerminalHandlers::HandleTerminalConnect(const base::Context& ctx, const relay::Request& request,
                                                     const relay::Response& response) {
  const std::string& id = request.SessionID;
  logger.WithField("session_id", id).Info("Terminal connect requested");
  TerminalConnectRequest params;
  base::Status replied = base::Ok();
  if (!DecodeOrReply(request, response, params, replied)) return replied;
  if (auto web_session = SessionFromContext(ctx); !MayOpenShell(web_session.get())) {
    logger
        .WithFields({{"session_id", id},
                     {"user_role", web_session ? web_session->GetUserRole() : std::string("none")},
                     {"error", "terminal access not permitted"}})
        .Error("Terminal access refused");
    return response.SendError("TERMINAL_ERROR", kTerminalAccessRefused);
  }
  auto registry = Lookup(di::kTerminalSessionManager);
  if (!registry) return response.SendError("SERVICE_UNAVAILABLE", registry.error().Message());

  auto created = (*registry)->CreateSession(ctx, id, params.cols, params.rows);
  if (!created) {
    if (base::Is(created.error(), terminal::ErrSessionExists())) {
      return response.SendError("TERMINAL_ALREADY_CONNECTED", "Terminal already connected for this session");
    }
    if (base::Is(created.error(), terminal::ErrTooManySessions())) {
      return response.SendError(kTerminalLimitCode, kTerminalLimitMessage);
    }
    // Past its deadline the registry has left no shell; the router answers "TIMEOUT".
    if (ctx.Done()) {
      logger.WithError(created.error()).WithField("session_id", id).Warn("Terminal connect abandoned");
      return base::Fail(created.error());
    }
    logger.WithError(created.error()).Error("Failed to create terminal session");
    return response.SendError("TERMINAL_ERROR", "Failed to start terminal: " + created.error().Message());
  }
  std::weak_ptr<terminal::SessionManager> weak_registry = *registry;
  const bool reading = (*registry)->StartTask(
      "terminal-output",
      [events = Events(), log = logger, id, session = *created, weak_registry](const base::Context&) {
        ReadTerminalOutput(events, log, id, session, weak_registry);
      });
  if (!reading) {
    (void)(*registry)->DeleteSessionIf(id, *created);  // refused only when gone already
    logger.WithField("error", "output reader not started").Error("Failed to create terminal session");
    return response.SendError("TERMINAL_ERROR", "Failed to start terminal: output reader not started");
  }
  if (ctx.Done()) {
    // The deadline passed while the shell started: the router answers "TIMEOUT", so it goes.
    (void)(*registry)->DeleteSessionIf(id, *created);  // refused only when gone already
    logger.WithField("session_id", id).Warn("Terminal connect abandoned");
    return base::Fail(ctx.Err().value_or(base::ErrDeadlineExceeded()));
  }
  replied = response.SendSuccess(
      message::Json{{"message", "Terminal connected"}, {"cols", params.cols}, {"rows", params.rows}});
  // After the reply, from this request's own thread, so it always follows the reply.
  if (auto r = router.lock())
    (void)r->SendEvent("terminal.connected", message::Json{{"session_id", id}}, id);  // logged by SendEvent
  return replied;
}

base::Status TerminalHandlers::HandleTerminalDisconnect(const base::Context&, const relay::Request& request,
                                                        const relay::Response& response) {
  const std::string& id = request.SessionID;
  logger.WithField("session_id", id).Info("Terminal disconnect requested");
  auto registry = Lookup(di::kTerminalSessionManager);
  if (!registry) return response.SendError("SERVICE_UNAVAILABLE", registry.error().Message());
  if (auto st = (*registry)->DeleteSession(id); !st) {
    if (base::Is(st.error(), terminal::ErrSessionNotFound())) {
      return response.SendError("TERMINAL_NOT_CONNECTED", "No terminal session found");
    }
    return response.SendError("TERMINAL_ERROR", "Failed to disconnect terminal: " + st.error().Message());
  }
  if (auto r = router.lock())
    (void)r->SendEvent("terminal.disconnected", message::Json{{"session_id", id}},
                       id);  // logged by SendEvent
  return response.SendSuccess(message::Json{{"message", "Terminal disconnected"}});
}

base::Status TerminalHandlers::HandleTerminalInput(const base::Context&, const relay::EventRequest& event) {
  TerminalInputEvent params;
  if (auto st = event.ProcessPayload(params); !st) {
    logger.WithError(st.error()).Error("Failed to process terminal input");
    return st;
  }
  auto registry = Lookup(di::kTerminalSessionManager);
  if (!registry) return base::Fail(registry.error());
  // The text's own UTF-8 bytes, control characters included; never logged.
  if (auto st = (*registry)->WriteToSession(event.SessionID, params.data); !st) {
    if (base::Is(st.error(), terminal::ErrSessionNotFound())) {
      logger.WithField("session_id", event.SessionID).Warn("No terminal session found for input");
      return base::Ok();
    }
    logger.WithError(st.error()).Error(kWriteFailed);
    if (auto r = router.lock()) {
      (void)r->SendEvent("terminal.error",
                         message::Json{{"session_id", event.SessionID}, {"error", kWriteFailed}},
                         event.SessionID);  // logged by SendEvent
    }
  }
  return base::Ok();
}

base::Status TerminalHandlers::HandleTerminalResize(const base::Context&, const relay::EventRequest& event) {
  TerminalResizeEvent params;
  if (auto st = event.ProcessPayload(params); !st) {
    logger.WithError(st.error()).Error("Failed to process terminal resize");
    return st;
  }
  auto registry = Lookup(di::kTerminalSessionManager);
  if (!registry) return base::Fail(registry.error());
  if (auto st = (*registry)->ResizeSession(event.SessionID, params.cols, params.rows); !st) {
    if (base::Is(st.error(), terminal::ErrSessionNotFound())) {
      logger.WithField("session_id", event.SessionID).Warn("No terminal session found for resize");
      return base::Ok();
    }
    logger.WithError(st.error()).Error("Failed to resize terminal");
    return st;
  }
  return base::Ok();
}

void TerminalHandlers::ReadTerminalOutput(EventSender events, logging::Logger logger,
                                          const std::string& web_session_id,
                                          std::shared_ptr<terminal::Session> session,
                                          std::weak_ptr<terminal::SessionManager> registry) {
  auto send = [&](const char* action, message::Json payload) {
    (void)events.SendEvent(action, std::move(payload), web_session_id);  // logged by SendEvent
  };
  const auto& reader = session->GetReader();
  terminal::OutputText text;
  std::array<char, kTerminalReadSize> buf{};
  for (;;) {
    // Room for a character held back from the last read, so no chunk exceeds the read size.
    auto n = reader->Read(std::span<char>(buf.data(), buf.size() - text.Pending()));
    if (!n) {
      if (!base::Is(n.error(), terminal::ErrEndOfOutput())) {
        logger.WithError(n.error()).Debug("Terminal read error");
      }
      break;
    }
    if (*n == 0) continue;
    std::string data = text.Next(std::string_view(buf.data(), *n));
    if (data.empty()) continue;
    send("terminal.data", message::Json{{"session_id", web_session_id}, {"data", std::move(data)}});
  }
  if (std::string rest = text.Finish(); !rest.empty()) {
    send("terminal.data", message::Json{{"session_id", web_session_id}, {"data", std::move(rest)}});
  }
  send("terminal.disconnected", message::Json{{"session_id", web_session_id}, {"reason", kProcessEnded}});
  if (auto r = registry.lock())
    (void)r->DeleteSessionIf(web_session_id, session);  // refused: replaced or gone
}

void TerminalHandlers::CloseAll() {
  auto registry = Lookup(di::kTerminalSessionManager);
  if (!registry) return;
  (*registry)->CleanupAllSessions();
}

void registerTerminalHandlers(MessageRouter& router) {
  auto family = std::make_shared<TerminalHandlers>(router);
  auto& relay = router.Relay();
  auto bind = RequestBinder(relay, router.Logger(), family);
  bind("terminal.connect", &TerminalHandlers::HandleTerminalConnect);
  bind("terminal.disconnect", &TerminalHandlers::HandleTerminalDisconnect);
  BindEvent(relay, "terminal.input", family, &TerminalHandlers::HandleTerminalInput);
  BindEvent(relay, "terminal.resize", family, &TerminalHandlers::HandleTerminalResize);
  router.Logger().Trace("Terminal handlers registered");
}

// The router's Close is this family's: it ends the shells of the registry the family uses.
base::Status MessageRouter::Close() {
  logger_.Info("Closing message router");
  TerminalHandlers(*this).CloseAll();
  return base::Ok();
}

}  // namespace corvane::handlers
