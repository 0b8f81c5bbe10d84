#include "application/services/message_client_service.h"

#include "infrastructure/adaptor/ws_connection_adapter.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/logging/message_logger.h"
#include "infrastructure/websocket/service.h"

namespace corvane::services {

MessageClientManagedService::~MessageClientManagedService() { endListener(); }

void MessageClientManagedService::endListener() {
  base::Context::CancelFunc cancel;
  base::Task listener;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    listener = std::move(listener_);
  }
  if (cancel) cancel();
  listener.Join();
}

base::Status MessageClientManagedService::HealthCheck() const {
  std::lock_guard lock(mu_);
  if (!client_) return base::Fail("message client not initialized");
  return base::Ok();
}

base::Status MessageClientManagedService::Start(const base::Context& ctx, di::Container& container) {
  logger_.Debug("Starting managed Message Client service...");
  auto link = container.Get(di::kWebsocket);
  if (!link) return base::Fail(base::Wrap(link.error(), "websocket service not available"));
  if (!*link) return base::Fail("websocket service not available");

  endListener();  // a start without a stop before it ends the earlier listener first

  auto client = message::NewClient(logging::MessageLogger(logger_),
                                   adaptor::NewWebsocketConnectionAdapter(*link), "device", std::nullopt);
  (void)container.Set(di::kMessageClient, client);  // Set always succeeds
  auto [scope, cancel] = base::Context::WithCancel(ctx);
  base::Task listener("message-client-listen", [client, scope, log = logger_](std::stop_token) {
    log.Debug("Starting message client listener...");
    (void)client->Listen(scope);  // always succeeds; it logs why it ended
    log.Info("Message client listener stopped");
  });
  {
    std::lock_guard lock(mu_);
    client_ = client;
    cancel_ = cancel;
    listener_ = std::move(listener);
  }
  scope.WaitFor(ready_wait_);
  logger_.Debug("Message Client ready");
  return base::Ok();
}

base::Status MessageClientManagedService::Stop() {
  logger_.Info("Stopping managed Message Client service...");
  std::shared_ptr<message::Client> client;
  base::Context::CancelFunc cancel;
  base::Task listener;
  {
    std::lock_guard lock(mu_);
    client = client_;
    cancel = std::move(cancel_);
    listener = std::move(listener_);
  }
  if (cancel) cancel();
  base::Status result = base::Ok();
  if (client) {
    if (auto st = client->Close(); !st)
      result = base::Fail(base::Wrap(st.error(), "failed to close message client"));
  }
  listener.Join();
  return result;
}

}  // namespace corvane::services
