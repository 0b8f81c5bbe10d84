#include "application/services/message_router_service.h"

#include <exception>
#include <utility>

#include "infrastructure/di/keys.h"

namespace corvane::services {

namespace {

// One envelope into the router, which runs requests on its pool and reports their result later; a
// fault in a middleware or an event handler is contained here.
void Dispatch(handlers::MessageRouter& router, message::Envelope envelope, const logging::Logger& log) {
  try {
    router.DispatchMessage(std::move(envelope), [log](base::Status st) {
      if (!st) log.WithError(st.error()).Error("Failed to process message");
    });
  } catch (const std::exception& e) {
    log.WithField("panic", e.what()).Error("Message listener panicked");
  } catch (...) {
    log.WithField("panic", "unknown exception").Error("Message listener panicked");
  }
}

}  // namespace

MessageRouterManagedService::~MessageRouterManagedService() {
  base::Context::CancelFunc cancel;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    listeners = std::move(listeners_);
  }
  if (cancel) cancel();
  for (auto& l : listeners) l.task.Join();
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

void MessageRouterManagedService::reapLocked() {
  std::erase_if(listeners_, [](Listener& l) {
    if (!l.done->load()) return false;
    l.task.Join();
    return true;
  });
}

base::Status MessageRouterManagedService::Start(const base::Context& ctx, di::Container& container) {
  logger_.Debug("Starting MessageRouter managed service...");
  auto found = container.Get(di::kMessageClient);
  if (!found) return base::Fail(base::Wrap(found.error(), "message client not available"));
  if (!*found) return base::Fail("message client not available");
  std::shared_ptr<message::Client> client = *found;

  std::shared_ptr<di::Container> handle;
  base::Context::CancelFunc previous_cancel;
  {
    std::lock_guard lock(mu_);
    if (!container_handle_ || container_handle_.get() != &container) {
      container_handle_ = std::shared_ptr<di::Container>(&container, [](di::Container*) {});
    }
    handle = container_handle_;
    previous_cancel = std::move(cancel_);  // a start without a stop before it
  }
  if (previous_cancel) previous_cancel();

  auto router = handlers::NewMessageRouter(logger_, handle, router_options_);
  if (!router) return base::Fail(base::Wrap(router.error(), "failed to create message router"));
  (void)container.Set(di::kMessageRouter, *router);  // Set always succeeds

  auto [scope, cancel] = base::Context::WithCancel(ctx);
  // The listener may wait for room among the requests in flight, or for them before an event: the
  // end of its scope ends that wait and settles the requests still running.
  scope.OnDone([weak = std::weak_ptr<handlers::MessageRouter>(*router)] {
    if (auto r = weak.lock()) r->StopDispatch();
  });
  // The client's own task hands each envelope it decodes to the router; the listener below only
  // gets the envelopes that came while no router took them, and ends with the scope or the client.
  // Set before the listener starts, so that the envelopes queued so far reach the router first.
  client->SetConsumer([weak = std::weak_ptr<handlers::MessageRouter>(*router), scope,
                       log = logger_](message::Envelope& envelope) {
    auto router = weak.lock();
    if (!router || scope.Done()) return false;
    Dispatch(*router, std::move(envelope), log);
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::Task task("message-router-listen",
                  [router = *router, client, scope, done, log = logger_](std::stop_token) {
                    log.Debug("Starting message listener...");
                    auto queue = client->ReadMessage();
                    for (;;) {
                      auto envelope = queue->Receive(scope);
                      if (!envelope) {
                        if (scope.Done()) {
                          log.Info("Context cancelled, stopping message listener");
                        } else {
                          log.Info("Message channel closed, stopping listener");
                        }
                        break;
                      }
                      Dispatch(*router, std::move(*envelope), log);
                    }
                    log.Info("Message listener stopped");
                    *done = true;
                  });
  std::shared_ptr<handlers::MessageRouter> previous;  // destroyed after the lock is released
  {
    std::lock_guard lock(mu_);
    reapLocked();
    previous = std::exchange(router_, *router);
    client_ = client;
    cancel_ = cancel;
    listeners_.push_back(Listener{std::move(task), done});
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
    reapLocked();
  }
  if (cancel) cancel();
  logger_.Info("MessageRouter managed service stopped");
  return base::Ok();
}

}  // namespace corvane::services
