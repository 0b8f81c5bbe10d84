// The action table of the cloud protocol: request and event handlers by action, wrapped in their
// middleware chains, and the dispatch of one received request or event.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/validation/record.h"
#include "message/client.h"
#include "message/envelope.h"

namespace corvane::relay {

namespace detail {
// The payload as the wire writes it, read back: "failed to marshal payload: %w" when it cannot be
// written.
base::Result<message::Json> RoundTrip(const message::Json& payload);

// Fills `target` from the payload; nothing to fill leaves it untouched. On failure `target` is
// unchanged.
template <typename T>
base::Status FillFromPayload(const std::optional<message::Json>& payload, T& target) {
  if (!payload) return base::Ok();
  auto json = RoundTrip(*payload);
  if (!json) return base::Fail(json.error());
  if constexpr (validation::Described<T>) {
    T decoded = target;
    if (auto st = validation::FromJSON(std::move(*json), decoded); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to unmarshal payload"));
    }
    target = std::move(decoded);
  } else if constexpr (std::is_same_v<T, message::Json> || std::is_same_v<T, nlohmann::json>) {
    target = T(std::move(*json));
  } else {
    try {
      T decoded = json->template get<T>();
      target = std::move(decoded);
    } catch (const std::exception& e) {
      return base::Fail(base::Wrap(base::Error(e.what()), "failed to unmarshal payload"));
    }
  }
  return base::Ok();
}
}  // namespace detail

// One received request.
struct Request {
  std::string Action;
  std::string SessionID;  // the web session's id; may be empty
  std::string RequestID;
  std::optional<message::Json> Payload;  // a JSON object; nothing when none or null came

  // Fills a parameter record (a validation-described record, a JSON value, or a type with a
  // nlohmann from_json) from the payload: the record's JSON keys decide what is filled (letter case
  // aside), unknown keys are ignored, a value of the wrong kind fails with "failed to unmarshal
  // payload: %w". No payload leaves `target` as it was.
  template <typename T>
  base::Status ProcessPayload(T& target) const {
    return detail::FillFromPayload(Payload, target);
  }
};

// One received event.
struct EventRequest {
  std::string Action;
  std::string SessionID;
  std::string Source;
  std::optional<message::Json> Payload;  // any JSON value as received; nothing when none or null came

  template <typename T>
  base::Status ProcessPayload(T& target) const {
    return detail::FillFromPayload(Payload, target);
  }
};

// The reply path of one request. Immutable and cheap to copy; usable from any thread and after
// the dispatch that made it has returned, each call sending one more envelope.
class Response {
 public:
  Response(std::shared_ptr<message::Client> client, const Request& request, const logging::Logger& logger);

  // A "response" envelope with `payload` (nothing at all leaves "payload" out), answering the
  // request in its session. Returns the client's result.
  base::Status SendSuccess(std::optional<message::Json> payload) const;
  // An "error" envelope {code, message}, answering the request in its session.
  base::Status SendError(const std::string& code, const std::string& message) const;

  const std::string& Action() const { return req_msg_.Action; }
  const std::string& RequestID() const { return req_msg_.RequestID; }
  const std::string& SessionID() const { return req_msg_.SessionID; }

 private:
  logging::Logger tagged(std::string_view status) const;

  std::shared_ptr<message::Client> client_;
  // The request as replies need it: action, request id and session id (replies carry no payload
  // of the request, so none is kept).
  message::RequestMessage req_msg_;
  logging::Logger logger_;
};

using ActionHandler = std::function<base::Status(const base::Context&, const Request&, const Response&)>;
using EventHandler = std::function<base::Status(const base::Context&, const EventRequest&)>;
using Middleware = std::function<ActionHandler(ActionHandler)>;
using EventMiddleware = std::function<EventHandler(EventHandler)>;

// Filled on one thread before the first dispatch and only read afterwards, so it takes no lock.
class Router {
 public:
  explicit Router(const logging::Logger& logger) : logger_(logger) {}

  // Append to the chains that wrap actions registered from now on.
  void UseRequestMiddleware(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }
  void UseEventMiddleware(EventMiddleware middleware) { event_middlewares_.push_back(std::move(middleware)); }

  // Registers a request action: zero or more per-route Middleware, then the handler (an
  // ActionHandler or any callable of a context, a Request and a Response that returns a
  // base::Status). The per-route middlewares wrap the handler in the order given (the first
  // innermost), then the router's request middlewares in the order installed (the last installed
  // outermost, so it runs first). A second registration of an action replaces the first.
  template <typename... Components>
  base::Status HandleRequest(const std::string& action, Components&&... components);

  // Registers an event action wrapped in the event middlewares installed so far (the last
  // installed outermost); replaces an earlier entry. An empty handler is refused with an error
  // line and registers nothing.
  void HandleEvent(const std::string& action, EventHandler handler);

  // The stored, wrapped handler.
  std::optional<ActionHandler> GetHandler(const std::string& action) const;
  // Whether a request handler is registered for `action`.
  bool HasHandler(std::string_view action) const { return routes_.find(action) != routes_.end(); }
  // The registered request / event actions, in the order of their first registration.
  const std::vector<std::string>& RequestActions() const { return request_order_; }
  const std::vector<std::string>& EventActions() const { return event_order_; }

  // The logger the table writes its dispatch lines with.
  const logging::Logger& Logger() const { return logger_; }

  // Dispatches one request: a present payload that is not a JSON object is refused ("invalid
  // payload format", logged, no reply); an action nobody handles is answered "INVALID_REQUEST"
  // "Unknown action %q" through `client` (the send's result is returned); otherwise the handler's
  // result is returned (replying is the handler's task). The handler chain runs under `ctx`.
  base::Status ProcessRequest(message::RequestMessage request, const std::shared_ptr<message::Client>& client,
                              const base::Context& ctx = base::Context::Background());
  // Dispatches one event; an action nobody handles is dropped with success.
  base::Status ProcessEvent(message::EventMessage event);

 private:
  base::Status Register(const std::string& action, std::vector<Middleware> per_route, ActionHandler handler);

  std::map<std::string, ActionHandler, std::less<>> routes_;
  std::vector<Middleware> middlewares_;
  std::map<std::string, EventHandler, std::less<>> event_routes_;
  std::vector<EventMiddleware> event_middlewares_;
  std::vector<std::string> request_order_;
  std::vector<std::string> event_order_;
  logging::Logger logger_;
};

std::unique_ptr<Router> NewRouter(const logging::Logger& logger);

template <typename... Components>
base::Status Router::HandleRequest(const std::string& action, Components&&... components) {
  if constexpr (sizeof...(Components) == 0) {
    return base::Fail(fmt::format("no handler provided for action {}", action));
  } else {
    std::vector<Middleware> per_route;
    ActionHandler handler;
    std::optional<base::Error> failure;
    std::size_t index = 0;
    auto take = [&](auto&& component) {
      using C = std::decay_t<decltype(component)>;
      const bool last = ++index == sizeof...(Components);
      if (failure) return;
      if (last) {
        if constexpr (std::is_invocable_r_v<base::Status, C&, const base::Context&, const Request&,
                                            const Response&>) {
          handler = ActionHandler(std::forward<decltype(component)>(component));
          if (!handler) failure = base::Error(fmt::format("no handler provided for action {}", action));
        } else {
          failure = base::Error(fmt::format("last component for action {} is not an ActionHandler", action));
        }
      } else if constexpr (std::is_convertible_v<C, Middleware> &&
                           !std::is_invocable_v<C&, const base::Context&, const Request&, const Response&>) {
        Middleware middleware(std::forward<decltype(component)>(component));
        if (!middleware) {
          failure = base::Error(fmt::format("component for action {} is not middleware", action));
        } else {
          per_route.push_back(std::move(middleware));
        }
      } else {
        failure = base::Error(fmt::format("component for action {} is not middleware", action));
      }
    };
    (take(std::forward<Components>(components)), ...);
    if (failure) return base::Fail(*failure);
    return Register(action, std::move(per_route), std::move(handler));
  }
}

}  // namespace corvane::relay
