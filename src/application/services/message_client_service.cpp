#include "application/services/message_client_service.h"

#include "infrastructure/adaptor/ws_connection_adapter.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/logging/message_logger.h"
#include "infrastructure/websocket/service.h"

namespace corvane::services {

MessageClientManagedService::~MessageClientManagedService() {
  base::Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
  }
  if (cancel) cancel();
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

  base::Context::CancelFunc previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(cancel_);  // a start without a stop before it ends the earlier listener
  }
  if (previous) previous();

  auto client = message::NewClient(logging::MessageLogger(logger_),
                                   adaptor::NewWebsocketConnectionAdapter(*link), "device", std::nullopt);
  (void)container.Set(di::kMessageClient, client);  // Set always succeeds
  auto [scope, cancel] = base::Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    client_ = client;
    cancel_ = cancel;
  }
  // The link's I/O thread decodes each frame and hands it on itself: no listener thread.
  logger_.Debug("Starting message client listener...");
  auto listening =
      client->ListenOnConnection(scope, [log = logger_] { log.Info("Message client listener stopped"); });
  if (!listening) return base::Fail(base::Wrap(listening.error(), "failed to start message client listener"));
  scope.WaitFor(ready_wait_);
  logger_.Debug("Message Client ready");
  return base::Ok();
}

base::Status MessageClientManagedService::Stop() {
  logger_.Info("Stopping managed Message Client service...");
  std::shared_ptr<message::Client> client;
  base::Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    client = client_;
    cancel = std::move(cancel_);
  }
  if (cancel) cancel();
  base::Status result = base::Ok();
  if (client) {
    if (auto st = client->Close(); !st)
      result = base::Fail(base::Wrap(st.error(), "failed to close message client"));
  }
  return result;
}

}  // namespace corvane::services
