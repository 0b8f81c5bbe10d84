// The device's account: whether it is bound, the device-code login, the access token with its
// timed refresh, logout, and the "login" and "logout" notifications.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/field_value.h"
#include "base/task.h"
#include "base/timer.h"
#include "domain/auth/auth_error.h"
#include "domain/auth/clock.h"
#include "domain/auth/oauth2_service.h"
#include "domain/auth/token_manager.h"
#include "domain/auth/wire.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/logging/logger.h"

namespace corvane::auth {

using AuthEvent = std::string;
inline constexpr const char* kLoginEvent = "login";
inline constexpr const char* kLogoutEvent = "logout";
using AuthEventListener = std::function<void(const AuthEvent&)>;

inline constexpr std::chrono::seconds kAutoRefreshInterval{21600};
inline constexpr std::chrono::seconds kFirstRetryDelay{3600};
inline constexpr std::chrono::seconds kRetryDelay{60};
inline constexpr std::chrono::seconds kTaskJoinBound{5};

struct AuthServiceOptions {
  std::shared_ptr<Clock> clock = SystemClock();
  HttpOptions http;  // tests only: a throw-away CA, a loopback stand-in for host:443
};

// Thread-safe. Bound or not is read from the keyring at each question; the service holds only its
// refresh timer and its listeners.
//
// At most one refresh is in flight: a caller that asks for one meanwhile waits for it and gets its
// result, so callers arriving together (the timer, an expired token, a refused link, the ready
// check) send one request and never a spent refresh token. Refreshes and logouts are serialised by
// one lock held for the whole exchange with the cloud, so a refresh in flight finishes (and saves)
// before a logout revokes and clears. The refresh timer carries a generation: stopping or
// re-arming it bumps the generation, and a firing or a finished refresh re-arms only when its
// generation is still current, so nothing re-arms after a logout or a shutdown.
class AuthService {
 public:
  // Arms the 6-hour refresh timer when the device is bound. A port other than "443" means plain
  // http (warned about once per process).
  static std::shared_ptr<AuthService> NewAuthService(logging::Logger logger,
                                                     std::shared_ptr<keyring::Keyring> keyring,
                                                     std::string api_host, std::string api_port,
                                                     AuthServiceOptions options = {});
  ~AuthService();
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  bool IsAuthenticated() const;
  // Refuses a bound device; else asks the cloud for a device code.
  base::Result<DeviceCodeResponse> StartDeviceAuthorization();
  // Polls until the user approves (blocks the caller), then notifies "login" and arms the timer.
  // `response` may be null, which is an error.
  base::Status CompleteAuthentication(const base::Context& ctx, const DeviceCodeResponse* response);
  base::Status CancelAuthentication(const std::string& device_code);
  // The stored access token, refreshed first when it expires within 5 minutes.
  base::Result<std::string> GetAccessToken();
  base::Result<std::string> GetRefreshToken() const;
  // One refresh at the cloud, or the result of the one in flight when the call arrives. Errors are
  // passed on unchanged (AuthError for refused or unanswered requests); without a refresh token,
  // "unauthorized" 401 and no request. Blocks while a refresh or a logout talks to the cloud.
  base::Status RefreshTokens();
  // Stops the timer, revokes, clears the four entries, notifies "logout". Never fails. Waits for a
  // refresh in flight (at most one request time-out).
  base::Status Logout();

  void AddLoginListener(AuthEventListener listener);
  void AddLogoutListener(AuthEventListener listener);
  void RemoveLoginListeners();
  void RemoveLogoutListeners();
  // Stops the timer for good, drops every listener and waits (at most kTaskJoinBound) for the
  // notifications still running. Never fails.
  base::Status Shutdown();

  // "api_host", "api_port", "has_access_token", "has_refresh_token", "is_authenticated".
  base::Fields GetAuthenticationStatus() const;
  // "device is not authenticated" unless bound.
  base::Status ValidateAuthentication() const;

  // For a start-up refresh that could not reach the cloud while a refresh token is stored: arms
  // the retry schedule (every minute until a refresh succeeds, then every 6 hours) and runs
  // `on_bound` once, on a task of its own, after the first later refresh that leaves the device
  // bound. A login, a logout or a shutdown drops `on_bound`.
  void RetryUntilBound(std::function<void()> on_bound);

  // The constructor is public for make_shared; use NewAuthService.
  struct Parts;
  explicit AuthService(Parts parts);

 private:
  enum class TimerKind { kPeriodic, kRetry };

  void startAutoRefresh();
  void scheduleRetryRefresh(std::chrono::nanoseconds delay);
  void stopAutoRefresh();
  // REQUIRES: refresh_mutex_ held. Replaces any pending timer, whose id goes to `replaced` for
  // the caller to cancel once the lock is released; false once shut down.
  bool armLocked(TimerKind kind, std::chrono::nanoseconds delay, base::TimerService::ID& replaced);
  // Arms only when nothing stopped or re-armed the timer since generation `gen`.
  void armIfCurrent(std::uint64_t gen, TimerKind kind, std::chrono::nanoseconds delay);
  // On the timer service: hands the refresh armed at generation `gen` to a task.
  void onTimer(std::uint64_t gen);
  void fireTimer(TimerKind kind, std::uint64_t gen);
  void emitEvent(const AuthEvent& event);
  void addListener(const AuthEvent& event, AuthEventListener listener, const char* message,
                   const char* count_field);
  void removeListeners(const AuthEvent& event, const char* message);
  // One refresh at the cloud, under refresh_op_mu_.
  base::Status refreshOnce();

  logging::Logger logger_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<base::TimerService> timers_;
  std::shared_ptr<TokenManager> token_manager_;
  std::shared_ptr<OAuth2Service> oauth2_service_;
  std::shared_ptr<RevocationService> revocation_service_;
  std::string api_host_;
  std::string api_port_;

  mutable std::shared_mutex mu_;  // guards listeners_ and on_bound_
  std::map<AuthEvent, std::vector<AuthEventListener>> listeners_;
  std::function<void()> on_bound_;

  // The refresh in flight; callers that arrive meanwhile wait on flight_cv_ for its result.
  struct RefreshFlight {
    bool done = false;
    base::Status result;
  };
  std::mutex flight_mu_;  // guards flight_ and its fields; never held while calling out
  std::condition_variable flight_cv_;
  std::shared_ptr<RefreshFlight> flight_;

  std::mutex refresh_op_mu_;  // held for a whole refresh or logout

  std::mutex refresh_mutex_;          // guards the fields below; never held while calling out
  base::TimerService::ID timer_ = 0;  // the pending refresh timer; 0 for none
  TimerKind timer_kind_ = TimerKind::kPeriodic;
  std::uint64_t timer_generation_ = 0;
  bool shut_down_ = false;
  // Listener notifications and the start-up recovery's `on_bound`; stopped by Shutdown, joined by
  // the destructor (which may run inside one of them: that one then finishes by itself).
  base::TaskGroup tasks_{"auth"};
  // The timed refreshes, one task for each firing of the timer (of the clock's timer service);
  // joined by the destructor. Last: a refresh may start a notification.
  base::TaskGroup refreshes_{"auth-refresh"};
};

struct AuthService::Parts {
  logging::Logger logger;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<TokenManager> token_manager;
  std::shared_ptr<OAuth2Service> oauth2_service;
  std::shared_ptr<RevocationService> revocation_service;
  std::string api_host;
  std::string api_port;
};

}  // namespace corvane::auth
