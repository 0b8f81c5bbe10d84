// The dispatcher of cloud messages: owns the relay action table and the message client, puts the
// caller's web session into each handler's scope, bounds every request handler in time, and sends
// the events that handlers raise.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
#include "interfaces/websocket/handlers/request_scheduler.h"
#include "message/client.h"
#include "message/envelope.h"

namespace corvane::session {
class WebSession;
}

namespace corvane::handlers {

class MessageRouter;

// Whoever settles a request past its deadline (kRequestTimeout unless the options say otherwise)
// answers "TIMEOUT", once: the deadline's own callback, or a handler that returns a failure (no
// reply of its own) after the deadline, before that callback ran.
//
// How long a router being destroyed waits for its request handlers, whose scopes have ended; a
// handler stuck past it finishes on its own.
inline constexpr std::chrono::seconds kHandlerJoinBound{2};
// Workers of the request handlers: those within their deadline and those stuck past it.
inline constexpr std::size_t kRequestWorkers = kMaxRequestsInFlight + kMaxStuckHandlers;
// Workers that send the "TIMEOUT" replies, and those that run the envelopes other than requests.
inline constexpr std::size_t kTimeoutWorkers = 4;
inline constexpr std::size_t kEventWorkers = 64;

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
  // StopDispatch). Only the cloud's own envelopes ever wait for room (kMaxRequestsAdmitted
  // requests, kMaxEventsInFlight others); a web session's are refused instead.
  //
  // Order and shares are the RequestScheduler's: a web session's envelopes run one at a time in
  // the order received, each until it ends or its request reaches its deadline; the cloud's own
  // requests run side by side (kCloudRequestsInFlight) and its other envelopes after its earlier
  // requests. Web sessions take the room left to them in turn, the viewers' sessions together at
  // most kViewerRequestsInFlight of it. Requests run on the router's pool, the other envelopes on
  // the event pool. Past kMaxWaitingPerSession waiting in its web session (or kMaxWebWaiting in
  // all), a request is answered "TOO_MANY_REQUESTS" and an event is dropped (`done` gets the
  // failure).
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

  class Dispatcher;
  struct Job;
  class PendingRequest;

  base::Status processOther(const message::Envelope& envelope);
  // The registered handler chain of `action`, or nullptr.
  std::shared_ptr<const relay::ActionHandler> findHandler(const std::string& action) const;
  // Starts what the scheduler let go, on behalf of `dispatcher` (whose router may be gone).
  static void runReady(const std::weak_ptr<MessageRouter>& weak,
                       const std::shared_ptr<Dispatcher>& dispatcher,
                       std::vector<RequestScheduler::Ready> ready);
  void startHandler(const std::shared_ptr<Dispatcher>& dispatcher, RequestScheduler::Id id,
                    RequestScheduler::Time deadline, std::unique_ptr<Job> job);
  void startInline(const std::shared_ptr<Dispatcher>& dispatcher, RequestScheduler::Id id,
                   std::unique_ptr<Job> job);
  void startOther(const std::shared_ptr<Dispatcher>& dispatcher, RequestScheduler::Id id,
                  std::unique_ptr<Job> job);
  void refuseStuck(std::unique_ptr<Job> job);

  void logReceived(const message::RequestMessage& request) const;
  void configureMiddleware();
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
  base::WorkerPool requests_{"message-router-requests", {.max_workers = kRequestWorkers, .max_queue = 256}};
  // Sends the "TIMEOUT" replies, so that they never wait for a worker of the handlers.
  base::WorkerPool timeouts_{"message-router-timeouts", {.max_workers = kTimeoutWorkers, .max_queue = 1024}};
  // Runs the envelopes other than requests, one at a time per web session.
  base::WorkerPool events_{"message-router-events",
                           {.max_workers = kEventWorkers, .max_queue = kMaxEventsInFlight + kMaxWebWaiting}};
  // The handler chains by action, taken from the table once the router is built.
  std::map<std::string, std::shared_ptr<const relay::ActionHandler>, std::less<>> handlers_;
  // The scheduler and the waits for room, shared with the running handlers.
  std::shared_ptr<Dispatcher> dispatcher_;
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
