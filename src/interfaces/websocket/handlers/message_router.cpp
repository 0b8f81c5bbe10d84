#include "interfaces/websocket/handlers/message_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "domain/session/web_session.h"
#include "infrastructure/di/keys.h"
#include "interfaces/websocket/handlers/event_sender.h"
#include "interfaces/websocket/handlers/handler_families.h"

namespace corvane::handlers {

namespace {

// The scope key of the web session; no other code writes it.
constexpr std::string_view kWebSessionKey = "corvane.handlers.web_session";

base::Mutex& FamiliesMu() {
  static auto* mu = new base::Mutex();
  return *mu;
}

// Never destroyed: routers may be built while the process exits.
std::vector<HandlerFamily>& Families() {
  static auto* families = new std::vector<HandlerFamily>();
  return *families;
}

std::vector<HandlerFamily> CopyFamilies() {
  base::MutexLock lock(FamiliesMu());
  return Families();
}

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

// The hand-over of one request's result to a dispatch that waits for it.
class ResultSlot {
 public:
  void Put(base::Status status) {
    {
      base::MutexLock lock(mu_);
      result_.emplace(std::move(status));
    }
    cv_.notify_all();
  }

  base::Status Wait() {
    base::MutexLock lock(mu_);
    cv_.wait(lock, [&]() CORVANE_REQUIRES(mu_) { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<base::Status> result_ CORVANE_GUARDED_BY(mu_);
};

// A held null counts as no payload, as the action table reads it.
std::optional<message::Json> Present(std::optional<message::Json> payload) {
  if (payload && payload->is_null()) return std::nullopt;
  return payload;
}

// Whether the table would hand the request to a handler: it refuses a payload that is not an
// object itself.
bool PayloadAccepted(const message::RequestMessage& request) {
  return !request.Payload || request.Payload->is_null() || request.Payload->is_object();
}

const std::string& SessionOf(const message::Envelope& envelope) {
  static const std::string kNone;
  if (const auto* request = std::get_if<message::RequestMessage>(&envelope)) return request->SessionID;
  if (const auto* event = std::get_if<message::EventMessage>(&envelope)) return event->SessionID;
  return kNone;
}

}  // namespace

// The scheduler behind its lock, and the cloud's waits for room. Shared by the router and the
// handlers it started, which may outlive it.
class MessageRouter::Dispatcher {
 public:
  using Ready = RequestScheduler::Ready;
  using Clock = base::Context::Clock;

  explicit Dispatcher(SchedulerOptions options) : scheduler_(options) {}

  RequestScheduler::Submitted Submit(const std::string& session, Share share, Work work,
                                     std::unique_ptr<ScheduledJob>& job, std::vector<Ready>& ready)
      CORVANE_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return scheduler_.Submit(session, share, work, job, Clock::now(), ready);
  }
  void Finished(RequestScheduler::Id id, std::vector<Ready>& ready) CORVANE_EXCLUDES(mu_) {
    std::vector<std::function<void()>> woken;
    {
      base::MutexLock lock(mu_);
      scheduler_.Finished(id, Clock::now(), ready);
      takeWoken(woken);
    }
    for (auto& fn : woken) fn();
  }
  void Expire(RequestScheduler::Id id, std::vector<Ready>& ready) CORVANE_EXCLUDES(mu_) {
    std::vector<std::function<void()>> woken;
    {
      base::MutexLock lock(mu_);
      (void)scheduler_.Expire(id, Clock::now(), ready);
      takeWoken(woken);
    }
    for (auto& fn : woken) fn();
  }
  // Runs `on_room` once the cloud's lane has room for `work` or `lifetime` has ended: at once when
  // that holds already, else on the thread that makes the room (outside the lock).
  void OnRoom(Work work, const base::Context& lifetime, std::function<void()> on_room) CORVANE_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (!scheduler_.CloudHasRoom(work) && !lifetime.Done()) {
        (work == Work::kBarrier ? other_waiters_ : request_waiters_).push_back(std::move(on_room));
        return;
      }
    }
    on_room();
  }
  // Runs every wait for room (their lifetime has ended).
  void WakeAll() CORVANE_EXCLUDES(mu_) {
    std::vector<std::function<void()>> woken;
    {
      base::MutexLock lock(mu_);
      woken.swap(request_waiters_);
      std::ranges::move(other_waiters_, std::back_inserter(woken));
      other_waiters_.clear();
    }
    for (auto& fn : woken) fn();
  }

 private:
  void takeWoken(std::vector<std::function<void()>>& out) CORVANE_REQUIRES(mu_) {
    if (!request_waiters_.empty() && scheduler_.CloudHasRoom(Work::kHandler)) {
      std::ranges::move(request_waiters_, std::back_inserter(out));
      request_waiters_.clear();
    }
    if (!other_waiters_.empty() && scheduler_.CloudHasRoom(Work::kBarrier)) {
      std::ranges::move(other_waiters_, std::back_inserter(out));
      other_waiters_.clear();
    }
  }

  base::Mutex mu_;
  RequestScheduler scheduler_ CORVANE_GUARDED_BY(mu_);
  std::vector<std::function<void()>> request_waiters_ CORVANE_GUARDED_BY(mu_);
  std::vector<std::function<void()>> other_waiters_ CORVANE_GUARDED_BY(mu_);
};

// One envelope on its way through the scheduler.
struct MessageRouter::Job : ScheduledJob {
  message::Envelope envelope;
  DispatchDone done;
  std::shared_ptr<session::WebSession> web_session;  // a request's, when its session is known
  std::shared_ptr<const relay::ActionHandler> handler;
};

// One request handed to a worker, and its reply: settled once, by the handler's return, by the
// end of its scope (the deadline or a stop), or by a failure to start it. Whoever settles it
// hands its result to `done`; the handler itself gets the Response.
class MessageRouter::PendingRequest {
 public:
  PendingRequest(relay::Request req, const std::shared_ptr<message::Client>& client,
                 const logging::Logger& table_logger)
      : request(std::move(req)), response(client, request, table_logger) {}

  // True for the one caller that settles the request.
  bool Settle() { return !settled_.exchange(true, std::memory_order_acq_rel); }
  // Hands the result on (a failure logged as the table logs a failed handler) and lets the
  // scheduler go on.
  void Finish(base::Status status, const logging::Logger& table_logger) {
    if (!status)
      table_logger.WithError(status.error())
          .WithField("action", request.Action)
          .Error("Failed to handle request");
    auto d = std::move(done);
    if (d) d(std::move(status));
  }
  // The handler returned.
  void Finished() {
    std::vector<RequestScheduler::Ready> ready;
    dispatcher->Finished(id, ready);
    if (!ready.empty()) runReady(router, dispatcher, std::move(ready));
  }
  // The request was settled at the end of its scope while the handler may still run.
  void Expired() {
    std::vector<RequestScheduler::Ready> ready;
    dispatcher->Expire(id, ready);
    if (!ready.empty()) runReady(router, dispatcher, std::move(ready));
  }

  std::weak_ptr<MessageRouter> router;
  std::shared_ptr<Dispatcher> dispatcher;
  RequestScheduler::Id id = 0;
  std::shared_ptr<const relay::ActionHandler> handler;
  relay::Request request;
  relay::Response response;
  base::Context ctx = base::Context::Background();
  base::Context::CancelFunc end_scope;
  base::Context lifetime = base::Context::Background();
  DispatchDone done;
  logging::Logger logger;        // the router's
  logging::Logger table_logger;  // the action table's
  std::chrono::nanoseconds timeout{};

 private:
  std::atomic<bool> settled_{false};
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
  base::MutexLock lock(FamiliesMu());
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
      dispatcher_(std::make_shared<Dispatcher>(SchedulerOptions{.timeout = options.request_timeout})) {
  std::tie(lifetime_, end_lifetime_) = base::Context::WithCancel(base::Context::Background());
  // A stop ends the waits for room of OfferMessage too.
  lifetime_.OnDone([dispatcher = std::weak_ptr<Dispatcher>(dispatcher_)] {
    if (auto d = dispatcher.lock()) d->WakeAll();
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
  // Shared with the handlers that run, which may outlive the router.
  for (const std::string& action : router->router_.RequestActions()) {
    if (auto handler = router->router_.GetHandler(action))
      router->handlers_.emplace(action, std::make_shared<const relay::ActionHandler>(std::move(*handler)));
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
  if (!std::holds_alternative<message::RequestMessage>(envelope)) return processOther(envelope);
  auto slot = std::make_shared<ResultSlot>();
  message::Envelope offered = envelope;
  DispatchDone done = [slot](base::Status st) { slot->Put(std::move(st)); };
  while (base::RoomWait wait = OfferMessage(offered, done)) {
    std::promise<void> room;
    auto signalled = room.get_future();
    wait([room = std::make_shared<std::promise<void>>(std::move(room))] { room->set_value(); });
    signalled.wait();  // the wait for room ends at StopDispatch too
  }
  return slot->Wait();
}

base::Status MessageRouter::processOther(const message::Envelope& envelope) {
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

std::shared_ptr<const relay::ActionHandler> MessageRouter::findHandler(const std::string& action) const {
  if (auto it = handlers_.find(action); it != handlers_.end()) return it->second;
  // Registered after the router was built.
  auto handler = router_.GetHandler(action);
  return handler ? std::make_shared<const relay::ActionHandler>(std::move(*handler)) : nullptr;
}

base::RoomWait MessageRouter::OfferMessage(message::Envelope& envelope, DispatchDone& done) {
  auto* request = std::get_if<message::RequestMessage>(&envelope);
  const std::string session = SessionOf(envelope);
  Work work = Work::kBarrier;
  Share share = Share::kCloud;
  auto job = std::make_unique<Job>();
  if (request) {
    job->handler = PayloadAccepted(*request) ? findHandler(request->Action) : nullptr;
    work = job->handler ? Work::kHandler : Work::kInline;
    if (!session.empty()) {
      share = Share::kViewer;  // a web session the registry does not hold is a viewer
      if (work == Work::kHandler) {
        job->web_session = existingSession(session);
        if (job->web_session && job->web_session->GetUserRole() != session::kViewerRole)
          share = Share::kOther;
      }
    }
  }
  // What the "received" line says, kept only when it is written: the envelope may start on
  // another thread once submitted.
  std::optional<message::RequestMessage> received;
  if (request && logger_.Enabled(logging::Level::kInfo))
    received = message::RequestMessage{request->Action, std::nullopt, request->Source, request->RequestID,
                                       request->SessionID};
  job->envelope = std::move(envelope);
  job->done = std::move(done);
  std::unique_ptr<ScheduledJob> queued = std::move(job);
  std::vector<RequestScheduler::Ready> ready;
  const auto submitted = dispatcher_->Submit(session, share, work, queued, ready);
  if (submitted.admission == RequestScheduler::Admission::kNoRoom && !lifetime_.Done()) {
    // Not taken: the caller keeps the envelope and offers it again once there is room.
    auto& back = static_cast<Job&>(*queued);
    envelope = std::move(back.envelope);
    done = std::move(back.done);
    return [dispatcher = dispatcher_, work, lifetime = lifetime_](std::function<void()> on_room) {
      dispatcher->OnRoom(work, lifetime, std::move(on_room));
    };
  }
  if (received) logReceived(*received);
  if (submitted.admission == RequestScheduler::Admission::kNoRoom) {
    static_cast<Job&>(*queued).done(base::Fail("message router stopped"));
    return {};
  }
  if (submitted.admission == RequestScheduler::Admission::kTooManyWaiting) {
    auto& refused = static_cast<Job&>(*queued);
    if (!request) {
      refused.done(base::Fail("too many envelopes waiting in the session: event dropped"));
      return {};
    }
    const auto& msg = std::get<message::RequestMessage>(refused.envelope);
    logger_.WithFields({{"action", msg.Action}, {"request_id", msg.RequestID}, {"session_id", session}})
        .Warn("Request refused: too many requests waiting in the session");
    refused.done(client_->SendError(msg, message::ErrorResponse{std::string(kTooManyRequests),
                                                                "Too many requests waiting", std::nullopt}));
    return {};
  }
  if (!ready.empty()) runReady(weak_from_this(), dispatcher_, std::move(ready));
  return {};
}

namespace {

// What a thread starts while it is starting others already: runReady queues it there instead of
// nesting (an inline answer lets the next envelope go, which may be answered inline too).
struct Draining {
  std::weak_ptr<MessageRouter> router;
  std::shared_ptr<void> dispatcher;
  RequestScheduler::Ready ready;
};
thread_local std::vector<Draining>* tl_draining = nullptr;

}  // namespace

void MessageRouter::runReady(const std::weak_ptr<MessageRouter>& weak,
                             const std::shared_ptr<Dispatcher>& dispatcher,
                             std::vector<RequestScheduler::Ready> ready) {
  if (tl_draining) {
    for (auto& r : ready) tl_draining->push_back({weak, dispatcher, std::move(r)});
    return;
  }
  std::vector<Draining> queue;
  queue.reserve(ready.size());
  for (auto& r : ready) queue.push_back({weak, dispatcher, std::move(r)});
  tl_draining = &queue;
  struct EndDraining {
    ~EndDraining() { tl_draining = nullptr; }
  } end_draining;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    Draining item = std::move(queue[i]);
    auto owner = std::static_pointer_cast<Dispatcher>(item.dispatcher);
    std::unique_ptr<Job> job(static_cast<Job*>(item.ready.job.release()));
    auto self = item.router.lock();
    if (!self) {
      job->done(base::Fail("message router stopped"));
      if (item.ready.verdict == RequestScheduler::Verdict::kStart) {
        std::vector<RequestScheduler::Ready> next;
        owner->Finished(item.ready.id, next);
        for (auto& r : next) queue.push_back({item.router, owner, std::move(r)});
      }
      continue;
    }
    if (item.ready.verdict == RequestScheduler::Verdict::kTooManyStuck) {
      self->refuseStuck(std::move(job));
      continue;
    }
    switch (item.ready.work) {
      case Work::kHandler:
        self->startHandler(owner, item.ready.id, item.ready.deadline, std::move(job));
        break;
      case Work::kInline:
        self->startInline(owner, item.ready.id, std::move(job));
        break;
      case Work::kBarrier:
        self->startOther(owner, item.ready.id, std::move(job));
        break;
    }
  }
}

void MessageRouter::refuseStuck(std::unique_ptr<Job> job) {
  auto& msg = std::get<message::RequestMessage>(job->envelope);
  relay::Request request{std::move(msg.Action), std::move(msg.SessionID), std::move(msg.RequestID),
                         std::nullopt};
  const relay::Response response(client_, request, router_.Logger());
  base::Error err("failed to start request handler: too many handlers past their deadline");
  logger_.WithError(err).WithField("action", request.Action).Error("Failed to start request handler");
  auto st = response.SendError(std::string(kTooManyRequests),
                               "Too many requests still running past their deadline");
  job->done(st ? base::Status(base::Fail(err)) : std::move(st));
}

void MessageRouter::startInline(const std::shared_ptr<Dispatcher>& dispatcher, RequestScheduler::Id id,
                                std::unique_ptr<Job> job) {
  base::Status st;
  try {
    st = router_.ProcessRequest(std::get<message::RequestMessage>(std::move(job->envelope)), client_);
  } catch (const std::exception& e) {
    st = base::Fail(fmt::format("failed to dispatch request: {}", e.what()));
  } catch (...) {
    st = base::Fail("failed to dispatch request: unknown exception");
  }
  job->done(std::move(st));
  std::vector<RequestScheduler::Ready> ready;
  dispatcher->Finished(id, ready);
  if (!ready.empty()) runReady(weak_from_this(), dispatcher, std::move(ready));
}

void MessageRouter::startOther(const std::shared_ptr<Dispatcher>& dispatcher, RequestScheduler::Id id,
                               std::unique_ptr<Job> job) {
  auto shared_job = std::shared_ptr<Job>(std::move(job));
  auto run = [weak = weak_from_this(), dispatcher, id, job = shared_job](const base::Context&) {
    base::Status st = base::Fail("message router stopped");
    bool panicked = false;
    if (auto self = weak.lock()) {
      // A fault in a middleware or an event handler is the listener's panic, as if the handler had
      // run there: logged, no result, and the session's next envelopes go on.
      std::optional<std::string> panic;
      try {
        st = self->processOther(job->envelope);
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown exception";
      }
      if (panic) {
        self->logger_.WithField("panic", *panic).Error("Message listener panicked");
        panicked = true;
      }
    }
    if (!panicked) job->done(std::move(st));
    std::vector<RequestScheduler::Ready> ready;
    dispatcher->Finished(id, ready);
    if (!ready.empty()) runReady(weak, dispatcher, std::move(ready));
  };
  if (events_.Post("event", run)) return;
  // No thread for it (a thread limit) or a stopped router: dropped and said so, never run on the
  // link's I/O thread, which it could hold up.
  logger_.Error("Failed to start event handler: cannot start a thread; event dropped");
  shared_job->done(base::Fail("failed to start event handler: event dropped"));
  std::vector<RequestScheduler::Ready> ready;
  dispatcher->Finished(id, ready);
  if (!ready.empty()) runReady(weak_from_this(), dispatcher, std::move(ready));
}

// Runs the handler on the router's pool under a scope that ends at the deadline or at
// StopDispatch. At the deadline the caller is answered "TIMEOUT"; the handler is not stopped (its
// scope ends), and whatever it sends later still goes out. The task holds what the handler uses
// (the bound handler with its family, the request, the response, the scheduler), not the router.
void MessageRouter::startHandler(const std::shared_ptr<Dispatcher>& dispatcher, RequestScheduler::Id id,
                                 RequestScheduler::Time deadline, std::unique_ptr<Job> job) {
  auto& msg = std::get<message::RequestMessage>(job->envelope);
  auto pending = std::make_shared<PendingRequest>(
      relay::Request{std::move(msg.Action), std::move(msg.SessionID), std::move(msg.RequestID),
                     Present(std::move(msg.Payload))},
      client_, router_.Logger());
  pending->router = weak_from_this();
  pending->dispatcher = dispatcher;
  pending->id = id;
  pending->handler = std::move(job->handler);
  pending->done = std::move(job->done);
  pending->lifetime = lifetime_;
  pending->logger = logger_;
  pending->table_logger = router_.Logger();
  pending->timeout = options_.request_timeout;
  // A stopped router ends the handler's scope too, so no result waits past a stop.
  const base::Context parent =
      job->web_session ? WithSession(lifetime_, std::move(job->web_session)) : lifetime_;
  std::tie(pending->ctx, pending->end_scope) = base::Context::WithDeadline(parent, deadline);
  if (lifetime_.Done()) {
    (void)pending->Settle();
    pending->end_scope();
    pending->Finish(base::Fail("message router stopped"), pending->table_logger);
    pending->Finished();
    return;
  }

  // The end of the scope settles the request unless the handler returned first. Runs on the thread
  // that ends the scope (the timer's, or the one that stops the router); the TIMEOUT reply goes out
  // from a pool of its own, so neither that thread nor a full handler pool holds it up. From then
  // on the handler counts as stuck until it returns, and no longer as in flight.
  pending->ctx.OnDone([pending] {
    if (!pending->Settle()) return;
    if (pending->lifetime.Done()) {
      pending->logger
          .WithFields({{"action", pending->request.Action}, {"request_id", pending->request.RequestID}})
          .Warn("Message router stopped while a request was running");
      pending->Finish(base::Fail("message router stopped"), pending->table_logger);
      pending->Expired();
      return;
    }
    // The TIMEOUT goes out before the session's next request may start, so that its replies keep
    // their order.
    auto reply = [pending](const base::Context&) {
      pending->Finish(AnswerTimeout(pending->response, pending->logger, pending->timeout),
                      pending->table_logger);
      pending->Expired();
    };
    auto self = pending->router.lock();
    if (!self || !self->timeouts_.Post("request timeout", reply)) reply(base::Context::Background());
  });

  const bool started = requests_.Post("request", [pending](const base::Context&) {
    base::Status st =
        RunHandler(*pending->handler, pending->ctx, pending->request, pending->response, pending->logger);
    if (pending->Settle()) {
      // Past the deadline, before its callback settled the request, and without a reply of its
      // own (a failed result): answered here instead.
      const bool timed_out = !st && pending->ctx.Done() && !pending->lifetime.Done();
      pending->end_scope();
      pending->Finish(
          timed_out ? AnswerTimeout(pending->response, pending->logger, pending->timeout) : std::move(st),
          pending->table_logger);
    }
    pending->Finished();
  });
  if (!started) {
    if (!pending->Settle()) {  // the scope ended meanwhile: answered there
      pending->Finished();
      return;
    }
    pending->end_scope();
    base::Error err("failed to start request handler: cannot start task request " + pending->request.Action);
    logger_.WithError(err)
        .WithField("action", pending->request.Action)
        .Error("Failed to start request handler");
    auto st = pending->response.SendError("INTERNAL_ERROR", "Internal error");
    pending->Finish(st ? base::Status(base::Fail(err)) : std::move(st), pending->table_logger);
    pending->Finished();
  }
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

// Installed before any family registers, so every event action is wrapped. Requests need none:
// the dispatch puts the web session and the deadline into the handler's scope itself.
void MessageRouter::configureMiddleware() {
  router_.UseEventMiddleware(eventSessionMiddleware());
  logger_.Debug("Middleware configured");
}

std::shared_ptr<session::WebSession> MessageRouter::existingSession(const std::string& session_id) const {
  if (session_id.empty()) return nullptr;
  auto container = container_.lock();
  if (!container) return nullptr;
  auto manager = container->Get(di::kWebSessionManager);
  if (!manager || !*manager) return nullptr;
  return (*manager)->GetExistingSession(session_id);
}

// Event middlewares run on the dispatching thread while the router is alive, so they hold it weakly.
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
