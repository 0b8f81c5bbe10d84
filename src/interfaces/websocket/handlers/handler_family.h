// What every handler family builds on: the router it serves, the look-up of its services through
// typed container keys, and the binding of its member handlers to actions.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/key.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/websocket/handlers/event_sender.h"
#include "interfaces/websocket/handlers/message_router.h"
#include "interfaces/websocket/handlers/relay/router.h"

namespace corvane::handlers {

// A family is a struct deriving from FamilyBase that holds the family's own state and its
// handlers as member functions. The relay table owns the family through the bound handlers; the
// family holds the router weakly, so a handler that outlives its router finds it gone.
struct FamilyBase {
  explicit FamilyBase(MessageRouter& router)
      : router(router.weak_from_this()), container(router.Container()), logger(router.Logger()) {}

  // The service under `key`; "service not available" when the container, the name or the instance
  // is missing, or when the name holds another type.
  template <class T>
  base::Result<std::shared_ptr<T>> Lookup(const di::Key<T>& key) const {
    auto c = container.lock();
    if (!c) return base::Fail(fmt::format("service not available: {}", key.name));
    auto found = c->Get(key);
    if (!found)
      return base::Fail(base::Wrap(found.error(), fmt::format("service not available: {}", key.name)));
    if (!*found) return base::Fail(fmt::format("service not available: {}", key.name));
    return std::move(*found);
  }

  // For senders that outlive this router (callbacks, readers): they reach the link current at
  // each send instead of this router's client.
  EventSender Events() const { return EventSender(logger, container); }

  std::weak_ptr<MessageRouter> router;
  std::weak_ptr<di::Container> container;
  logging::Logger logger;
};

// The one refusal of an action that changes the device, sent to a caller whose web session has
// the read-only role "viewer".
inline constexpr const char* kReadOnlyRoleCode = "FORBIDDEN";
inline constexpr const char* kReadOnlyRoleMessage = "Action not permitted for the viewer role";

// True for the actions that change the device: its state, its network, its catalogue, its MAVLink
// configurations and links, its account binding. Every other action only reads or watches.
bool ChangesDevice(std::string_view action);

// The actions ChangesDevice is true for, in registration order.
const std::vector<std::string_view>& DeviceChangingActions();

// Refuses `action` when it changes the device and the caller has the read-only role: logs the
// refusal and returns true. A `session_id` whose web session the scope does not carry (one the
// registry does not know) has that role; only requests without a session id (the cloud's own) pass
// without a web session.
bool RefusedForReadOnlyRole(const logging::Logger& logger, const base::Context& ctx, std::string_view action,
                            const std::string& session_id);

template <class F>
using RequestMember = base::Status (F::*)(const base::Context&, const relay::Request&,
                                          const relay::Response&);
template <class F>
using EventMember = base::Status (F::*)(const base::Context&, const relay::EventRequest&);

// Binds `action` to a request handler of `family`; the binding shares the family. An action that
// changes the device is answered kReadOnlyRoleCode for a read-only caller before the handler runs.
template <class F>
base::Status BindRequest(relay::Router& relay, const std::string& action, std::shared_ptr<F> family,
                         RequestMember<F> handler) {
  return relay.HandleRequest(
      action, [family = std::move(family), handler, changes = ChangesDevice(action)](
                  const base::Context& ctx, const relay::Request& request, const relay::Response& response) {
        if (changes && RefusedForReadOnlyRole(family->logger, ctx, request.Action, request.SessionID))
          return response.SendError(kReadOnlyRoleCode, kReadOnlyRoleMessage);
        return ((*family).*handler)(ctx, request, response);
      });
}

// A function that binds request actions of `family`, logging a binding the relay refuses.
template <class F>
auto RequestBinder(relay::Router& relay, const logging::Logger& log, std::shared_ptr<F> family) {
  return [&relay, log, family = std::move(family)](const std::string& action, RequestMember<F> handler) {
    if (auto st = BindRequest(relay, action, family, handler); !st)
      log.WithError(st.error()).WithField("action", action).Error("Failed to register action");
  };
}

// Binds `action` to an event handler of `family`; the binding shares the family. An event that
// changes the device is refused for a read-only caller before the handler runs: the router logs
// the returned failure, and nothing is sent.
template <class F>
void BindEvent(relay::Router& relay, const std::string& action, std::shared_ptr<F> family,
               EventMember<F> handler) {
  relay.HandleEvent(
      action,
      [family = std::move(family), handler, changes = ChangesDevice(action)](
          const base::Context& ctx, const relay::EventRequest& event) -> base::Status {
        if (changes && RefusedForReadOnlyRole(family->logger, ctx, event.Action, event.SessionID))
          return base::Fail(kReadOnlyRoleMessage);
        return ((*family).*handler)(ctx, event);
      });
}

// One action of a family's table.
struct ActionName {
  const char* name;
  bool event = false;
};

// Binds actions whose handlers this build does not have: a request is answered
// SERVICE_UNAVAILABLE "action <name> is not available on this device"; an event returns that
// failure to the router, which logs it.
void BindUnavailable(MessageRouter& router, std::initializer_list<ActionName> actions);

// Decodes the request's payload into `params`; on failure answers `code` with the decoding
// failure's text and returns the send's result in `replied`.
template <class P>
bool DecodeOrReply(const relay::Request& request, const relay::Response& response, P& params,
                   base::Status& replied, const char* code = "INVALID_PAYLOAD") {
  if (auto st = request.ProcessPayload(params); !st) {
    replied = response.SendError(code, st.error().Message());
    return false;
  }
  return true;
}

}  // namespace corvane::handlers
