#include "interfaces/websocket/handlers/message_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "domain/session/web_session.h"
#include "infrastructure/di/keys.h"
#include "interfaces/websocket/handlers/event_sender.h"
#include "interfaces/websocket/handlers/handler_families.h"

namespace corvane::handlers {

namespace {

// The scope key of the web session; no other code writes it.
constexpr std::string_view kWebSessionKey = "corvane.handlers.web_session";

std::mutex& FamiliesMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Never destroyed: routers may be built while the process exits.
std::vector<HandlerFamily>& Families() {
  static auto* families = new std::vector<HandlerFamily>();
  return *families;
}

std::vector<HandlerFamily> CopyFamilies() {
  std::lock_guard lock(FamiliesMu());
  return Families();
}

// The scope key of an asynchronous dispatch's reply sink.
constexpr std::string_view kReplySinkKey = "corvane.handlers.reply_sink";

// The hand-over of one handler's result to a dispatch that waits for it.
class ResultSlot {
 public:
  void Put(base::Status status) {
    {
      std::lock_guard lock(mu_);
      result_.emplace(std::move(status));
    }
    cv_.notify_all();
  }

  base::Status Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> result_;
};

// Where an asynchronous dispatch wants its request's result. The first deadline middleware that
// sees it takes it, so a handler that runs another action through the table waits for that one.
class ReplySink {
 public:
  explicit ReplySink(MessageRouter::DispatchDone done) : done_(std::move(done)) {}

  MessageRouter::DispatchDone Take() {
    if (taken_.exchange(true)) return nullptr;
    return std::move(done_);
  }
  bool Taken() const { return taken_.load(); }

 private:
  std::atomic<bool> taken_{false};
  MessageRouter::DispatchDone done_;
};

// One request handed to the pool. Settled once: by the handler's return, by the end of its scope
// (the deadline or a stop), or by a failure to start it.
struct PendingRequest {
  std::atomic<bool> settled{false};
  MessageRouter::DispatchDone done;
  base::Context::CancelFunc end_scope;
  std::optional<base::Context> lifetime;
  std::uint64_t on_stop = 0;
  // Whether the handler returned, and whether it was counted stuck at its deadline; the handler's
  // return and the deadline decide under `mu` which of them the count sees.
  std::mutex mu;
  bool returned = false;
  bool stuck = false;

  // True for the one caller that settles the request; it lets go of the stop callback.
  bool Settle() {
    if (settled.exchange(true)) return false;
    if (lifetime) lifetime->RemoveOnDone(on_stop);
    return true;
  }
  void Finish(base::Status status) {
    auto d = std::move(done);
    if (d) d(std::move(status));
  }
};

// Runs a request handler, containing an exception as an "INTERNAL_ERROR" reply and an error result.
base::Status RunHandler(const relay::ActionHandler& handler, const base::Context& ctx,
                        const relay::Request& request, const relay::Response& response,
                        const logging::Logger& logger) {
  std::string what;
  try {
    return handler(ctx, request, response);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  base::Error err(fmt::format("request handler panicked: {}", what));
  logger.WithError(err)
      .WithFields({{"action", request.Action}, {"request_id", request.RequestID}})
      .Error("Request handler panicked");
  if (auto st = response.SendError("INTERNAL_ERROR", "Internal error"); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} (and the error reply failed: {})", err.Message(), st.error().Message()), err));
  }
  return base::Fail(err);
}

// The one "TIMEOUT" answer of a request settled past its deadline.
base::Status AnswerTimeout(const relay::Response& response, const logging::Logger& logger,
                           std::chrono::nanoseconds timeout) {
  logger
      .WithFields({{"action", response.Action()}, {"request_id", response.RequestID()}, {"timeout", timeout}})
      .Warn("Request timed out");
  return response.SendError("TIMEOUT", "Request timed out");
}

std::string_view TypeName(const message::Envelope& envelope) {
  switch (envelope.index()) {
    case 0:
      return "message.RequestMessage";
    case 1:
      return "message.ResponseMessage";
    case 2:
      return "message.EventMessage";
    default:
      return "message.ErrorMessage";
  }
}

}  // namespace

// Counts the requests handed on whose result is not known yet. Each wait also ends with the scope
// it is given (the router's lifetime: a stopped router settles every request at once anyway).
class MessageRouter::InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  // Waits while `limit` requests are in flight, then counts one more.
  void Enter(std::size_t limit, const base::Context& scope) {
    std::unique_lock lock(mu_);
    waitUntil(lock, scope, [&] { return count_ < limit; });
    ++count_;
  }
  // Counts one more unless `limit` are in flight.
  bool TryEnter(std::size_t limit) {
    std::lock_guard lock(mu_);
    if (count_ >= limit) return false;
    ++count_;
    return true;
  }
  // Runs `fn` once fewer than `limit` are in flight or `scope` has ended: at once when that holds
  // already, else on the thread of the next Leave (or the end of the scope), outside the lock.
  void OnRoom(std::size_t limit, const base::Context& scope, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (count_ >= limit && !scope.Done()) {
        waiters_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  void Leave() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      --count_;
      waiters.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& fn : waiters) fn();
  }
  // Runs the room callbacks (the scope they were given has ended).
  void WakeAll() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      waiters.swap(waiters_);
    }
    for (auto& fn : waiters) fn();
  }
  // Waits until no request is in flight.
  void WaitIdle(const base::Context& scope) {
    std::unique_lock lock(mu_);
    waitUntil(lock, scope, [&] { return count_ == 0; });
  }

 private:
  template <typename Ready>
  void waitUntil(std::unique_lock<std::mutex>& lock, const base::Context& scope, Ready ready) {
    if (ready()) return;
    lock.unlock();
    // The scope may run this after RemoveOnDone on its own thread, so it holds the counter weakly.
    const auto wake = scope.OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        { std::lock_guard inner(self->mu_); }
        self->cv_.notify_all();
      }
    });
    lock.lock();
    cv_.wait(lock, [&] { return ready() || scope.Done(); });
    lock.unlock();
    scope.RemoveOnDone(wake);
    lock.lock();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;                       // guarded by mu_
  std::vector<std::function<void()>> waiters_;  // guarded by mu_; see OnRoom
};

// The order of each session's envelopes and the shares of the requests in flight. A web session
// runs one envelope at a time in the order received. The cloud's own lane (the empty session id)
// runs its requests side by side up to kCloudRequestsInFlight, and any other envelope of it (a
// barrier) once its earlier requests have finished, holding back everything after it. The web
// sessions together run at most kMaxRequestsInFlight - kCloudRequestsInFlight requests that start
// a handler (`slot`); a web session whose next such request finds that share taken waits for it in
// turn, behind the sessions that found it taken before. A request that starts no handler (an
// unknown action) waits only for its own session. Also counts the handlers still running past
// their deadline. Starts run outside the lock, on the thread that made them possible, and must not
// block.
class MessageRouter::Lanes {
 public:
  using Start = std::function<void()>;

  // Queues `start`, unless kMaxWaitingPerSession already wait in the web session: false then, and
  // `start` is left untouched. The cloud's own lane is bounded by the admission of the dispatch.
  bool Admit(const std::string& session, bool barrier, bool slot, Start& start) {
    std::vector<Start> ready;
    {
      std::lock_guard lock(mu_);
      Lane& lane = lanes_[session];
      if (!session.empty() && lane.queue.size() >= kMaxWaitingPerSession) return false;
      lane.queue.push_back({barrier, slot, std::move(start)});
      pump(session, lane, ready);
    }
    for (auto& r : ready) r();
    return true;
  }

  void Finished(const std::string& session, bool barrier, bool slot) {
    std::vector<Start> ready;
    {
      std::lock_guard lock(mu_);
      auto it = lanes_.find(session);
      if (it == lanes_.end()) return;
      Lane& lane = it->second;
      if (barrier) {
        lane.barrier_running = false;
      } else if (lane.requests > 0) {
        --lane.requests;
        if (slot && !session.empty() && web_requests_ > 0) --web_requests_;
      }
      pump(session, lane, ready);
      // A web slot may have come free: the sessions waiting for one start in turn.
      while (web_requests_ < kWebRequests && !waiting_.empty()) {
        auto next = lanes_.find(waiting_.front());
        waiting_.pop_front();
        if (next == lanes_.end()) continue;
        next->second.waiting_for_room = false;
        pump(next->first, next->second, ready);
      }
      eraseIfIdle(session);
    }
    for (auto& r : ready) r();
  }

  // Whether a new handler of the session may start: false while kMaxStuckHandlers handlers, or
  // the session's own bound of its handlers, still run past their deadline.
  bool MayStartHandler(const std::string& session) const {
    std::lock_guard lock(mu_);
    if (stuck_ >= kMaxStuckHandlers) return false;
    auto it = lanes_.find(session);
    return it == lanes_.end() ||
           it->second.stuck < (session.empty() ? kMaxStuckOfTheCloud : kMaxStuckPerSession);
  }
  // A handler of the session outlived its deadline / ended after it.
  void Stuck(const std::string& session) {
    std::lock_guard lock(mu_);
    ++stuck_;
    ++lanes_[session].stuck;
  }
  void Unstuck(const std::string& session) {
    std::lock_guard lock(mu_);
    auto it = lanes_.find(session);
    if (it == lanes_.end() || it->second.stuck == 0) return;
    --it->second.stuck;
    --stuck_;
    eraseIfIdle(session);
  }

 private:
  static constexpr std::size_t kWebRequests = kMaxRequestsInFlight - kCloudRequestsInFlight;

  struct Item {
    bool barrier;
    bool slot;
    Start start;
  };
  struct Lane {
    std::size_t requests = 0;  // started and not finished
    bool barrier_running = false;
    bool waiting_for_room = false;  // listed in waiting_
    std::size_t stuck = 0;          // handlers past their deadline, still running
    std::deque<Item> queue;
  };

  // REQUIRES: mu_ held.
  void pump(const std::string& session, Lane& lane, std::vector<Start>& ready) {
    const bool web = !session.empty();
    while (!lane.queue.empty() && !lane.barrier_running && !lane.waiting_for_room) {
      Item& next = lane.queue.front();
      if (next.barrier || web) {
        if (lane.requests > 0) return;
      } else if (lane.requests >= kCloudRequestsInFlight) {
        return;
      }
      if (next.barrier) {
        lane.barrier_running = true;
      } else {
        const bool takes_slot = web && next.slot;
        if (takes_slot && web_requests_ >= kWebRequests) {
          lane.waiting_for_room = true;
          waiting_.push_back(session);
          return;
        }
        ++lane.requests;
        if (takes_slot) ++web_requests_;
      }
      ready.push_back(std::move(next.start));
      lane.queue.pop_front();
    }
  }

  // REQUIRES: mu_ held.
  void eraseIfIdle(const std::string& session) {
    auto it = lanes_.find(session);
    if (it == lanes_.end()) return;
    const Lane& lane = it->second;
    if (lane.requests == 0 && !lane.barrier_running && !lane.waiting_for_room && lane.stuck == 0 &&
        lane.queue.empty())
      lanes_.erase(it);
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, Lane> lanes_;  // guarded by mu_; a lane goes once it is idle
  std::deque<std::string> waiting_;              // guarded by mu_; web sessions waiting for a slot
  std::size_t web_requests_ = 0;                 // guarded by mu_; running requests of web sessions
  std::size_t stuck_ = 0;                        // guarded by mu_
};

base::Context WithSession(const base::Context& ctx, std::shared_ptr<session::WebSession> web_session) {
  return base::Context::WithValue(ctx, std::string(kWebSessionKey), std::move(web_session));
}

std::shared_ptr<session::WebSession> SessionFromContext(const base::Context& ctx) {
  const auto* web_session = ctx.ValueAs<std::shared_ptr<session::WebSession>>(kWebSessionKey);
  return web_session ? *web_session : nullptr;
}

void AddHandlerFamily(HandlerFamily family) {
  if (!family) return;
  std::lock_guard lock(FamiliesMu());
  Families().push_back(std::move(family));
}

MessageRouter::MessageRouter(logging::Logger logger, std::shared_ptr<di::Container> container,
                             std::shared_ptr<message::Client> client, MessageRouterOptions options)
    : logger_(logger.WithField("component", "message_router")),
      container_(container),
      client_(std::move(client)),
      router_(logger),
      options_(options),
      lifetime_(base::Context::Background()),
      in_flight_(std::make_shared<InFlight>()),
      events_in_flight_(std::make_shared<InFlight>()),
      lanes_(std::make_shared<Lanes>()) {
  std::tie(lifetime_, end_lifetime_) = base::Context::WithCancel(base::Context::Background());
  // A stop ends the waits for room of OfferMessage too.
  lifetime_.OnDone(
      [requests = std::weak_ptr<InFlight>(in_flight_), events = std::weak_ptr<InFlight>(events_in_flight_)] {
        if (auto r = requests.lock()) r->WakeAll();
        if (auto e = events.lock()) e->WakeAll();
      });
}

MessageRouter::~MessageRouter() {
  end_lifetime_();
  // A handler stuck past the bound holds what it uses and finishes by itself.
  if (!timeouts_.Stop(kHandlerJoinBound)) timeouts_.Abandon();
  if (!events_.Stop(kHandlerJoinBound)) events_.Abandon();
  if (!requests_.Stop(kHandlerJoinBound)) requests_.Abandon();
}

base::Result<std::shared_ptr<MessageRouter>> NewMessageRouter(logging::Logger logger,
                                                              std::shared_ptr<di::Container> container,
                                                              MessageRouterOptions options) {
  if (!container) return base::Fail("failed to get message client: no service container");
  auto client = container->Get(di::kMessageClient);
  if (!client) return base::Fail(base::Wrap(client.error(), "failed to get message client"));
  if (!*client) return base::Fail("failed to get message client: messageClient is empty");

  auto router =
      std::make_shared<MessageRouter>(std::move(logger), std::move(container), std::move(*client), options);
  router->configureMiddleware();
  registerAllHandlers(*router);
  // This build's own, the process-wide ones, then this router's.
  std::vector<HandlerFamily> families{&RegisterBuildFamilies};
  std::ranges::copy(CopyFamilies(), std::back_inserter(families));
  std::ranges::copy(options.families, std::back_inserter(families));
  for (const HandlerFamily& family : families) {
    if (!family) continue;
    try {
      family(*router);
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("failed to register handler family: {}", e.what()));
    } catch (...) {
      return base::Fail("failed to register handler family: unknown exception");
    }
  }
  return router;
}

void MessageRouter::logReceived(const message::RequestMessage& request) const {
  if (!logger_.Enabled(logging::Level::kInfo)) return;  // no fields built for a line not written
  logger_
      .WithFields({{"type", "request"},
                   {"action", request.Action},
                   {"source", request.Source},
                   {"request_id", request.RequestID},
                   {"session_id", request.SessionID}})
      .Infof("Received {} request", request.Action);
}

base::Status MessageRouter::ProcessMessage(const message::Envelope& envelope) {
  if (const auto* request = std::get_if<message::RequestMessage>(&envelope)) {
    logReceived(*request);
    return router_.ProcessRequest(*request, client_);
  }
  if (const auto* event = std::get_if<message::EventMessage>(&envelope)) {
    logger_
        .WithFields({{"type", "event"},
                     {"action", event->Action},
                     {"source", event->Source},
                     {"session_id", event->SessionID}})
        .Infof("Received {} event", event->Action);
    return router_.ProcessEvent(*event);
  }
  const std::string_view type_name = TypeName(envelope);
  if (auto suppressed =
          unknown_types_[std::holds_alternative<message::ErrorMessage>(envelope) ? 1 : 0].Allow())
    logger_.WithFields({{"message_type", type_name}, {"suppressed", *suppressed}})
        .Error("Unknown message type received");
  return base::Fail(fmt::format("unsupported message type: {}", type_name));
}

base::RoomWait MessageRouter::OfferMessage(message::Envelope& envelope, DispatchDone& done) {
  auto* request = std::get_if<message::RequestMessage>(&envelope);
  const std::size_t limit = request ? kMaxRequestsAdmitted : kMaxEventsInFlight;
  const std::shared_ptr<InFlight>& counter = request ? in_flight_ : events_in_flight_;
  if (!counter->TryEnter(limit)) {
    if (!lifetime_.Done()) {
      return [counter, limit, lifetime = lifetime_](std::function<void()> on_room) {
        counter->OnRoom(limit, lifetime, std::move(on_room));
      };
    }
    counter->Enter(limit, lifetime_);  // stopped: no wait
  }
  if (request) logReceived(*request);
  admit(std::move(envelope), std::move(done));
  return {};
}

// One envelope on its way through its session's lane.
struct MessageRouter::Admission {
  message::Envelope envelope;
  DispatchDone done;
};

void MessageRouter::admit(message::Envelope envelope, DispatchDone done) {
  auto* request = std::get_if<message::RequestMessage>(&envelope);
  std::string session;
  if (request) {
    session = request->SessionID;
  } else if (const auto* event = std::get_if<message::EventMessage>(&envelope)) {
    session = event->SessionID;
  }
  const bool barrier = request == nullptr;
  const bool slot = request && router_.HasHandler(request->Action);
  const std::shared_ptr<InFlight>& counter = barrier ? events_in_flight_ : in_flight_;
  auto admission = std::make_shared<Admission>(Admission{std::move(envelope), std::move(done)});
  // What the lane's start and finish hold: the router weakly, the lanes and counters shared.
  auto finished = [lanes = lanes_, in_flight = counter, session, barrier, slot] {
    in_flight->Leave();
    lanes->Finished(session, barrier, slot);
  };
  Lanes::Start start = [weak = weak_from_this(), admission, finished, barrier] {
    auto self = weak.lock();
    if (!self) {
      admission->done(base::Fail("message router stopped"));
      finished();
      return;
    }
    if (barrier) {
      self->startDispatchedEnvelope(std::move(admission->envelope), std::move(admission->done),
                                    std::move(finished));
    } else {
      self->startDispatchedRequest(std::get<message::RequestMessage>(std::move(admission->envelope)),
                                   std::move(admission->done), std::move(finished));
    }
  };
  if (lanes_->Admit(session, barrier, slot, start)) return;

  // The web session has its share waiting already: refused without holding up anyone else.
  counter->Leave();
  if (barrier) {
    admission->done(base::Fail("too many envelopes waiting in the session: event dropped"));
    return;
  }
  const auto& refused = std::get<message::RequestMessage>(admission->envelope);
  logger_.WithFields({{"action", refused.Action}, {"request_id", refused.RequestID}, {"session_id", session}})
      .Warn("Request refused: too many requests waiting in the session");
  admission->done(client_->SendError(
      refused,
      message::ErrorResponse{std::string(kTooManyRequests), "Too many requests waiting", std::nullopt}));
}

void MessageRouter::startDispatchedRequest(message::RequestMessage request, DispatchDone done,
                                           std::function<void()> finished) {
  auto sink = std::make_shared<ReplySink>(
      [done, finished, logger = router_.Logger(), action = request.Action](base::Status st) {
        // What the table logs for a failed handler it waited for.
        if (!st) logger.WithError(st.error()).WithField("action", action).Error("Failed to handle request");
        done(std::move(st));
        finished();
      });
  base::Status st;
  try {
    st = router_.ProcessRequest(
        std::move(request), client_,
        base::Context::WithValue(base::Context::Background(), std::string(kReplySinkKey), sink));
  } catch (const std::exception& e) {
    if (sink->Taken()) return;
    st = base::Fail(fmt::format("failed to dispatch request: {}", e.what()));
  } catch (...) {
    if (sink->Taken()) return;
    st = base::Fail("failed to dispatch request: unknown exception");
  }
  // Refused or answered by the table itself: no handler was started.
  if (!sink->Taken()) {
    done(std::move(st));
    finished();
  }
}

void MessageRouter::startDispatchedEnvelope(message::Envelope envelope, DispatchDone done,
                                            std::function<void()> finished) {
  auto run = [weak = weak_from_this(), envelope = std::make_shared<message::Envelope>(std::move(envelope)),
              done, finished](const base::Context&) {
    base::Status st = base::Fail("message router stopped");
    if (auto self = weak.lock()) {
      // A fault in a middleware or an event handler is the listener's panic, as if the handler had
      // run there: logged, no result, and the session's next envelopes go on.
      std::optional<std::string> panic;
      try {
        st = self->ProcessMessage(*envelope);
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown exception";
      }
      if (panic) {
        self->logger_.WithField("panic", *panic).Error("Message listener panicked");
        finished();
        return;
      }
    }
    done(std::move(st));
    finished();
  };
  if (!events_.Post("event", run)) run(base::Context::Background());
}

base::Status MessageRouter::SendEvent(const std::string& action, std::optional<message::Json> payload,
                                      const std::string& session_id) {
  return SendEventThrough(logger_, client_.get(), action, std::move(payload), session_id);
}

base::Status MessageRouter::ListenForMessages(const base::Context& ctx) {
  logger_.Info("Starting message listener");
  auto queue = client_->ReadMessage();
  for (;;) {
    auto envelope = queue->Receive(ctx);
    if (!envelope) {
      if (ctx.Done()) {
        logger_.Info("Context cancelled, stopping message listener");
      } else {
        logger_.Info("Message channel closed, stopping listener");
      }
      return base::Ok();
    }
    DispatchDone done = [logger = logger_](base::Status st) {
      if (!st) logger.WithError(st.error()).Error("Failed to process message");
    };
    while (base::RoomWait wait = OfferMessage(*envelope, done)) {
      std::promise<void> room;
      auto signalled = room.get_future();
      wait([room = std::make_shared<std::promise<void>>(std::move(room))] { room->set_value(); });
      signalled.wait();  // the wait for room ends at StopDispatch too
    }
  }
}

// Installed before any family registers, so every action is wrapped. The last installed runs
// first: session look-up, then the deadline, then the handler.
void MessageRouter::configureMiddleware() {
  router_.UseRequestMiddleware(deadlineMiddleware());
  router_.UseRequestMiddleware(sessionMiddleware());
  router_.UseEventMiddleware(eventSessionMiddleware());
  logger_.Debug("Middleware configured");
}

// Runs the handler on the router's worker pool for up to the request timeout. At the limit the
// caller is answered "TIMEOUT"; the handler is not stopped (its scope ends), and whatever it sends
// later still goes out. The task holds what the handler uses (the bound handler with its family,
// the request, the response), not the router. Under an asynchronous dispatch the middleware
// returns at once and the dispatch's sink gets the result; otherwise it waits for the result.
relay::Middleware MessageRouter::deadlineMiddleware() {
  return [weak = weak_from_this(), timeout = options_.request_timeout,
          logger = logger_](relay::ActionHandler next) -> relay::ActionHandler {
    auto handler = std::make_shared<const relay::ActionHandler>(std::move(next));
    return [weak, timeout, logger, handler](const base::Context& ctx, const relay::Request& request,
                                            const relay::Response& response) -> base::Status {
      if (const auto* sink = ctx.ValueAs<std::shared_ptr<ReplySink>>(kReplySinkKey); sink && *sink) {
        if (auto done = (*sink)->Take()) {
          startRequest(weak, handler, timeout, logger, ctx, request, response, std::move(done));
          return base::Ok();
        }
      }
      auto slot = std::make_shared<ResultSlot>();
      startRequest(weak, handler, timeout, logger, ctx, request, response,
                   [slot](base::Status st) { slot->Put(std::move(st)); });
      return slot->Wait();
    };
  };
}

void MessageRouter::startRequest(const std::weak_ptr<MessageRouter>& weak,
                                 const std::shared_ptr<const relay::ActionHandler>& handler,
                                 std::chrono::nanoseconds timeout, const logging::Logger& logger,
                                 const base::Context& ctx, const relay::Request& request,
                                 const relay::Response& response, DispatchDone done) {
  auto [task_ctx, end_scope] = base::Context::WithTimeout(ctx, timeout);
  auto pending = std::make_shared<PendingRequest>();
  pending->done = std::move(done);
  pending->end_scope = end_scope;
  // Refuses without a handler: settles the request with `err` and answers `code`.
  auto refuse = [&](const base::Error& err, const std::string& code, const std::string& message) {
    (void)pending->Settle();  // the handler never started: nothing else can settle it
    end_scope();
    logger.WithError(err).WithField("action", request.Action).Error("Failed to start request handler");
    auto st = response.SendError(code, message);
    pending->Finish(st ? base::Status(base::Fail(err)) : std::move(st));
  };
  auto self = weak.lock();
  if (!self)
    return refuse(base::Error("failed to start request handler: message router is gone"), "INTERNAL_ERROR",
                  "Internal error");
  std::shared_ptr<Lanes> lanes = self->lanes_;
  if (!lanes->MayStartHandler(request.SessionID)) {
    return refuse(base::Error("failed to start request handler: too many handlers past their deadline"),
                  std::string(kTooManyRequests), "Too many requests still running past their deadline");
  }
  pending->lifetime = self->lifetime_;
  // A stopped router ends the handler's scope too, so no result waits past a stop.
  pending->on_stop = self->lifetime_.OnDone(end_scope);
  const bool started = self->requests_.Post(
      "request " + request.Action,
      [handler, task_ctx, request, response, pending, lanes, logger, timeout](const base::Context&) {
        base::Status st = RunHandler(*handler, task_ctx, request, response, logger);
        bool was_stuck = false;
        {
          std::lock_guard lock(pending->mu);
          pending->returned = true;
          was_stuck = pending->stuck;
        }
        if (!pending->Settle()) {  // answered at the deadline or the stop already
          if (was_stuck) lanes->Unstuck(request.SessionID);
          return;
        }
        // Past the deadline, before its callback settled the request, and without a reply of its
        // own (a failed result): answered here instead.
        const bool timed_out = !st && task_ctx.Done() && !pending->lifetime->Done();
        pending->end_scope();
        if (timed_out) return pending->Finish(AnswerTimeout(response, logger, timeout));
        pending->Finish(std::move(st));
      });
  if (!started) {
    return refuse(base::Error("failed to start request handler: cannot start task request " + request.Action),
                  "INTERNAL_ERROR", "Internal error");
  }

  // The end of the scope settles the request unless the handler returned first. Runs on the thread
  // that ends the scope (the timer's, or the one that stops the router); the TIMEOUT reply goes out
  // from a pool of its own, so neither that thread nor a full handler pool holds it up. From then
  // on the handler counts as stuck until it returns, and no longer as in flight.
  task_ctx.OnDone([weak, pending, lanes, response, logger, timeout, action = request.Action,
                   session = request.SessionID] {
    if (!pending->Settle()) return;
    if (pending->lifetime->Done()) {
      logger.WithFields({{"action", action}, {"request_id", response.RequestID()}})
          .Warn("Message router stopped while a request was running");
      pending->Finish(base::Fail("message router stopped"));
      return;
    }
    {
      std::lock_guard lock(pending->mu);
      if (!pending->returned) {
        pending->stuck = true;
        lanes->Stuck(session);
      }
    }
    auto reply = [pending, response, logger, timeout](const base::Context&) {
      pending->Finish(AnswerTimeout(response, logger, timeout));
    };
    auto self = weak.lock();
    if (!self || !self->timeouts_.Post("request timeout " + action, reply))
      reply(base::Context::Background());
  });
}

std::shared_ptr<session::WebSession> MessageRouter::existingSession(const std::string& session_id) const {
  if (session_id.empty()) return nullptr;
  auto container = container_.lock();
  if (!container) return nullptr;
  auto manager = container->Get(di::kWebSessionManager);
  if (!manager || !*manager) return nullptr;
  return (*manager)->GetExistingSession(session_id);
}

// Middlewares run on the dispatching listener while the router is alive, so they hold it weakly.
relay::Middleware MessageRouter::sessionMiddleware() {
  return [weak = weak_from_this()](relay::ActionHandler next) -> relay::ActionHandler {
    return [weak, next = std::move(next)](const base::Context& ctx, const relay::Request& request,
                                          const relay::Response& response) -> base::Status {
      auto self = weak.lock();
      if (auto web_session = self ? self->existingSession(request.SessionID) : nullptr) {
        return next(WithSession(ctx, std::move(web_session)), request, response);
      }
      return next(ctx, request, response);
    };
  };
}

relay::EventMiddleware MessageRouter::eventSessionMiddleware() {
  return [weak = weak_from_this()](relay::EventHandler next) -> relay::EventHandler {
    return [weak, next = std::move(next)](const base::Context& ctx,
                                          const relay::EventRequest& event) -> base::Status {
      auto self = weak.lock();
      if (auto web_session = self ? self->existingSession(event.SessionID) : nullptr) {
        return next(WithSession(ctx, std::move(web_session)), event);
      }
      return next(ctx, event);
    };
  };
}

}  // namespace corvane::handlers
