// The `websocket` managed service: the cloud link built on the device's access token, and what
// happens when the cloud refuses it (token refresh and a new link, or a forced logout).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/services/managed_service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/serial_executor.h"
#include "base/task.h"
#include "infrastructure/circuitbreaker/circuit_breaker.h"
#include "infrastructure/config/config.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/websocket/service.h"

namespace corvane::services {

inline constexpr const char* kWebSocketServiceName = "websocket";

// Breaker of the token-refresh handling: 3 failures, then 300 s without attempts.
inline constexpr std::int32_t kRefreshBreakerThreshold = 3;
inline constexpr std::chrono::seconds kRefreshBreakerTimeout{300};
// Refresh attempts in a row after which a refused token forces a logout.
inline constexpr int kMaxConsecutiveRefreshes = 3;
// Longest wait before a new link when a refreshed token is refused again: one refresh a minute at
// most, the account service's own retry period.
inline constexpr std::chrono::seconds kRefusedTokenMaxBackoff{60};

struct WebSocketServiceOptions {
  // Settings of every link built; the defaults are the agent's.
  websocket::ServiceConfig link_config;
  // Time source of the links and of the wait before a link that gave up is built again; the
  // system clock when empty.
  std::shared_ptr<websocket::Clock> clock;
  // Wait after a link's Listen ended for good before a new link is built; the link settings'
  // circuit-breaker time-out (300 s) when empty.
  std::optional<std::chrono::nanoseconds> relink_delay;
};

// The issue time (`iat`, seconds since 1970) of a JWT access token, read without verification; 0
// when the token is not a three-part JWT, its payload is not unpadded base64url JSON, or `iat` is
// missing or not a number. The reasons go to `logger` at debug level.
std::int64_t TokenIssueTime(std::string_view token, const logging::Logger& logger);

// Thread-safe. The current link is listened to by one supervising task per start: it runs Listen
// on each link in turn (the first one, then each one a relink installs) and, when a link gives up
// for good, builds a new one after the relink delay. Authentication failures are handled on an
// executor the service owns, each call holding the service; they and the relink use the container
// given to Start, which must outlive them. A stop ends the supervising task and waits for it; a relink that
// comes after a stop builds nothing, and one that overlaps a stop closes the link it built.
class WebSocketManagedService final : public ManagedService,
                                      public std::enable_shared_from_this<WebSocketManagedService> {
 public:
  WebSocketManagedService(logging::Logger logger, std::shared_ptr<config::Config> config,
                          std::shared_ptr<circuitbreaker::CircuitBreaker> breaker,
                          WebSocketServiceOptions options = {});
  ~WebSocketManagedService() override;

  std::vector<std::string> Dependencies() const override { return {}; }
  base::Status HealthCheck() const override;
  std::string Name() const override { return kWebSocketServiceName; }
  base::Status Start(const base::Context& ctx, di::Container& container) override;
  base::Status Stop() override;

  // The failure handling, public for tests. handleAuthenticationFailure runs one failure at a time
  // (others arriving meanwhile are skipped; so are a link's failures that came while an earlier
  // one of it was handled, and failures of a link replaced before their handling began) and
  // blocks for the refresh and the relink. A refused token is refreshed and a new link built on it: at once
  // after the first refusal since a link connected, then after a wait that grows like a failed dial's, from
  // the refusal's own delay (5 s) by the link's multiplier up to kRefusedTokenMaxBackoff. A refusal that ends
  // the link (permission, not found, non-recoverable authentication) forces a logout only when a
  // token refresh is refused too; otherwise the current link is replaced after a back-off that
  // grows with every refusal in a row.
  void handleAuthenticationFailure(const websocket::WebSocketError& error);
  base::Status recreateConnection();
  void forceLogout(const std::string& reason);

  int ConsecutiveFailures() const { return consecutive_failures_.load(); }
  bool IsHandling() const { return is_handling_.load(); }
  std::shared_ptr<websocket::Service> CurrentLink() const;
  const std::shared_ptr<circuitbreaker::CircuitBreaker>& CircuitBreaker() const { return breaker_; }

 private:
  struct Run;  // one start: its scope, its supervising task, its links

  void setupListeners(const std::shared_ptr<websocket::Service>& link);
  void onError(const std::shared_ptr<websocket::Service>& link, const websocket::WebSocketError& err);
  void onState(const std::shared_ptr<websocket::Service>& link, websocket::ConnectionState old_state,
               websocket::ConnectionState new_state, const std::optional<websocket::StateMetadata>& metadata);
  bool isCurrent(const std::shared_ptr<websocket::Service>& link) const;
  // True once the run was stopped or its scope ended (or before any start).
  bool stopping() const;
  // On the executor: the failure numbered `seq` of `link`, unless `link` was replaced or the failure
  // came while an earlier one of `link` was handled.
  void handleQueued(const std::shared_ptr<websocket::Service>& link, const websocket::WebSocketError& error,
                    std::uint64_t seq);
  void handleFailureOf(const std::shared_ptr<websocket::Service>& link,
                       const websocket::WebSocketError& error);
  void handleTokenRefresh(const std::shared_ptr<websocket::Service>& link,
                          const websocket::WebSocketError& error);
  // Confirms a refusal of `link` with a token refresh: a refused refresh forces the logout
  // (`line`, `reason`); a successful or unanswered one keeps the login and asks the supervising
  // task for a new link after the refusal back-off.
  void confirmRefusal(const std::shared_ptr<websocket::Service>& link, const websocket::WebSocketError& error,
                      const char* line, const char* reason);
  // The next refusal back-off: grown from the last one like a failed dial's, from the start again
  // when `link`'s last connection had lasted the longest back-off.
  std::chrono::nanoseconds nextRefusalDelay(const std::shared_ptr<websocket::Service>& link);
  // The wait before the link after a refused token was refreshed: none after the first refusal
  // since a link connected, then `first`, grown by the multiplier up to kRefusedTokenMaxBackoff.
  std::chrono::nanoseconds nextRefusedTokenDelay(std::chrono::nanoseconds first);
  // How the wait before a new link grows when building it fails.
  enum class Backoff { kGaveUp, kRefusal, kRefusedToken };
  void askRelink(const std::shared_ptr<websocket::Service>& link, std::chrono::nanoseconds delay,
                 Backoff backoff);
  base::Status attemptTokenRefresh();
  std::shared_ptr<websocket::Service> buildLink(const std::string& token) const;
  // Wakes the run's task, closes `link` and waits for the task; gives the close's result.
  // REQUIRES: `run` (when there is one) is already marked stopped; mu_ not held.
  base::Status finishRun(const std::shared_ptr<Run>& run, const std::shared_ptr<websocket::Service>& link);
  void supervise(const std::shared_ptr<Run>& run);
  // Waits for `delay`, then relinks, until one works or the run ends; a failed relink is tried
  // again after the relink delay, or after the next back-off of `backoff`.
  void relinkAfter(const std::shared_ptr<Run>& run, std::chrono::nanoseconds delay, Backoff backoff);
  // For a link that ended on a refusal: waits for the failure handling's verdict (a logout stops
  // the run) and relinks after the delay it asks for.
  void relinkAfterRefusal(const std::shared_ptr<Run>& run, const std::shared_ptr<websocket::Service>& link);

  const logging::Logger logger_;
  const std::shared_ptr<config::Config> config_;
  const std::shared_ptr<circuitbreaker::CircuitBreaker> breaker_;
  const websocket::ServiceConfig link_config_;
  const std::shared_ptr<websocket::Clock> clock_;
  const std::chrono::nanoseconds relink_delay_;

  std::atomic<bool> is_handling_{false};
  std::atomic<int> consecutive_failures_{0};
  std::atomic<std::uint64_t> auth_failures_{0};  // authentication failures reported so far

  mutable std::mutex mu_;  // guards the fields below; never held while calling out
  std::condition_variable cv_;
  // The container of the last Start: held weakly, since a failure handling on the executor may
  // outlive the container (a Stop does not wait for it).
  std::weak_ptr<di::Container> container_;
  std::shared_ptr<Run> run_;                // the current start; null when stopped
  std::shared_ptr<websocket::Service> ws_;  // the current link
  std::string token_;                       // the token `ws_` was built with
  // The failure handling's request for a link that ended on a refusal it did not confirm.
  struct RelinkRequest {
    std::shared_ptr<websocket::Service> link;
    std::chrono::nanoseconds delay;
    Backoff backoff;
  };
  std::optional<RelinkRequest> relink_request_;
  std::chrono::nanoseconds refusal_backoff_{0};  // the last refusal back-off; 0: none in a row
  // Refused tokens refreshed since a link last connected, and the last wait after one.
  bool token_refused_ = false;
  std::chrono::nanoseconds token_backoff_{0};
  // The link whose failure was handled last, and the number of the last failure reported by then.
  std::weak_ptr<websocket::Service> handled_link_;
  std::uint64_t handled_upto_ = 0;
  std::weak_ptr<websocket::Service> connected_link_;  // the link that connected last, and when
  base::Clock::Monotonic connected_at_{};

  // Runs the authentication-failure handling off the link's listener thread. Not joined by Stop
  // (a refresh may wait for a request time-out; the relink after a stop builds nothing); the
  // destructor joins it. Last, so that it goes first.
  const std::unique_ptr<base::SerialExecutor> auth_executor_ =
      std::make_unique<base::SerialExecutor>("auth-failure");
};

std::shared_ptr<WebSocketManagedService> NewWebSocketManagedService(
    logging::Logger logger, std::shared_ptr<config::Config> config,
    std::shared_ptr<circuitbreaker::CircuitBreaker> breaker, WebSocketServiceOptions options = {});

}  // namespace corvane::services
