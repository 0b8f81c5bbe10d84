#include "interfaces/websocket/handlers/relay/router.h"

#include "infrastructure/logging/text_format.h"
#include "message/wire_json.h"

namespace corvane::relay {

namespace detail {

base::Result<message::Json> RoundTrip(const message::Json& payload) {
  auto text = message::MarshalWire(payload);
  if (!text) return base::Fail(base::Wrap(text.error(), "failed to marshal payload"));
  try {
    return message::Json::parse(*text);
  } catch (const std::exception& e) {
    return base::Fail(base::Wrap(base::Error(e.what()), "failed to unmarshal payload"));
  }
}

}  // namespace detail

namespace {

// A held null counts as no payload.
std::optional<message::Json> Present(std::optional<message::Json> payload) {
  if (payload && payload->is_null()) return std::nullopt;
  return payload;
}

}  // namespace

Response::Response(std::shared_ptr<message::Client> client, const Request& request,
                   const logging::Logger& logger)
    : client_(std::move(client)),
      req_msg_{request.Action, std::nullopt, "", request.RequestID, request.SessionID},
      logger_(logger.WithField("component", "response")) {}

logging::Logger Response::tagged(std::string_view status) const {
  return logger_.WithFields({{"type", "response"},
                             {"status", status},
                             {"action", req_msg_.Action},
                             {"request_id", req_msg_.RequestID},
                             {"session_id", req_msg_.SessionID}});
}

base::Status Response::SendSuccess(std::optional<message::Json> payload) const {
  if (logger_.Enabled(logging::Level::kInfo))
    tagged("success").Infof("Sending {} success response", req_msg_.Action);
  if (!client_) return base::Fail("client connection is closed");
  return client_->SendResponse(req_msg_, std::move(payload));
}

base::Status Response::SendError(const std::string& code, const std::string& message) const {
  tagged("error")
      .WithFields({{"error_code", code}, {"error_message", message}, {"code", code}, {"message", message}})
      .Errorf("Sending {} error response", req_msg_.Action);
  if (!client_) return base::Fail("client connection is closed");
  return client_->SendError(req_msg_, message::ErrorResponse{code, message, std::nullopt});
}

std::unique_ptr<Router> NewRouter(const logging::Logger& logger) { return std::make_unique<Router>(logger); }

base::Status Router::Register(const std::string& action, std::vector<Middleware> per_route,
                              ActionHandler handler) {
  for (const Middleware& m : per_route) handler = m(std::move(handler));
  for (const Middleware& m : middlewares_) handler = m(std::move(handler));
  if (!routes_.contains(action)) request_order_.push_back(action);
  routes_[action] = std::move(handler);
  return base::Ok();
}

void Router::HandleEvent(const std::string& action, EventHandler handler) {
  if (!handler) {
    logger_.WithField("action", action).Error(fmt::format("no handler provided for action {}", action));
    return;
  }
  for (const EventMiddleware& m : event_middlewares_) handler = m(std::move(handler));
  if (!event_routes_.contains(action)) event_order_.push_back(action);
  event_routes_[action] = std::move(handler);
}

std::optional<ActionHandler> Router::GetHandler(const std::string& action) const {
  auto it = routes_.find(action);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

base::Status Router::ProcessRequest(message::RequestMessage msg,
                                    const std::shared_ptr<message::Client>& client,
                                    const base::Context& ctx) {
  const bool debug = logger_.Enabled(logging::Level::kDebug);
  if (debug) {
    logger_.WithFields({{"action", msg.Action}, {"request_id", msg.RequestID}, {"session_id", msg.SessionID}})
        .Debug("Processing request message");
  }

  msg.Payload = Present(std::move(msg.Payload));
  if (msg.Payload && !msg.Payload->is_object()) {
    base::Error err("invalid payload format");
    logger_.WithError(err).Error("Invalid request message");
    return base::Fail(err);
  }
  Request request{msg.Action, msg.SessionID, msg.RequestID, std::move(msg.Payload)};

  auto it = routes_.find(request.Action);
  if (it == routes_.end()) {
    logger_.WithField("action", request.Action).Error("No handler found for request action");
    if (!client) return base::Fail("client connection is closed");
    return client->SendError(
        msg, message::ErrorResponse{"INVALID_REQUEST", "Unknown action " + logging::QuoteText(request.Action),
                                    std::nullopt});
  }

  if (debug) logger_.WithField("action", request.Action).Debug("Found handler, executing...");
  Response response(client, request, logger_);
  if (auto st = it->second(ctx, request, response); !st) {
    logger_.WithError(st.error()).WithField("action", request.Action).Error("Failed to handle request");
    return st;
  }
  if (debug) logger_.WithField("action", request.Action).Debug("Request handled successfully");
  return base::Ok();
}

base::Status Router::ProcessEvent(message::EventMessage msg) {
  const bool debug = logger_.Enabled(logging::Level::kDebug);
  if (debug) {
    logger_.WithFields({{"action", msg.Action}, {"session_id", msg.SessionID}})
        .Debug("Processing event message");
  }
  auto it = event_routes_.find(msg.Action);
  if (it == event_routes_.end()) {
    if (debug) logger_.WithField("action", msg.Action).Debug("No handler registered for event action");
    return base::Ok();
  }
  if (debug) logger_.WithField("action", msg.Action).Debug("Found event handler, executing...");
  EventRequest event{msg.Action, msg.SessionID, msg.Source, Present(std::move(msg.Payload))};
  if (auto st = it->second(base::Context::Background(), event); !st) {
    logger_.WithError(st.error()).WithField("action", event.Action).Error("Failed to handle event");
    return st;
  }
  if (debug) logger_.WithField("action", event.Action).Debug("Event handled successfully");
  return base::Ok();
}

}  // namespace corvane::relay
