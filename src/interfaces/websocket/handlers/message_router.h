// The dispatcher of cloud messages: owns the relay action table and the message client, puts the
// caller's web session into each handler's scope, bounds every request handler in time, and sends
// the events that handlers raise.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/rate_limiter.h"
#include "base/worker_pool.h"
#include "infrastructure/di/container.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/websocket/handlers/relay/router.h"
#include "message/client.h"
#include "message/envelope.h"

namespace corvane::session {
class WebSession;
}

namespace corvane::handlers {

class MessageRouter;

// How long a request handler may run before the caller is answered "TIMEOUT". Whoever settles a
// request past it answers "TIMEOUT", once: the deadline's own callback, or a handler that returns
// a failure (no reply of its own) after the deadline, before that callback ran.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// How long a router being destroyed waits for its request handlers, whose scopes have ended; a
// handler stuck past it finishes on its own.
inline constexpr std::chrono::seconds kHandlerJoinBound{2};
// Requests whose handler runs within its deadline, at most, over every web session and the cloud's
// own; each holds a worker of the router's pool. A handler past its deadline no longer counts.
inline constexpr std::size_t kMaxRequestsInFlight = 64;
// Of those, kept for the cloud's own requests (envelopes without a session id), which run side by
// side up to this many; the web sessions share the rest, each running one request at a time.
inline constexpr std::size_t kCloudRequestsInFlight = 16;
// Envelopes waiting behind a web session's running one, at most per session: a request past it is
// answered "TOO_MANY_REQUESTS" at once and an event past it is dropped, so one browser's flood
// never stops the link's reads for the others.
inline constexpr std::size_t kMaxWaitingPerSession = 64;
// Requests dispatched and not yet settled (running or waiting), over every session; the next one
// waits for room, so only the cloud's own flood or one from many web sessions at once slows the
// link's reads down.
inline constexpr std::size_t kMaxRequestsAdmitted = 1024;
// Handlers still running past their deadline (each keeps its worker), at most in all, per web
// session, and of the cloud's own: beyond its bound, a request that needs a handler is answered
// "TOO_MANY_REQUESTS" at once until one of them ends, so never-ending handlers cannot grow the
// threads without limit, and one session's cannot use up the others' room.
inline constexpr std::size_t kMaxStuckHandlers = 2 * kMaxRequestsInFlight;
inline constexpr std::size_t kMaxStuckPerSession = 16;
inline constexpr std::size_t kMaxStuckOfTheCloud = 2 * kCloudRequestsInFlight;
// Envelopes other than requests dispatched and not yet handled, at most; the next one waits, so a
// flood of events slows the link's reads down instead of growing a queue.
inline constexpr std::size_t kMaxEventsInFlight = 1024;
// The error code of the two refusals above.
inline constexpr std::string_view kTooManyRequests = "TOO_MANY_REQUESTS";

struct MessageRouterOptions {
  std::chrono::nanoseconds request_timeout = kRequestTimeout;
  // Registered on this router after every other family, in this order.
  std::vector<std::function<void(MessageRouter&)>> families = {};
};

// A scope that carries `web_session` for the handlers below it.
base::Context WithSession(const base::Context& ctx, std::shared_ptr<session::WebSession> web_session);
// The web session the scope carries, or nullptr.
std::shared_ptr<session::WebSession> SessionFromContext(const base::Context& ctx);

class MessageRouter;

// A registration run on every router built from now on, after the fixed handler families.
using HandlerFamily = std::function<void(MessageRouter&)>;

// Appends to the process-wide list of extra families; the list only grows. Thread-safe. Called
// explicitly (by tests that build routers in-process), never from a static initialiser. A family
// must not capture state that may die before the last router is built; it may look its state up
// through MessageRouter::Container().
void AddHandlerFamily(HandlerFamily family);

// The families of this build beyond the fixed ones, registered by every router after them. The
// library's definition registers none; a build with families of its own (the agent's test build)
// defines this function itself, and its definition replaces the library's at link time.
void RegisterBuildFamilies(MessageRouter& router);

// Thread-safety: OfferMessage is called by one listener at a time (its order is the order it
// keeps); ProcessMessage, SendEvent and the relay Responses may be used from any thread. The
// action table is filled during construction and only read afterwards.
class MessageRouter : public std::enable_shared_from_this<MessageRouter> {
 public:
  // Receives the result of one dispatched envelope, once, on any thread.
  using DispatchDone = std::function<void(base::Status)>;

  // Use NewMessageRouter; the router is usable only once it has been configured there.
  MessageRouter(logging::Logger logger, std::shared_ptr<di::Container> container,
                std::shared_ptr<message::Client> client, MessageRouterOptions options);
  MessageRouter(const MessageRouter&) = delete;
  MessageRouter& operator=(const MessageRouter&) = delete;
  // Ends the scopes of the running request handlers and waits up to kHandlerJoinBound for them.
  ~MessageRouter();

  // Dispatches one received envelope: requests and events to the relay table; any other kind is
  // refused with "unsupported message type: <type>" and nothing is sent back.
  base::Status ProcessMessage(const message::Envelope& envelope);

  // Sends an "event" envelope to `session_id`; a missing payload goes out as JSON null. Returns
  // the client's result (a failure is logged).
  base::Status SendEvent(const std::string& action, std::optional<message::Json> payload,
                         const std::string& session_id);

  // Dispatches like ProcessMessage without waiting for any handler, and never waits: without room
  // it takes nothing (`envelope` and `done` stay the caller's) and returns the wait for room, which
  // also ends at StopDispatch; offer again after it. An empty RoomWait when dispatched: `done` then
  // gets what ProcessMessage would have returned once it is known (at once for what is refused or
  // answered by the table itself, else when the handler returns, at its deadline, or at
  // StopDispatch). Room: at most kMaxRequestsAdmitted requests and kMaxEventsInFlight other
  // envelopes are in flight.
  //
  // Order is kept per web session (the envelope's session id): a web session's envelopes run one
  // at a time in the order received, each until it ends or its request reaches its deadline. The
  // cloud's own envelopes (without a session id) are a lane of their own whose requests run side
  // by side (kCloudRequestsInFlight); any other envelope of it runs after its earlier requests
  // have their results, and its later envelopes start after it. Sessions run beside each other; a
  // web session waits for another only while the web sessions' share of kMaxRequestsInFlight is
  // taken, and then starts in turn. Requests run on the router's pool, the other envelopes on the
  // event pool. Past kMaxWaitingPerSession waiting in its web session, a request is answered
  // "TOO_MANY_REQUESTS" and an event is dropped (`done` gets the failure).
  base::RoomWait OfferMessage(message::Envelope& envelope, DispatchDone& done);

  // Reads the client's envelope queue and offers each envelope (OfferMessage, waiting for room)
  // until `ctx` ends or the queue closes. Always succeeds.
  base::Status ListenForMessages(const base::Context& ctx);

  // Closes every shell of the terminal session registry (the terminal family's; nothing when the
  // registry cannot be looked up).
  base::Status Close();

  // Ends the waits of dispatches in progress and of later ones: a request whose handler still runs
  // is left without a reply from the router (the handler's scope ends; what it sends still goes
  // out). Called when the router's listener stops, so that a stop never waits for a handler.
  void StopDispatch() { end_lifetime_(); }

  // The action table, for the handler families.
  relay::Router& Relay() { return router_; }
  // The service container, or nullptr once it is gone.
  std::shared_ptr<di::Container> Container() const { return container_.lock(); }
  const std::shared_ptr<message::Client>& Client() const { return client_; }
  const logging::Logger& Logger() const { return logger_; }
  std::chrono::nanoseconds RequestTimeout() const { return options_.request_timeout; }

 private:
  friend base::Result<std::shared_ptr<MessageRouter>> NewMessageRouter(logging::Logger,
                                                                       std::shared_ptr<di::Container>,
                                                                       MessageRouterOptions);

  class InFlight;
  class Lanes;
  struct Admission;

  // Counted in flight already: into the session's lane.
  void admit(message::Envelope envelope, DispatchDone done);
  // Hands a request to the table; `finished` runs once its result is known, after `done`.
  void startDispatchedRequest(message::RequestMessage request, DispatchDone done,
                              std::function<void()> finished);
  // Runs any other envelope on the event pool (inline once the pool is gone); `finished` runs
  // after `done`.
  void startDispatchedEnvelope(message::Envelope envelope, DispatchDone done, std::function<void()> finished);

  void logReceived(const message::RequestMessage& request) const;
  void configureMiddleware();
  relay::Middleware deadlineMiddleware();
  // Runs `handler` on the pool under a scope that ends at `timeout` or at StopDispatch; `done` gets
  // the handler's result, or at the end of the scope the "TIMEOUT" reply's (or "message router
  // stopped"), whichever comes first.
  static void startRequest(const std::weak_ptr<MessageRouter>& weak,
                           const std::shared_ptr<const relay::ActionHandler>& handler,
                           std::chrono::nanoseconds timeout, const logging::Logger& logger,
                           const base::Context& ctx, const relay::Request& request,
                           const relay::Response& response, DispatchDone done);
  relay::Middleware sessionMiddleware();
  relay::EventMiddleware eventSessionMiddleware();
  std::shared_ptr<session::WebSession> existingSession(const std::string& session_id) const;

  logging::Logger logger_;
  // Unsolicited responses [0] and errors [1] from the cloud: each logged at most once a second.
  std::array<base::RateLimiter, 2> unknown_types_;
  // The container owns the published router, so the router keeps only a weak reference.
  std::weak_ptr<di::Container> container_;
  std::shared_ptr<message::Client> client_;
  relay::Router router_;
  MessageRouterOptions options_;
  // Ends with StopDispatch.
  base::Context lifetime_;
  base::Context::CancelFunc end_lifetime_;
  // Runs the request handlers; the destructor waits for them up to kHandlerJoinBound. A handler
  // past its deadline keeps its worker, so the cap leaves room for the stuck ones.
  base::WorkerPool requests_{"message-router-requests",
                             {.max_workers = kMaxRequestsInFlight + kMaxStuckHandlers, .max_queue = 256}};
  // Sends the "TIMEOUT" replies, so that they never wait for a worker of the handlers.
  base::WorkerPool timeouts_{"message-router-timeouts", {.max_workers = 4, .max_queue = 1024}};
  // Runs the envelopes other than requests, one at a time per web session.
  base::WorkerPool events_{"message-router-events", {.max_workers = 64, .max_queue = kMaxEventsInFlight}};
  // The requests OfferMessage has handed on and whose result is not known yet.
  std::shared_ptr<InFlight> in_flight_;
  // The same for the other envelopes.
  std::shared_ptr<InFlight> events_in_flight_;
  // The order of each session's envelopes, the shares of the requests in flight, and the handlers
  // stuck past their deadline.
  std::shared_ptr<Lanes> lanes_;
};

// Builds a router over the container's `messageClient` (required) with its middlewares and every
// handler family registered.
base::Result<std::shared_ptr<MessageRouter>> NewMessageRouter(logging::Logger logger,
                                                              std::shared_ptr<di::Container> container,
                                                              MessageRouterOptions options);
inline base::Result<std::shared_ptr<MessageRouter>> NewMessageRouter(
    logging::Logger logger, std::shared_ptr<di::Container> container) {
  return NewMessageRouter(std::move(logger), std::move(container), MessageRouterOptions{});
}

}  // namespace corvane::handlers
