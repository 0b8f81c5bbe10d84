#include "domain/auth/auth_service.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <utility>

#include "base/time_text.h"

namespace corvane::auth {

namespace {

std::atomic<bool> plain_http_warned{false};

}  // namespace

std::shared_ptr<AuthService> AuthService::NewAuthService(logging::Logger logger,
                                                         std::shared_ptr<keyring::Keyring> keyring,
                                                         std::string api_host, std::string api_port,
                                                         AuthServiceOptions options) {
  logging::Logger log = logger.WithField("component", "auth");
  CloudEndpoint endpoint{api_host, api_port, options.http};
  auto tokens =
      NewTokenManager(logger.WithField("component", "token_manager"), std::move(keyring), options.clock);
  Parts parts{log,
              options.clock,
              tokens,
              NewOAuth2Service(logger.WithField("component", "oauth2_flow"), endpoint, tokens, options.clock),
              NewRevocationService(logger.WithField("component", "token_revocation"), endpoint, tokens),
              std::move(api_host),
              std::move(api_port)};
  auto service = std::make_shared<AuthService>(std::move(parts));

  if (getProtocol(service->api_port_) != "https" && !plain_http_warned.exchange(true)) {
    log.WithFields({{"api_host", service->api_host_}, {"api_port", service->api_port_}})
        .Warn("Cloud API port is not 443: tokens travel over plain http");
  }
  bool bound = service->token_manager_->IsAuthenticated();
  log.WithField("is_authenticated", bound).Info("Auth service initialized");
  if (bound) service->startAutoRefresh();
  return service;
}

AuthService::AuthService(Parts parts)
    : logger_(std::move(parts.logger)),
      clock_(std::move(parts.clock)),
      timers_(clock_->Timers()),
      token_manager_(std::move(parts.token_manager)),
      oauth2_service_(std::move(parts.oauth2_service)),
      revocation_service_(std::move(parts.revocation_service)),
      api_host_(std::move(parts.api_host)),
      api_port_(std::move(parts.api_port)) {}

AuthService::~AuthService() {
  base::TimerService::ID timer;
  {
    std::lock_guard lock(refresh_mutex_);
    shut_down_ = true;
    ++timer_generation_;
    timer = std::exchange(timer_, 0);
  }
  timers_->Cancel(timer);
  // The refresh in flight, if any, ends when refreshes_ is destroyed.
}

bool AuthService::IsAuthenticated() const {
  bool bound = token_manager_->IsAuthenticated();
  logger_.WithField("is_authenticated", bound).Debug("Authentication status checked");
  return bound;
}

base::Result<DeviceCodeResponse> AuthService::StartDeviceAuthorization() {
  if (IsAuthenticated()) {
    logger_.Warn("Device is already authenticated");
    return base::Fail("device is already authenticated");
  }
  logger_.Info("Starting OAuth2 device authorization flow");
  return oauth2_service_->StartDeviceAuthorization();
}

base::Status AuthService::CompleteAuthentication(const base::Context& ctx,
                                                 const DeviceCodeResponse* response) {
  if (response == nullptr) return base::Fail("device authorization response is required");
  logger_.WithField("user_code", response->user_code).Info("Starting authentication completion");
  if (auto s = oauth2_service_->CompleteAuthentication(ctx, *response); !s) {
    logger_.WithError(s.error()).Error("Authentication completion failed");
    return s;
  }
  logger_.Info("Authentication completed successfully");
  {
    // The login raises its own notification; a pending start-up recovery has nothing left to do.
    std::unique_lock lock(mu_);
    on_bound_ = nullptr;
  }
  emitEvent(kLoginEvent);
  startAutoRefresh();
  return base::Ok();
}

base::Status AuthService::CancelAuthentication(const std::string& device_code) {
  logger_.Info("Cancelling authentication flow");
  return oauth2_service_->CancelAuthorization(device_code);
}

base::Result<std::string> AuthService::GetAccessToken() {
  token_manager_->DebugTokenPayload();
  if (token_manager_->IsTokenExpired()) {
    logger_.Info("Token expired, attempting refresh");
    if (auto s = RefreshTokens(); !s) {
      logger_.WithError(s.error()).Error("Failed to refresh expired token");
      return base::Fail(base::Wrap(s.error(), "failed to refresh expired token"));
    }
    logger_.Info("Token refreshed - checking new token payload");
    token_manager_->DebugTokenPayload();
  }
  auto token = token_manager_->GetAccessToken();
  if (!token) return token;
  logger_.WithField("token_length", token->size()).Debug("Returning access token");
  return token;
}

base::Result<std::string> AuthService::GetRefreshToken() const { return token_manager_->GetRefreshToken(); }

base::Status AuthService::RefreshTokens() {
  std::shared_ptr<RefreshFlight> flight;
  {
    std::unique_lock lock(flight_mu_);
    if (flight_) {
      flight = flight_;
      lock.unlock();
      logger_.Debug("Token refresh already in flight - waiting for its result");
      lock.lock();
      flight_cv_.wait(lock, [&] { return flight->done; });
      return flight->result;
    }
    flight = flight_ = std::make_shared<RefreshFlight>();
  }
  base::Status result = refreshOnce();
  {
    std::lock_guard lock(flight_mu_);
    flight->result = result;
    flight->done = true;
    flight_.reset();
  }
  flight_cv_.notify_all();
  return result;
}

base::Status AuthService::refreshOnce() {
  std::function<void()> on_bound;
  {
    std::lock_guard op(refresh_op_mu_);
    auto refresh_token = token_manager_->GetRefreshToken();
    if (!refresh_token || refresh_token->empty()) {
      logger_.Debug("No refresh token available for token refresh");
      std::optional<base::Error> cause;
      if (!refresh_token) cause = refresh_token.error();
      return base::Fail(NewAuthError(kErrorUnauthorized, 401, "no refresh token available", cause));
    }
    bool was_bound = token_manager_->IsAuthenticated();
    logger_.Info("Refreshing authentication tokens");
    auto reply = oauth2_service_->RefreshTokens();
    if (!reply) {
      logger_.WithError(reply.error()).Error("Token refresh failed");
      return base::Fail(reply.error());
    }
    logger_.WithFields({{"expires_in", reply->expires_in}, {"has_refresh", !reply->refresh_token.empty()}})
        .Info("Tokens refreshed successfully");
    if (!was_bound) startAutoRefresh();
    std::unique_lock lock(mu_);
    if (on_bound_ && token_manager_->IsAuthenticated()) on_bound.swap(on_bound_);
  }
  if (on_bound)
    tasks_.Start("auth-bound", [on_bound = std::move(on_bound)](const base::Context&) { on_bound(); });
  return base::Ok();
}

base::Status AuthService::Logout() {
  logger_.Info("Starting logout process");
  {
    // Under the refresh lock: a refresh in flight has saved (and possibly re-armed) by now, and no
    // later one can start before the tokens are gone.
    std::lock_guard op(refresh_op_mu_);
    stopAutoRefresh();
    {
      std::unique_lock lock(mu_);
      on_bound_ = nullptr;
    }
    logger_.Info("Revoking authentication tokens on server");
    if (auto s = revocation_service_->RevokeTokens(); !s) {
      logger_.WithError(s.error()).Warn("Token revocation failed, continuing with local cleanup");
    }
    auto [deleted, failed] = token_manager_->ClearTokens();
    nlohmann::json deleted_keys = deleted, failed_keys = failed;
    if (!failed.empty()) {
      logger_.WithFields({{"deleted_keys", deleted_keys}, {"failed_keys", failed_keys}})
          .Warn("Authentication cleanup completed with some failures");
    } else {
      logger_.WithField("deleted_keys", deleted_keys).Info("Authentication data cleaned up successfully");
    }
  }
  emitEvent(kLogoutEvent);
  logger_.Info("Logout process completed");
  return base::Ok();
}

void AuthService::addListener(const AuthEvent& event, AuthEventListener listener, const char* message,
                              const char* count_field) {
  std::size_t total;
  {
    std::unique_lock lock(mu_);
    auto& list = listeners_[event];
    list.push_back(std::move(listener));
    total = list.size();
  }
  logger_.WithField(count_field, total).Debug(message);
}

void AuthService::removeListeners(const AuthEvent& event, const char* message) {
  std::size_t removed = 0;
  {
    std::unique_lock lock(mu_);
    auto it = listeners_.find(event);
    if (it != listeners_.end()) {
      removed = it->second.size();
      it->second.clear();
    }
  }
  logger_.WithField("removed_listeners", removed).Debug(message);
}

void AuthService::AddLoginListener(AuthEventListener listener) {
  addListener(kLoginEvent, std::move(listener), "Login listener added", "total_login_listeners");
}
void AuthService::AddLogoutListener(AuthEventListener listener) {
  addListener(kLogoutEvent, std::move(listener), "Logout listener added", "total_logout_listeners");
}
void AuthService::RemoveLoginListeners() { removeListeners(kLoginEvent, "All login listeners removed"); }
void AuthService::RemoveLogoutListeners() { removeListeners(kLogoutEvent, "All logout listeners removed"); }

void AuthService::emitEvent(const AuthEvent& event) {
  std::vector<AuthEventListener> copy;
  {
    std::shared_lock lock(mu_);
    if (auto it = listeners_.find(event); it != listeners_.end()) copy = it->second;
  }
  logger_.WithFields({{"event", event}, {"listener_count", copy.size()}}).Info("Emitting auth event");
  for (std::size_t i = 0; i < copy.size(); ++i) {
    auto notify = [listener = std::move(copy[i]), event, i, log = logger_] {
      auto start = std::chrono::steady_clock::now();
      std::string fault;
      try {
        listener(event);
      } catch (const std::exception& e) {
        fault = e.what();
      } catch (...) {
        fault = "unknown exception";
      }
      if (!fault.empty()) {
        log.WithFields({{"event", event}, {"listener_index", i}, {"panic", fault}})
            .Error("Auth event listener panicked");
        return;
      }
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      log.WithFields({{"event", event}, {"listener_index", i}, {"duration_ms", ms.count()}})
          .Debug("Auth event listener completed");
    };
    // Each on a task of its own: one slow listener holds up neither the caller nor the others.
    tasks_.Start("auth-listener", [notify = std::move(notify)](const base::Context&) { notify(); });
  }
}

base::Status AuthService::Shutdown() {
  logger_.Info("Shutting down auth service");
  stopAutoRefresh();
  {
    std::lock_guard lock(refresh_mutex_);
    shut_down_ = true;
  }
  {
    std::unique_lock lock(mu_);
    on_bound_ = nullptr;
  }
  RemoveLoginListeners();
  RemoveLogoutListeners();
  if (!tasks_.Stop(kTaskJoinBound)) logger_.Warn("Auth event listeners still running after shutdown");
  logger_.Info("Auth service shutdown completed");
  return base::Ok();
}

base::Fields AuthService::GetAuthenticationStatus() const {
  auto info = oauth2_service_->GetTokenInfo();
  return base::Fields{{"api_host", api_host_},
                      {"api_port", api_port_},
                      {"has_access_token", info["has_access_token"]},
                      {"has_refresh_token", info["has_refresh_token"]},
                      {"is_authenticated", info["is_authenticated"]}};
}

base::Status AuthService::ValidateAuthentication() const {
  if (!IsAuthenticated()) return base::Fail("device is not authenticated");
  logger_.Debug("Authentication validation successful");
  return base::Ok();
}

void AuthService::RetryUntilBound(std::function<void()> on_bound) {
  {
    std::unique_lock lock(mu_);
    on_bound_ = std::move(on_bound);
  }
  scheduleRetryRefresh(kRetryDelay);
}

// ---- refresh timer ----

bool AuthService::armLocked(TimerKind kind, std::chrono::nanoseconds delay,
                            base::TimerService::ID& replaced) {
  if (shut_down_) return false;
  ++timer_generation_;
  replaced = std::exchange(timer_, 0);
  timer_kind_ = kind;
  // The callback looks the timer up under the lock, so it cannot run before the id is recorded.
  timer_ = timers_->ScheduleAfter(std::chrono::duration_cast<base::TimerService::Duration>(delay),
                                  [this, gen = timer_generation_] { onTimer(gen); });
  return true;
}

void AuthService::startAutoRefresh() {
  bool armed;
  base::TimerService::ID replaced = 0;
  {
    std::lock_guard lock(refresh_mutex_);
    armed = armLocked(TimerKind::kPeriodic, kAutoRefreshInterval, replaced);
  }
  timers_->Cancel(replaced);
  if (armed) logger_.WithField("refresh_in", kAutoRefreshInterval).Debug("Auto-refresh timer started");
}

void AuthService::scheduleRetryRefresh(std::chrono::nanoseconds delay) {
  bool armed;
  base::TimerService::ID replaced = 0;
  {
    std::lock_guard lock(refresh_mutex_);
    armed = armLocked(TimerKind::kRetry, delay, replaced);
  }
  timers_->Cancel(replaced);
  if (armed) logger_.WithField("retry_in", delay).Debug("Auto-refresh retry scheduled");
}

void AuthService::stopAutoRefresh() {
  base::TimerService::ID timer;
  {
    std::lock_guard lock(refresh_mutex_);
    ++timer_generation_;
    timer = std::exchange(timer_, 0);
  }
  timers_->Cancel(timer);
  logger_.Debug("Auto-refresh timer stopped");
}

void AuthService::armIfCurrent(std::uint64_t gen, TimerKind kind, std::chrono::nanoseconds delay) {
  bool armed = false;
  base::TimerService::ID replaced = 0;
  {
    std::lock_guard lock(refresh_mutex_);
    if (gen == timer_generation_) armed = armLocked(kind, delay, replaced);
  }
  timers_->Cancel(replaced);
  if (!armed) return;
  if (kind == TimerKind::kPeriodic) {
    logger_.WithField("refresh_in", delay).Debug("Auto-refresh timer started");
  } else {
    logger_.WithField("retry_in", delay).Debug("Auto-refresh retry scheduled");
  }
}

void AuthService::onTimer(std::uint64_t gen) {
  TimerKind kind;
  {
    std::lock_guard lock(refresh_mutex_);
    if (gen != timer_generation_ || timer_ == 0 || shut_down_) return;  // stopped or re-armed meanwhile
    timer_ = 0;
    kind = timer_kind_;
  }
  // The refresh talks to the cloud: on a task, never on the timer's thread.
  refreshes_.Start("auth-refresh", [this, kind, gen](const base::Context&) { fireTimer(kind, gen); });
}

void AuthService::fireTimer(TimerKind kind, std::uint64_t gen) {
  if (kind == TimerKind::kPeriodic) {
    logger_.Info("Automatic token refresh triggered");
    if (auto s = RefreshTokens(); !s) {
      logger_.WithError(s.error()).Error("Automatic token refresh failed");
      armIfCurrent(gen, TimerKind::kRetry, kFirstRetryDelay);
    } else {
      logger_.Info("Automatic token refresh successful");
      armIfCurrent(gen, TimerKind::kPeriodic, kAutoRefreshInterval);
    }
    return;
  }
  logger_.Info("Retrying automatic token refresh");
  if (auto s = RefreshTokens(); !s) {
    logger_.WithError(s.error()).Warn("Token refresh retry failed, will try again in 1 minute");
    armIfCurrent(gen, TimerKind::kRetry, kRetryDelay);
  } else {
    logger_.Info("Token refresh retry successful");
    armIfCurrent(gen, TimerKind::kPeriodic, kAutoRefreshInterval);
  }
}

}  // namespace corvane::auth
