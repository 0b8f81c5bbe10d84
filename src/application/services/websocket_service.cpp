#include "application/services/websocket_service.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "application/services/service_manager.h"
#include "domain/auth/auth_error.h"
#include "domain/auth/auth_service.h"
#include "domain/auth/jwt.h"
#include "infrastructure/di/keys.h"

namespace corvane::services {

namespace {

using websocket::ConnectionState;
using websocket::ErrorType;

nlohmann::json MetadataJson(const std::optional<websocket::StateMetadata>& metadata) {
  if (!metadata) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : *metadata) out[k] = v;
  return out;
}

// The failure's type as the log names it.
std::string FailureTypeName(const base::Error& err) {
  return auth::AsAuthError(err) != nullptr ? "auth.AuthError" : "base.Error";
}

bool EndedNormally(const base::Error& err) {
  return err.Is(base::ErrCanceled()) || err.Is(base::ErrDeadlineExceeded()) ||
         err.Is(websocket::ErrConnectionClosed());
}

// A refused link's token could not be refreshed because none is stored.
const base::Error& ErrNoRefreshToken() {
  static const base::Error err = base::Error::Sentinel("device not authenticated");
  return err;
}

// Whether a failed refresh is the account service's own refusal of the login: no refresh token to
// send, a refresh token it refused (401, 403, 404, or 400 as OAuth answers "invalid_grant"), or an
// OAuth refusal in its reply. A refresh that did not reach it or that it failed to serve (5xx,
// "network") is none, nor is any other failure.
bool RefreshRefused(const base::Error& err) {
  if (err.Is(ErrNoRefreshToken())) return true;
  if (const auth::AuthError* a = auth::AsAuthError(err))
    return a->IsAuthenticationError() || a->StatusCode == 400;
  if (const auto* reply = base::As<auth::TokenErrorReply>(err)) {
    return reply->Code == "invalid_grant" || reply->Code == "invalid_client" ||
           reply->Code == "unauthorized_client";
  }
  return false;
}

// `last` × `multiplier`, cut to whole nanoseconds, and `cap` when that is larger.
std::chrono::nanoseconds Grown(std::chrono::nanoseconds last, double multiplier,
                               std::chrono::nanoseconds cap) {
  double grown = static_cast<double>(last.count()) * multiplier;
  return grown >= static_cast<double>(cap.count())
             ? cap
             : std::chrono::nanoseconds(static_cast<std::int64_t>(grown));
}

// A classified end of a link that the failure handling rules on: the link does not retry it.
const websocket::WebSocketError* AsRefusal(const base::Error& err) {
  const auto* classified = base::As<websocket::WebSocketError>(err);
  if (classified == nullptr || !classified->IsAuthenticationRelated() || classified->IsRecoverable)
    return nullptr;
  return classified;
}

}  // namespace

std::int64_t TokenIssueTime(std::string_view token, const logging::Logger& logger) {
  if (token.empty()) return 0;
  auto decoded = auth::DecodeJWTClaims(token);
  if (!decoded) {
    const auth::JWTError& err = decoded.error();
    if (err.fault == auth::JWTFault::kStructure) {
      logger.Debug("Invalid JWT format for timestamp extraction");
    } else if (err.fault == auth::JWTFault::kEncoding) {
      logger.WithError(err.cause).Debug("Failed to decode JWT payload for timestamp");
    } else {
      const std::string reason =
          err.fault == auth::JWTFault::kSyntax ? err.cause.Message() : "JWT payload is not an object";
      logger.WithField("error", reason).Debug("Failed to parse JWT payload JSON for timestamp");
    }
    return 0;
  }
  const nlohmann::json& claims = *decoded;
  auto iat = claims.find("iat");
  if (iat == claims.end() || !iat->is_number()) {
    logger.Debug("No 'iat' field found in JWT payload");
    return 0;
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (iat->is_number_unsigned()) {
    auto u = iat->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (iat->is_number_integer()) return iat->get<std::int64_t>();
  double d = iat->get<double>();
  // The fraction is dropped; values beyond the range saturate.
  if (d >= 9.2233720368547758e18) return kMax;
  if (d <= -9.2233720368547758e18) return kMin;
  return static_cast<std::int64_t>(d);
}

// One start of the service. `stopped` is guarded by the service's mutex.
struct WebSocketManagedService::Run {
  base::Context scope = base::Context::Background();
  base::Context::CancelFunc cancel;
  bool stopped = false;
  base::Task task;
};

WebSocketManagedService::WebSocketManagedService(logging::Logger logger,
                                                 std::shared_ptr<config::Config> config,
                                                 std::shared_ptr<circuitbreaker::CircuitBreaker> breaker,
                                                 WebSocketServiceOptions options)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      breaker_(breaker ? std::move(breaker)
                       : circuitbreaker::NewCircuitBreaker(kRefreshBreakerThreshold, kRefreshBreakerTimeout)),
      link_config_(options.link_config),
      clock_(options.clock ? options.clock : websocket::SystemClock()),
      relink_delay_(options.relink_delay.value_or(options.link_config.CircuitBreakerTimeout)) {}

WebSocketManagedService::~WebSocketManagedService() {
  std::shared_ptr<Run> run;
  std::shared_ptr<websocket::Service> link;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
    link = ws_;
    if (run) run->stopped = true;
  }
  (void)finishRun(run, link);  // a destructor has nobody to tell
}

base::Status WebSocketManagedService::finishRun(const std::shared_ptr<Run>& run,
                                                const std::shared_ptr<websocket::Service>& link) {
  cv_.notify_all();
  base::Status closed = link ? link->Close() : base::Ok();
  if (run) {
    run->cancel();
    run->task.Join();
  }
  return closed;
}

base::Status WebSocketManagedService::HealthCheck() const {
  auto link = CurrentLink();
  if (!link) return base::Fail("WebSocket service not initialized");
  auto state = link->GetState();
  if (state == ConnectionState::kConnected) return base::Ok();
  if (breaker_->GetState() == circuitbreaker::StateName(circuitbreaker::CircuitBreaker::kOpen)) {
    return base::Fail(fmt::format("WebSocket not connected due to circuit breaker protection (state: {})",
                                  websocket::ConnectionStateName(state)));
  }
  return base::Fail(
      fmt::format("WebSocket not connected, current state: {}", websocket::ConnectionStateName(state)));
}

std::shared_ptr<websocket::Service> WebSocketManagedService::CurrentLink() const {
  std::lock_guard lock(mu_);
  return ws_;
}

bool WebSocketManagedService::isCurrent(const std::shared_ptr<websocket::Service>& link) const {
  std::lock_guard lock(mu_);
  return ws_ == link;
}

bool WebSocketManagedService::stopping() const {
  std::lock_guard lock(mu_);
  return !run_ || run_->stopped || run_->scope.Done();
}

std::shared_ptr<websocket::Service> WebSocketManagedService::buildLink(const std::string& token) const {
  const auto& env = config_->GetEnv();
  websocket::ServiceOptions options;
  options.clock = clock_;
  return websocket::NewWebSocketService(logger_.WithField("component", "websocket"),
                                        env.Get("CORVANE_API_HOST"), env.Get("CORVANE_API_PORT"), token,
                                        link_config_, options);
}

base::Status WebSocketManagedService::Start(const base::Context& ctx, di::Container& container) {
  logger_.Debug("Starting managed WebSocket service...");
  {
    std::lock_guard lock(mu_);
    container_ = container.weak_from_this();
  }
  auto found = container.Get(di::kAuth);
  if (!found) return base::Fail(base::Wrap(found.error(), "auth service not available"));
  if (!*found) return base::Fail("auth service not available");
  auto token = (*found)->GetAccessToken();
  if (!token) return base::Fail(base::Wrap(token.error(), "access token not available"));

  // A start without a stop before it (a failed Stop) ends the earlier run first.
  std::shared_ptr<Run> previous;
  std::shared_ptr<websocket::Service> previous_link;
  {
    std::lock_guard lock(mu_);
    previous = std::move(run_);
    previous_link = ws_;
    if (previous) previous->stopped = true;
  }
  if (previous) (void)finishRun(previous, previous_link);  // the earlier link is dropped either way

  auto link = buildLink(*token);
  setupListeners(link);
  auto run = std::make_shared<Run>();
  auto [scope, cancel] = base::Context::WithCancel(ctx);
  run->scope = scope;
  run->cancel = cancel;
  {
    std::lock_guard lock(mu_);
    ws_ = link;
    token_ = *token;
    run_ = run;
    relink_request_.reset();
    refusal_backoff_ = std::chrono::nanoseconds::zero();
    token_refused_ = false;
    token_backoff_ = std::chrono::nanoseconds::zero();
  }
  (void)container.Set(di::kWebsocket, link);  // Set always succeeds
  // The task is joined by Stop, by the next Start and by the destructor, before the service goes.
  std::weak_ptr<WebSocketManagedService> weak_self = weak_from_this();
  WebSocketManagedService* self = this;
  run->task = base::Task("websocket-listen", [self, weak_self, run](std::stop_token) {
    if (weak_self.expired()) return;  // destroyed before the task began
    self->supervise(run);
  });
  if (!run->task.Joinable()) {
    run->cancel();
    std::lock_guard lock(mu_);
    if (run_ == run) run_.reset();
    return base::Fail("failed to start WebSocket listener: cannot start a thread");
  }
  logger_.Debug("WebSocket service started, connecting in background...");
  return base::Ok();
}

base::Status WebSocketManagedService::Stop() {
  logger_.Info("Stopping managed WebSocket service...");
  std::shared_ptr<Run> run;
  std::shared_ptr<websocket::Service> link;
  {
    std::lock_guard lock(mu_);
    run = run_;
    link = ws_;
    if (run) run->stopped = true;
  }
  auto closed = finishRun(run, link);
  if (run) {
    std::lock_guard lock(mu_);
    if (run_ == run) run_.reset();
  }
  if (!closed) return base::Fail(base::Wrap(closed.error(), "failed to close WebSocket"));
  return base::Ok();
}

void WebSocketManagedService::supervise(const std::shared_ptr<Run>& run) {
  std::shared_ptr<websocket::Service> link;
  {
    std::lock_guard lock(mu_);
    if (run_ == run && !run->stopped) link = ws_;
  }
  // Wakes the wait for a new link when the run's scope ends; the scope may end after the service
  // is gone, so the callback holds it weakly.
  std::weak_ptr<WebSocketManagedService> weak_self = weak_from_this();
  auto wake = run->scope.OnDone([weak_self] {
    auto self = weak_self.lock();
    if (!self) return;
    { std::lock_guard lock(self->mu_); }
    self->cv_.notify_all();
  });
  bool recreated = false;
  while (link) {
    logger_.Debug("Starting WebSocket listener");
    // Whatever escapes a link ends that link, never the supervision.
    base::Error ended = base::Error("websocket listener failed");
    try {
      ended = link->Listen(run->scope);
    } catch (const std::exception& e) {
      ended = base::Error(fmt::format("websocket listener failed: {}", e.what()));
    }
    bool normal = EndedNormally(ended);
    if (normal) {
      if (!recreated) logger_.Debug("WebSocket service stopped normally");
    } else {
      logger_.WithError(ended).Warn(recreated ? "Recreated WebSocket connection ended with error"
                                              : "WebSocket service ended with error");
    }
    if (run->scope.Done()) break;
    // A link that the failure handling closed is replaced after the wait it asked for, one that
    // gave up for good after the relink delay, one that was refused as the failure handling rules;
    // one that a relink closed is followed by the link that relink installs.
    std::optional<RelinkRequest> asked;
    {
      std::lock_guard lock(mu_);
      if (relink_request_ && relink_request_->link == link)
        asked = std::exchange(relink_request_, std::nullopt);
    }
    if (asked) {
      relinkAfter(run, asked->delay, asked->backoff);
    } else if (!normal) {
      if (AsRefusal(ended) != nullptr) {
        relinkAfterRefusal(run, link);
      } else {
        relinkAfter(run, relink_delay_, Backoff::kGaveUp);
      }
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return run->stopped || run->scope.Done() || ws_ != link; });
    if (run->stopped || run->scope.Done()) break;
    link = ws_;
    recreated = true;
  }
  run->scope.RemoveOnDone(wake);
}

void WebSocketManagedService::relinkAfter(const std::shared_ptr<Run>& run, std::chrono::nanoseconds delay,
                                          Backoff backoff) {
  for (;;) {
    if (backoff == Backoff::kGaveUp) {
      logger_.WithField("retry_in", delay)
          .Error("WebSocket link gave up - building a new link after the delay");
    } else {
      logger_.WithField("retry_in", delay).Debug("Waiting before building a new link");
    }
    if (!clock_->WaitUntil(run->scope, clock_->MonotonicNow() + delay)) return;
    {
      std::lock_guard lock(mu_);
      if (run->stopped) return;
    }
    auto st = recreateConnection();
    if (st) return;
    logger_.WithError(st.error()).Error("Failed to recreate WebSocket connection");
    {
      std::lock_guard lock(mu_);
      if (run->stopped || run->scope.Done() || run_ != run) return;
    }
    if (backoff == Backoff::kRefusal) delay = nextRefusalDelay(nullptr);
    if (backoff == Backoff::kRefusedToken) delay = nextRefusedTokenDelay(delay);
  }
}

void WebSocketManagedService::relinkAfterRefusal(const std::shared_ptr<Run>& run,
                                                 const std::shared_ptr<websocket::Service>& link) {
  std::optional<RelinkRequest> asked;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return run->stopped || run->scope.Done() || ws_ != link ||
             (relink_request_ && relink_request_->link == link);
    });
    if (run->stopped || run->scope.Done() || ws_ != link) return;
    asked = std::exchange(relink_request_, std::nullopt);
  }
  relinkAfter(run, asked->delay, asked->backoff);
}

void WebSocketManagedService::askRelink(const std::shared_ptr<websocket::Service>& link,
                                        std::chrono::nanoseconds delay, Backoff backoff) {
  {
    std::lock_guard lock(mu_);
    relink_request_ = RelinkRequest{link, delay, backoff};
  }
  cv_.notify_all();
}

std::chrono::nanoseconds WebSocketManagedService::nextRefusalDelay(
    const std::shared_ptr<websocket::Service>& link) {
  const auto& cfg = link_config_;
  std::lock_guard lock(mu_);
  bool settled =
      link && connected_link_.lock() == link && clock_->MonotonicNow() - connected_at_ >= cfg.MaxRetryPeriod;
  std::chrono::nanoseconds last = settled || refusal_backoff_ <= std::chrono::nanoseconds::zero()
                                      ? cfg.InitialRetryPeriod
                                      : refusal_backoff_;
  refusal_backoff_ = Grown(last, cfg.BackoffMultiplier, cfg.MaxRetryPeriod);
  return refusal_backoff_;
}

std::chrono::nanoseconds WebSocketManagedService::nextRefusedTokenDelay(std::chrono::nanoseconds first) {
  std::lock_guard lock(mu_);
  if (!token_refused_) {
    token_refused_ = true;
    return token_backoff_ = std::chrono::nanoseconds::zero();
  }
  if (token_backoff_ <= std::chrono::nanoseconds::zero()) {
    token_backoff_ = Grown(first > std::chrono::nanoseconds::zero() ? first : link_config_.InitialRetryPeriod,
                           1.0, kRefusedTokenMaxBackoff);
  } else {
    token_backoff_ = Grown(token_backoff_, link_config_.BackoffMultiplier, kRefusedTokenMaxBackoff);
  }
  return token_backoff_;
}

void WebSocketManagedService::setupListeners(const std::shared_ptr<websocket::Service>& link) {
  std::weak_ptr<WebSocketManagedService> weak_self = weak_from_this();
  std::weak_ptr<websocket::Service> weak_link = link;
  link->AddListener(websocket::kErrorListener,
                    websocket::ErrorHandler([weak_self, weak_link](const websocket::WebSocketError& err) {
                      auto self = weak_self.lock();
                      auto l = weak_link.lock();
                      if (self && l) self->onError(l, err);
                    }));
  link->AddListener(
      websocket::kStateListener,
      websocket::StateHandler([weak_self, weak_link](ConnectionState old_state, ConnectionState new_state,
                                                     const std::optional<websocket::StateMetadata>& meta) {
        auto self = weak_self.lock();
        auto l = weak_link.lock();
        if (self && l) self->onState(l, old_state, new_state, meta);
      }));
}

void WebSocketManagedService::onError(const std::shared_ptr<websocket::Service>& link,
                                      const websocket::WebSocketError& err) {
  // A late report of a link that a relink replaced concerns no link in use.
  if (!isCurrent(link)) return;
  std::string type = websocket::ErrorTypeName(err.Type);
  // What a stop's cancellation and close make the link report is the stop, not a fault.
  if (stopping()) {
    logger_.WithFields({{"error_type", type}, {"message", err.Message}})
        .Info("WebSocket link ended by the stop");
    return;
  }
  logger_
      .WithFields({{"error_type", type},
                   {"status_code", err.StatusCode},
                   {"message", err.Message},
                   {"recoverable", err.IsRecoverable},
                   {"retry_after", err.RetryAfter},
                   {"is_network", err.IsNetworkRelated()},
                   {"is_auth", err.IsAuthenticationRelated()}})
      .Error("WebSocket service error");
  switch (err.Type) {
    case ErrorType::kAuthentication:
    case ErrorType::kPermission:
    case ErrorType::kNotFound: {
      logger_.WithField("error_type", type).Warn("Authentication-related error detected");
      // Numbered as it arrives: the handling skips what came while an earlier failure of the same
      // link was handled (the link redials with the refused token meanwhile).
      std::uint64_t seq = ++auth_failures_;
      // The handling holds the service while it runs; it is owned by the service's executor,
      // which the destructor joins (or, when the handling dropped the last owner, lets finish).
      std::weak_ptr<WebSocketManagedService> weak_self = weak_from_this();
      std::weak_ptr<websocket::Service> weak_link = link;
      auth_executor_->Post([weak_self, weak_link, err, seq] {
        if (auto self = weak_self.lock()) self->handleQueued(weak_link.lock(), err, seq);
      });
      return;
    }
    case ErrorType::kNetwork:
    case ErrorType::kServerUnavailable:
    case ErrorType::kTimeout:
      break;
    case ErrorType::kProtocol:
      if (err.IsRecoverable) break;
      logger_.WithField("message", err.Message).Error("Protocol error detected");
      logger_.Error("Non-recoverable protocol error");
      return;
    case ErrorType::kRateLimit:
      logger_.WithField("retry_after", err.RetryAfter)
          .Warn("Rate limit exceeded - service will retry automatically");
      return;
    case ErrorType::kUnknown:
    default:
      logger_.WithField("message", err.Message).Error("Unknown error type detected");
      return;
  }
  logger_.WithFields({{"error_type", type}, {"retry_after", err.RetryAfter}})
      .Warn("Network error detected - reconnection will be handled automatically");
}

void WebSocketManagedService::onState(const std::shared_ptr<websocket::Service>& link,
                                      ConnectionState old_state, ConnectionState new_state,
                                      const std::optional<websocket::StateMetadata>& metadata) {
  if (!isCurrent(link)) return;
  logger_
      .WithFields({{"old_state", websocket::ConnectionStateName(old_state)},
                   {"new_state", websocket::ConnectionStateName(new_state)},
                   {"metadata", MetadataJson(metadata)}})
      .Info("Connection state changed");
  if (new_state == ConnectionState::kConnected) {
    {
      std::lock_guard lock(mu_);
      connected_link_ = link;
      connected_at_ = clock_->MonotonicNow();
      token_refused_ = false;
      token_backoff_ = std::chrono::nanoseconds::zero();
    }
    consecutive_failures_ = 0;
    breaker_->RecordSuccess();
    logger_.Info("WebSocket connected successfully - resetting failure counters");
  }
  if (old_state == ConnectionState::kConnected && new_state != ConnectionState::kConnected) {
    if (stopping()) {
      logger_.Info("WebSocket connection closed for the stop");
    } else {
      logger_.WithField("new_state", websocket::ConnectionStateName(new_state))
          .Warn("WebSocket connection lost");
    }
  }
  if (new_state == ConnectionState::kReconnecting) logger_.Info("WebSocket attempting to reconnect...");
}

void WebSocketManagedService::handleAuthenticationFailure(const websocket::WebSocketError& error) {
  handleFailureOf(CurrentLink(), error);
}

void WebSocketManagedService::handleQueued(const std::shared_ptr<websocket::Service>& link,
                                           const websocket::WebSocketError& error, std::uint64_t seq) {
  // A relink or a stop replaced the refused link meanwhile: the refusal concerns no link in use.
  if (!link || !isCurrent(link)) {
    logger_.Debug("Authentication failure of a replaced link, skipping");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (handled_link_.lock() == link && seq <= handled_upto_) {
      logger_.Debug("Authentication failure already being handled, skipping");
      return;
    }
  }
  handleFailureOf(link, error);
  std::lock_guard lock(mu_);
  handled_link_ = link;
  handled_upto_ = auth_failures_.load();
}

void WebSocketManagedService::handleFailureOf(const std::shared_ptr<websocket::Service>& link,
                                              const websocket::WebSocketError& error) {
  bool idle = false;
  if (!is_handling_.compare_exchange_strong(idle, true)) {
    logger_.Debug("Authentication failure already being handled, skipping");
    return;
  }
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{is_handling_};

  logger_
      .WithFields({{"error_type", websocket::ErrorTypeName(error.Type)},
                   {"status_code", error.StatusCode},
                   {"message", error.Message},
                   {"is_recoverable", error.IsRecoverable},
                   {"consecutive_failures", consecutive_failures_.load()}})
      .Error("Processing authentication/authorization failure");
  switch (error.Type) {
    case ErrorType::kAuthentication:
      if (error.IsRecoverable) {
        handleTokenRefresh(link, error);
      } else {
        confirmRefusal(link, error, "Non-recoverable authentication error - forcing logout",
                       "Invalid authentication token");
      }
      return;
    case ErrorType::kPermission:
      confirmRefusal(link, error, "Access forbidden - forcing logout", "Access forbidden (403)");
      return;
    case ErrorType::kNotFound:
      confirmRefusal(link, error, "Device not found on server - forcing logout", "Device not found (404)");
      return;
    default:
      return;
  }
}

void WebSocketManagedService::handleTokenRefresh(const std::shared_ptr<websocket::Service>& link,
                                                 const websocket::WebSocketError& error) {
  int attempts = ++consecutive_failures_;
  if (!breaker_->CanAttempt()) {
    logger_.Error("Circuit breaker open - forcing logout");
    forceLogout("Circuit breaker protection");
    return;
  }
  if (attempts >= kMaxConsecutiveRefreshes) {
    logger_.Error("Too many consecutive token refresh attempts");
    forceLogout("Repeated token refresh failures");
    return;
  }
  logger_.Info("Attempting token refresh for authentication error");
  auto refreshed = attemptTokenRefresh();
  if (!refreshed) {
    logger_.WithError(refreshed.error()).Error("Token refresh failed");
    breaker_->RecordFailure();
    const auth::AuthError* a = auth::AsAuthError(refreshed.error());
    if (a != nullptr && a->IsAuthenticationError()) {
      logger_.WithFields({{"error_type", a->Type}, {"status_code", a->StatusCode}, {"message", a->Message}})
          .Error("Authentication error detected - forcing logout");
      forceLogout("Authentication failed: " + a->Message);
      return;
    }
    logger_
        .WithFields(
            {{"error_type", FailureTypeName(refreshed.error())}, {"error", refreshed.error().Message()}})
        .Warn("Token refresh failed due to recoverable error - will retry later");
    return;
  }
  consecutive_failures_ = 0;
  breaker_->RecordSuccess();
  // The refresh resets the count, so a cloud that refuses every fresh token never forces a
  // logout; the wait before each new link grows instead.
  if (auto delay = nextRefusedTokenDelay(error.RetryAfter); delay > std::chrono::nanoseconds::zero()) {
    logger_.WithField("retry_in", delay)
        .Warn("Refreshed token refused again - reconnecting after a back-off");
    askRelink(link, delay, Backoff::kRefusedToken);
    (void)link->Close();  // it would redial the refused token meanwhile
    return;
  }
  if (auto st = recreateConnection(); !st) {
    logger_.WithError(st.error()).Error("Failed to reconnect after token refresh");
  }
}

void WebSocketManagedService::confirmRefusal(const std::shared_ptr<websocket::Service>& link,
                                             const websocket::WebSocketError& error, const char* line,
                                             const char* reason) {
  // A proxy or a load balancer in front of the cloud refuses links too: only the account
  // service's refusal of the login unbinds the device.
  logger_
      .WithFields({{"error_type", websocket::ErrorTypeName(error.Type)}, {"status_code", error.StatusCode}})
      .Warn("Link refused - checking the login with a token refresh before logging out");
  auto refreshed = attemptTokenRefresh();
  if (refreshed) {
    auto delay = nextRefusalDelay(link);
    logger_.WithField("retry_in", delay)
        .Warn("Login confirmed by a token refresh - keeping it and reconnecting after a back-off");
    askRelink(link, delay, Backoff::kRefusal);
    return;
  }
  logger_.WithError(refreshed.error()).Error("Token refresh failed");
  if (RefreshRefused(refreshed.error())) {
    logger_.Error(line);
    forceLogout(reason);
    // A logout stops the run; after one that failed the refused link is built again as one that
    // gave up.
    askRelink(link, relink_delay_, Backoff::kRefusal);
    return;
  }
  auto delay = nextRefusalDelay(link);
  logger_
      .WithFields({{"error_type", FailureTypeName(refreshed.error())},
                   {"error", refreshed.error().Message()},
                   {"retry_after", delay}})
      .Warn("Token refresh failed due to recoverable error - will retry later");
  askRelink(link, delay, Backoff::kRefusal);
}

base::Status WebSocketManagedService::attemptTokenRefresh() {
  std::shared_ptr<di::Container> container;
  std::string refused_token;
  {
    std::lock_guard lock(mu_);
    container = container_.lock();
    refused_token = token_;
  }
  if (!container) return base::Fail("device not authenticated");
  auto found = container->Get(di::kAuth);
  if (!found) return base::Fail(base::Wrap(found.error(), "auth service not available"));
  if (!*found) return base::Fail("auth service not available");
  auto service = *found;
  // The access token has usually expired when the cloud refuses it; what a refresh needs is a
  // stored refresh token.
  auto refresh_token = service->GetRefreshToken();
  if (!refresh_token || refresh_token->empty()) return base::Fail(ErrNoRefreshToken());

  std::int64_t old_time = TokenIssueTime(refused_token, logger_);
  if (auto st = service->RefreshTokens(); !st) return base::Fail(base::Wrap(st.error(), "refresh failed"));
  auto fresh = service->GetAccessToken();
  if (!fresh) return base::Fail(base::Wrap(fresh.error(), "failed to read refreshed access token"));
  std::int64_t new_time = TokenIssueTime(*fresh, logger_);
  if (old_time == new_time && old_time != 0) return base::Fail("server returned same token timestamp");
  logger_.WithFields({{"old_token_time", old_time}, {"new_token_time", new_time}})
      .Info("Token refresh successful");
  return base::Ok();
}

base::Status WebSocketManagedService::recreateConnection() {
  std::shared_ptr<di::Container> container;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    container = container_.lock();
    run = run_;
  }
  if (!container || !run) return base::Fail("websocket service is not running");
  auto manager = container->Get(di::kServiceManager);
  if (!manager) return base::Fail(base::Wrap(manager.error(), "service manager not available"));
  if (!*manager) return base::Fail("service manager not available");
  auto found = container->Get(di::kAuth);
  if (!found) return base::Fail(base::Wrap(found.error(), "auth service not available"));
  if (!*found) return base::Fail("auth service not available");
  // Taken before the operation lock: a refresh inside it may wait for a request time-out, and a
  // stop of the managed services should not wait for that.
  auto token = (*found)->GetAccessToken();
  if (!token) return base::Fail(base::Wrap(token.error(), "failed to get fresh access token"));

  auto relink = [&]() -> base::Status {
    std::shared_ptr<websocket::Service> old;
    {
      std::lock_guard lock(mu_);
      if (run_ != run || run->stopped) return base::Fail("websocket service stopped");
      old = ws_;
    }
    if ((*manager)->GetServiceState(kWebSocketServiceName) != ServiceState::kRunning) {
      return base::Fail("websocket service is not running");
    }
    if (old) {
      if (auto st = old->Close(); !st) {
        logger_.WithError(st.error()).Warn("Failed to close existing WebSocket connection");
      }
    }
    auto link = buildLink(*token);
    setupListeners(link);
    bool stale = false;
    {
      std::lock_guard lock(mu_);
      if (run_ != run || run->stopped) {
        stale = true;
      } else {
        ws_ = link;
        token_ = *token;
      }
    }
    if (stale) {
      (void)link->Close();  // a link nobody will use; its close logs a failure
      return base::Fail("websocket service stopped");
    }
    (void)container->Set(di::kWebsocket, link);  // Set always succeeds
    cv_.notify_all();                            // the supervising task listens to the new link

    for (const char* name : {"message_router", "message_client"}) {
      if (auto st = (*manager)->stopService(name); !st) {
        logger_.WithError(st.error()).WithField("service", name).Warn("Failed to stop dependent service");
      }
    }
    for (const char* name : {"message_client", "message_router"}) {
      if (auto st = (*manager)->startService(name); !st) {
        return base::Fail(base::Wrap(st.error(), fmt::format("failed to restart {}", name)));
      }
    }
    logger_.Info("WebSocket connection recreated with fresh token");
    return base::Ok();
  };
  return (*manager)->RunExclusive(run->scope, relink);
}

void WebSocketManagedService::forceLogout(const std::string& reason) {
  logger_
      .WithFields({{"reason", reason},
                   {"circuit_state", breaker_->GetState()},
                   {"failure_count", breaker_->GetFailureCount()},
                   {"consecutive_failures", consecutive_failures_.load()}})
      .Error("Forcing logout");
  std::shared_ptr<di::Container> container;
  {
    std::lock_guard lock(mu_);
    container = container_.lock();
  }
  if (!container) {
    logger_.WithField("error", "service container not available").Error("Failed to perform forced logout");
    return;
  }
  auto found = container->Get(di::kAuth);
  if (!found || !*found) {
    auto log =
        found ? logger_.WithField("error", "auth service not available") : logger_.WithError(found.error());
    log.Error("Failed to perform forced logout");
    return;
  }
  if (auto st = (*found)->Logout(); !st) {
    logger_.WithError(st.error()).Error("Failed to perform forced logout");
    return;
  }
  if (auto st = container->ExecuteHooks("auth.logout"); !st) {
    logger_.WithError(st.error()).Error("Failed to execute auth.logout hook");
  }
  consecutive_failures_ = 0;
  breaker_->Reset();
  logger_.Info("Logout completed - device will need to re-authenticate");
}

std::shared_ptr<WebSocketManagedService> NewWebSocketManagedService(
    logging::Logger logger, std::shared_ptr<config::Config> config,
    std::shared_ptr<circuitbreaker::CircuitBreaker> breaker, WebSocketServiceOptions options) {
  return std::make_shared<WebSocketManagedService>(std::move(logger), std::move(config), std::move(breaker),
                                                   std::move(options));
}

}  // namespace corvane::services
