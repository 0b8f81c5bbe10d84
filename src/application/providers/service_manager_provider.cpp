#include "application/providers/service_manager_provider.h"

#include "application/providers/registration.h"
#include "application/services/message_client_service.h"
#include "application/services/message_router_service.h"
#include "domain/auth/auth_service.h"
#include "infrastructure/circuitbreaker/circuit_breaker.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {

void ServiceManagerProvider::Register(di::Container& container) {
  logger_.Trace("Registering service manager");
  manager_ = services::NewServiceManager(logger_, container);
  container.Singleton(di::kServiceManager, manager_);

  auto clock = options_.websocket.clock ? options_.websocket.clock : websocket::SystemClock();
  auto breaker =
      circuitbreaker::NewCircuitBreaker(services::kRefreshBreakerThreshold, services::kRefreshBreakerTimeout,
                                        [clock] { return clock->MonotonicNow(); });
  websocket_ = services::NewWebSocketManagedService(logger_.WithField("managed_service", "websocket"),
                                                    config_, breaker, options_.websocket);
  std::shared_ptr<services::ManagedService> managed[] = {
      websocket_,
      std::make_shared<services::MessageClientManagedService>(
          logger_.WithField("managed_service", "messageClient")),
      std::make_shared<services::MessageRouterManagedService>(
          logger_.WithField("managed_service", "messageRouter"), options_.router),
  };
  for (auto& service : managed) {
    if (auto st = manager_->Register(service); !st) {
      logger_.WithError(st.error()).Error("Failed to register managed service");
    }
  }
  logger_.Debug("Managed services registered for precise ordering");
  registerHooks(container);
}

void ServiceManagerProvider::registerHooks(di::Container& container) {
  std::shared_ptr<services::ServiceManager> manager = manager_;
  logging::Logger log = logger_;
  ReportRegistration(logger_, "the auth.complete hook",
                     container.RegisterHook("auth.complete", [manager, log](di::Container&) -> base::Status {
                       log.Info("Auth complete - starting managed services");
                       return manager->StartAll();
                     }));
  ReportRegistration(logger_, "the auth.logout hook",
                     container.RegisterHook("auth.logout", [manager, log](di::Container&) -> base::Status {
                       log.Info("Auth logout - stopping managed services");
                       return manager->StopAll();
                     }));
  ReportRegistration(logger_, "the app.stopping hook",
                     container.RegisterHook("app.stopping", [manager, log](di::Container&) -> base::Status {
                       log.Info("App stopping - stopping managed services");
                       return manager->StopAll();
                     }));
  ReportRegistration(logger_, "the ready hook",
                     container.RegisterReadyHook([manager, log](di::Container& c) -> base::Status {
                       log.Info("ServiceManager ready hook - checking if auth is already complete");
                       auto found = c.Get(di::kAuth);
                       if (!found || !*found) {
                         log.Debug("Auth service not available yet");
                         return base::Ok();
                       }
                       if ((*found)->IsAuthenticated()) {
                         log.Info("Device is already authenticated - starting managed services immediately");
                         return manager->StartAll();
                       }
                       log.Debug("Auth not complete yet, waiting for auth.complete hook");
                       return base::Ok();
                     }));
}

void ServiceManagerProvider::Boot(const base::Context& ctx, di::Container&) {
  logger_.Trace("Booting service manager");
  ctx_ = ctx;
}

}  // namespace corvane::providers
