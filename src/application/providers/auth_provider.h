// Publishes the account service (`auth`), decides at the ready phase whether the device starts
// bound, and turns the service's login and logout notifications into the container events
// `auth.complete` and `auth.logout`.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/task.h"
#include "domain/auth/auth_service.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

// The container must outlive the service's listeners and the provider; the shutting_down hook
// drops the listeners, and nothing raises them after the container stops. The provider's hooks
// hold it weakly and do nothing once it is gone. Create it with std::make_shared.
class AuthProvider : public di::ServiceProvider, public std::enable_shared_from_this<AuthProvider> {
 public:
  // `options` replaces the clock and the transport settings in tests.
  AuthProvider(logging::Logger logger, std::shared_ptr<config::Config> config,
               auth::AuthServiceOptions options = {})
      : logger_(std::move(logger)), config_(std::move(config)), options_(std::move(options)) {}

  // The factory of `auth` (after `keyring`), the ready check, the `websocket.auth_failure` hook
  // and the shutting_down clean-up.
  void Register(di::Container& container) override;
  // Builds the service (arming its timer for a bound device) and adds the two listeners.
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "AuthProvider"; }

  // Refresh after an authentication failure; a refusal by the cloud logs the device out.
  base::Status handleAuthFailure(di::Container& container);

 private:
  void registerLifecycleHooks(di::Container& container);
  base::Status readyCheck(di::Container& container);

  logging::Logger logger_;
  std::shared_ptr<config::Config> config_;
  auth::AuthServiceOptions options_;
  // The handling of authentication failures, off the thread that reported them (which the
  // handling may stop). Joined by the shutting_down hook within a bound, and fully at destruction.
  // Declared last: destroyed (and joined) first.
  base::TaskGroup tasks_{"auth-provider"};
};

std::shared_ptr<AuthProvider> NewAuthProvider(logging::Logger logger, std::shared_ptr<config::Config> config);

}  // namespace corvane::providers
