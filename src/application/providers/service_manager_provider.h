// Builds the service manager (`serviceManager`) with the three managed cloud-link services and
// ties their start and stop to the login, logout and stop events.
#pragma once

#include <memory>

#include "application/services/service_manager.h"
#include "application/services/websocket_service.h"
#include "base/context.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/websocket/handlers/message_router.h"

namespace corvane::providers {

// Seams for tests; the defaults are the agent's.
struct ServiceManagerProviderOptions {
  services::WebSocketServiceOptions websocket;
  handlers::MessageRouterOptions router;
};

// The container must outlive the manager's hooks and tasks.
class ServiceManagerProvider : public di::ServiceProvider {
 public:
  ServiceManagerProvider(logging::Logger logger, std::shared_ptr<config::Config> config,
                         ServiceManagerProviderOptions options = {})
      : logger_(std::move(logger)), config_(std::move(config)), options_(std::move(options)) {}

  // Publishes `serviceManager`, registers `websocket`, `message_client` and `message_router`, and
  // the hooks of `auth.complete`, `auth.logout`, `app.stopping` and the ready phase.
  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "ServiceManagerProvider"; }

  const std::shared_ptr<services::ServiceManager>& Manager() const { return manager_; }
  const std::shared_ptr<services::WebSocketManagedService>& WebSocket() const { return websocket_; }

 private:
  void registerHooks(di::Container& container);

  logging::Logger logger_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<config::Config> config_;
  ServiceManagerProviderOptions options_;
  std::shared_ptr<services::ServiceManager> manager_;
  std::shared_ptr<services::WebSocketManagedService> websocket_;
};

}  // namespace corvane::providers
