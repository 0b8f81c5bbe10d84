#include "application/providers/auth_provider.h"

#include "application/providers/registration.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/keyring/keyring.h"

namespace corvane::providers {

namespace {

// How long the shutting_down hook waits for a running authentication-failure handling.
constexpr std::chrono::seconds kAuthFailureJoinBound{5};

}  // namespace

void AuthProvider::Register(di::Container& container) {
  logger_.Debug("Registering auth service");
  auto st = container.Register(
      di::kAuth,
      [logger = logger_, config = config_, options = options_](std::shared_ptr<keyring::Keyring> ring) {
        const auto& env = config->GetEnv();
        return auth::AuthService::NewAuthService(logger.WithField("component", "auth"), std::move(ring),
                                                 env.Get("CORVANE_API_HOST"), env.Get("CORVANE_API_PORT"),
                                                 options);
      },
      di::kKeyring);
  if (!st) logger_.WithError(st.error()).Error("Failed to register auth service");
  registerLifecycleHooks(container);
  logger_.Debug("Auth service registered successfully");
}

void AuthProvider::registerLifecycleHooks(di::Container& container) {
  logger_.Debug("Registering auth lifecycle hooks");
  std::weak_ptr<AuthProvider> weak = weak_from_this();
  ReportRegistration(logger_, "the ready hook",
                     container.RegisterReadyHook([weak](di::Container& c) -> base::Status {
                       auto self = weak.lock();
                       return self ? self->readyCheck(c) : base::Ok();
                     }));
  ReportRegistration(
      logger_, "the websocket.auth_failure hook",
      container.RegisterHook("websocket.auth_failure", [weak](di::Container& c) -> base::Status {
        auto self = weak.lock();
        if (!self) return base::Ok();
        self->logger_.Warn("WebSocket authentication failure detected - triggering automatic logout");
        // The container outlives the provider, which joins this task before it goes.
        di::Container* target = &c;
        auto started = self->tasks_.Start("auth-failure", [weak, target](const base::Context&) {
          auto provider = weak.lock();
          if (!provider) return;
          if (auto st = provider->handleAuthFailure(*target); !st) {
            provider->logger_.WithError(st.error()).Error("Failed to handle authentication failure");
          }
        });
        if (!started) {
          self->logger_.WithError(base::Error("cannot start task auth-failure"))
              .Warn("Authentication failure not handled");
        }
        return base::Ok();
      }));
  ReportRegistration(logger_, "the shutting_down hook",
                     container.RegisterShutdownHook([weak](di::Container& c) -> base::Status {
                       auto self = weak.lock();
                       if (!self) return base::Ok();
                       const logging::Logger& log = self->logger_;
                       self->tasks_.Cancel();
                       log.Info("Application shutting down - cleaning up auth service");
                       auto service = c.Get(di::kAuth);
                       if (!service || !*service) {
                         log.Warn("Failed to shutdown auth service cleanly");
                       } else if (auto st = (*service)->Shutdown(); !st) {
                         log.WithError(st.error()).Warn("Failed to shutdown auth service cleanly");
                       } else {
                         log.Debug("Auth service shutdown completed");
                       }
                       if (!self->tasks_.Join(kAuthFailureJoinBound)) {
                         log.Warn("Authentication failure handling still running at shutdown");
                       }
                       return base::Ok();
                     }));
}

base::Status AuthProvider::readyCheck(di::Container& c) {
  logger_.Debug("Auth ready hook triggered - checking authentication status");
  auto found = c.Get(di::kAuth);
  if (!found || !*found) {
    // Only a keyring that cannot be built gets here: the device runs unbound.
    logger_.Warn("Auth service not available - device remains unauthenticated");
    return base::Ok();
  }
  std::shared_ptr<auth::AuthService> service = *found;

  if (service->IsAuthenticated()) {
    logger_.Info("Device already authenticated - executing auth.complete hook");
    if (auto st = c.ExecuteHooks("auth.complete"); !st) {
      logger_.WithError(st.error()).Error("Failed to execute auth.complete hook");
      return st;
    }
    return base::Ok();
  }

  logger_.Info("Device not authenticated at startup - checking for expired tokens");
  if (auto refreshed = service->RefreshTokens(); !refreshed) {
    logger_.WithError(refreshed.error()).Debug("Token refresh failed - device remains unauthenticated");
    // A device that starts before its network is up keeps trying, and comes online once it can.
    const auth::AuthError* a = auth::AsAuthError(refreshed.error());
    auto stored = service->GetRefreshToken();
    if (a != nullptr && a->Type == auth::kErrorNetwork && stored && !stored->empty()) {
      logger_.Info("Cloud unreachable at startup - token refresh will be retried");
      di::Container* target = &c;
      service->RetryUntilBound([log = logger_, target] {
        log.Info("Token refresh succeeded after startup - executing auth.complete hook");
        if (auto st = target->ExecuteHooks("auth.complete"); !st) {
          log.WithError(st.error()).Error("Failed to execute auth.complete hook after token refresh");
        }
      });
    }
    return base::Ok();
  }
  logger_.Info("Successfully refreshed expired token - executing auth.complete hook");
  if (auto st = c.ExecuteHooks("auth.complete"); !st) {
    logger_.WithError(st.error()).Error("Failed to execute auth.complete hook after token refresh");
    return st;
  }
  return base::Ok();
}

void AuthProvider::Boot(const base::Context&, di::Container& container) {
  logger_.Debug("Booting auth services");
  auto found = container.Get(di::kAuth);
  if (!found || !*found) {
    auto log = found ? logger_ : logger_.WithError(found.error());
    log.Error("Auth service not available - device remains unauthenticated");
    return;
  }
  std::shared_ptr<auth::AuthService> service = *found;
  di::Container* target = &container;
  service->AddLoginListener([log = logger_, target](const auth::AuthEvent& event) {
    log.WithField("event", event).Info("Auth login event received - triggering auth.complete hook");
    if (auto st = target->ExecuteHooks("auth.complete"); !st) {
      log.WithError(st.error()).Error("Failed to execute auth.complete hook");
    }
  });
  service->AddLogoutListener([log = logger_, target](const auth::AuthEvent& event) {
    log.WithField("event", event).Info("Auth logout event received - triggering auth.logout hook");
    if (auto st = target->ExecuteHooks("auth.logout"); !st) {
      log.WithError(st.error()).Error("Failed to execute auth.logout hook");
    }
  });
  logger_
      .WithFields({{"is_authenticated", service->IsAuthenticated()},
                   {"phase", std::string(di::PhaseText(container.GetPhase()))}})
      .Debug("Auth services booted successfully");
}

base::Status AuthProvider::handleAuthFailure(di::Container& container) {
  logger_.Info("Processing authentication failure - attempting token refresh first");
  auto found = container.Get(di::kAuth);
  if (!found) return base::Fail(found.error());
  std::shared_ptr<auth::AuthService> service = *found;
  if (!service || !service->IsAuthenticated()) {
    logger_.Debug("Device is not authenticated, skipping refresh");
    return base::Ok();
  }
  logger_.Info("Attempting token refresh due to authentication failure");
  auto refreshed = service->RefreshTokens();
  if (refreshed) {
    logger_.Info("Token refresh successful, authentication failure resolved");
    if (auto st = container.ExecuteHooks("auth.refreshed"); !st) {
      logger_.WithError(st.error()).Debug("Failed to trigger websocket reconnect");
    }
    return base::Ok();
  }
  const auth::AuthError* a = auth::AsAuthError(refreshed.error());
  if (a == nullptr) {
    logger_.WithError(refreshed.error()).Warn("Token refresh failed with unknown error type");
    return base::Ok();
  }
  logger_
      .WithFields({{"error_type", a->Type},
                   {"status_code", a->StatusCode},
                   {"is_auth_error", a->IsAuthenticationError()}})
      .Warn("Token refresh failed with auth error");
  if (!a->IsAuthenticationError()) {
    logger_.Info("Non-authentication error, skipping logout");
    return base::Ok();
  }
  logger_.Error("Authentication error requires logout");
  if (auto st = service->Logout(); !st) {
    logger_.WithError(st.error()).Error("Failed to perform logout after auth failure");
    return st;
  }
  if (auto st = container.ExecuteHooks("auth.logout"); !st) {
    logger_.WithError(st.error()).Error("Failed to execute auth.logout hook");
    return st;
  }
  return base::Ok();
}

std::shared_ptr<AuthProvider> NewAuthProvider(logging::Logger logger,
                                              std::shared_ptr<config::Config> config) {
  return std::make_shared<AuthProvider>(std::move(logger), std::move(config));
}

}  // namespace corvane::providers
