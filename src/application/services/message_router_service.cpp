#include "application/services/message_router_service.h"

#include <atomic>
#include <exception>
#include <utility>

#include "infrastructure/di/keys.h"

namespace corvane::services {

namespace {

// One envelope into the router, which runs requests on its pool and reports their result later; a
// fault in a middleware or an event handler is contained here (the envelope counts as taken).
base::RoomWait Offer(handlers::MessageRouter& router, message::Envelope& envelope,
                     const logging::Logger& log) {
  try {
    handlers::MessageRouter::DispatchDone done = [log](base::Status st) {
      if (!st) log.WithError(st.error()).Error("Failed to process message");
    };
    return router.OfferMessage(envelope, done);
  } catch (const std::exception& e) {
    log.WithField("panic", e.what()).Error("Message listener panicked");
  } catch (...) {
    log.WithField("panic", "unknown exception").Error("Message listener panicked");
  }
  return {};
}

}  // namespace

MessageRouterManagedService::~MessageRouterManagedService() {
  base::Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
  }
  if (cancel) cancel();
}

base::Status MessageRouterManagedService::HealthCheck() const {
  std::lock_guard lock(mu_);
  if (!router_) return base::Fail("messageRouter not initialized");
  if (!client_) return base::Fail("messageClient not available");
  return base::Ok();
}

std::shared_ptr<handlers::MessageRouter> MessageRouterManagedService::Router() const {
  std::lock_guard lock(mu_);
  return router_;
}

base::Status MessageRouterManagedService::Start(const base::Context& ctx, di::Container& container) {
  logger_.Debug("Starting MessageRouter managed service...");
  auto found = container.Get(di::kMessageClient);
  if (!found) return base::Fail(base::Wrap(found.error(), "message client not available"));
  if (!*found) return base::Fail("message client not available");
  std::shared_ptr<message::Client> client = *found;

  base::Context::CancelFunc previous_cancel;
  {
    std::lock_guard lock(mu_);
    previous_cancel = std::move(cancel_);  // a start without a stop before it
  }
  if (previous_cancel) previous_cancel();

  // The router holds the container weakly, through its owner (NewContainer's); one without an
  // owner is refused as no container.
  auto router = handlers::NewMessageRouter(logger_, container.weak_from_this().lock(), router_options_);
  if (!router) return base::Fail(base::Wrap(router.error(), "failed to create message router"));
  (void)container.Set(di::kMessageRouter, *router);  // Set always succeeds

  auto [scope, cancel] = base::Context::WithCancel(ctx);
  // The listener, without a thread: the client hands each envelope to the router on the link's
  // I/O thread. It ends once, with its scope or with the client.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto stop_listener = [ended, log = logger_](const char* why) {
    if (ended->exchange(true)) return;
    log.Info(why);
    log.Info("Message listener stopped");
  };
  logger_.Debug("Starting message listener...");
  // Never waits: without room among the requests in flight the link stops reading until there is.
  client->SetTaker(
      [router = std::weak_ptr<handlers::MessageRouter>(*router), log = logger_](message::Envelope& envelope) {
        auto live = router.lock();
        return live ? Offer(*live, envelope, log) : base::RoomWait{};
      },
      [stop_listener] { stop_listener("Message channel closed, stopping listener"); });
  // The end of the scope lets go of the taker (later envelopes are queued by the client for the
  // next router), settles the requests still running and ends the waits for room.
  scope.OnDone([client = std::weak_ptr<message::Client>(client),
                weak = std::weak_ptr<handlers::MessageRouter>(*router), stop_listener] {
    if (auto c = client.lock()) c->SetTaker(nullptr, nullptr);
    if (auto r = weak.lock()) r->StopDispatch();
    stop_listener("Context cancelled, stopping message listener");
  });
  std::shared_ptr<handlers::MessageRouter> previous;  // destroyed after the lock is released
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(router_, *router);
    client_ = client;
    cancel_ = cancel;
  }
  logger_.Info("MessageRouter managed service started successfully");
  return base::Ok();
}

base::Status MessageRouterManagedService::Stop() {
  logger_.Info("Stopping MessageRouter managed service...");
  base::Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  logger_.Info("MessageRouter managed service stopped");
  return base::Ok();
}

}  // namespace corvane::services
