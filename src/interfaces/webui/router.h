// The web UI's router (container service `webui_router`): the route table and its handlers. Every
// handler looks its collaborators up in the container on each request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/rate_limiter.h"
#include "base/task.h"
#include "infrastructure/di/container.h"
#include "infrastructure/http/server.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/webui/html.h"
#include "interfaces/webui/places.h"
#include "interfaces/webui/state_tables.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::auth {
class AuthService;
}
namespace corvane::http {
class ServeMux;
}

namespace corvane::webui {

// Whether the internet can be reached: reachable, or the failure text ("DNS resolution failed",
// "Cannot reach internet services").
struct ReachabilityResult {
  bool reachable = false;
  std::string failure;
};

class Reachability {
 public:
  virtual ~Reachability() = default;
  virtual ReachabilityResult Check() = 0;
};

struct ProbeOptions {
  // HEAD requests, one after another; the first answer below 400 passes.
  std::vector<std::string> urls = {"https://www.google.com/", "https://1.1.1.1/", "https://8.8.8.8/"};
  // Looked up when every probe failed, to tell a resolver failure from the rest.
  std::string dns_name = "www.google.com";
  std::chrono::milliseconds probe_timeout{5000};
  // The look-up is bounded too, so the page never waits on a slow resolver past this.
  std::chrono::milliseconds dns_bound{5000};
};

std::shared_ptr<Reachability> NewProbeReachability(ProbeOptions options = {});

// Runs a program with an argument list (never a shell) and returns its standard output; fails when
// it cannot start, exits with a status other than 0, or runs past its bound.
using CommandRunner = std::function<base::Result<std::string>(const std::vector<std::string>& argv)>;
base::Result<std::string> RunCommand(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds bound = std::chrono::seconds(5));

// The pacing of the set-up pages' streams and background joins; tests shorten them.
struct SetupTimings {
  std::chrono::milliseconds login_tick{2000};
  std::chrono::milliseconds login_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds transition_tick{1000};
  std::chrono::milliseconds transition_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds automatic_join_delay{3000};
  // How long a finished login that no stream reported is kept (the session cookie's life).
  std::chrono::milliseconds login_retention{std::chrono::hours(1)};
  // How long a finished background join that no stream reported is kept.
  std::chrono::milliseconds transition_retention{std::chrono::minutes(10)};
};

// Requests that hold their connection for long take a place of their own kind while they run, so
// that they can never hold every connection of the server, and no client address more than a small
// share of a kind: each event stream kind (`/login/events`, `/wifi/transition/events`) has
// kStreamPlaces, a client at most kStreamShare of them; the slow pages (the dashboard with its
// reachability probes, the Wi-Fi form waiting on a scan) kSlowPagePlaces each and the login page
// waiting on a device code kLoginWaitPlaces, a client at most kSlowPageShare of each. The next one
// is refused at once with 503 "Service Unavailable: too many long-lived requests".
inline constexpr std::size_t kStreamPlaces = 8;
inline constexpr std::size_t kStreamShare = 3;
inline constexpr std::size_t kSlowPagePlaces = 6;
inline constexpr std::size_t kLoginWaitPlaces = 12;
inline constexpr std::size_t kSlowPageShare = 2;
// Network changes waiting behind the running one (one per client address).
inline constexpr std::size_t kJoinLineLength = 8;

enum class StreamKind { kLogin, kTransition };
enum class SlowPage { kDashboard, kWiFiForm, kLogin };

struct RouterOptions {
  std::shared_ptr<Reachability> reachability;  // null: the real probes
  CommandRunner run_command;                   // null: RunCommand
  std::chrono::milliseconds stop_bound{2000};  // how long Shutdown waits for background tasks
  SetupTimings timings;
  // The system's host name; null: gethostname.
  std::function<base::Result<std::string>()> hostname;
  // The set-up hotspot's WPA2 passphrase (a setting); null or empty: the hotspot is not restarted.
  std::function<std::string()> hotspot_passphrase;
  // Browser sessions the login table holds at once; a new one beyond that drops the one stored
  // longest ago (one without a running poll first). Tests lower it.
  std::size_t max_login_entries = 1024;
  // After a failed device-code start no new one is asked for this long, doubling with each
  // failure in a row up to login_backoff_max.
  std::chrono::milliseconds login_backoff{std::chrono::seconds(10)};
  std::chrono::milliseconds login_backoff_max{std::chrono::minutes(2)};
  // A fresh Wi-Fi scan is asked of the manager at most once in this time; loads meanwhile are shown
  // the last one.
  std::chrono::milliseconds scan_interval{std::chrono::seconds(5)};
  // How long a load of the login page waits for the device-code start in progress.
  std::chrono::milliseconds login_wait{std::chrono::seconds(20)};
};

// The set-up hotspot that a failed background join brings back.
inline constexpr const char* kSetupHotspotSSID = "CorvaneDevice";
inline constexpr const char* kSetupHotspotInterface = "wlan0";

// The connection type from `ip route show default` output: "ethernet", "wifi", "cellular",
// "unknown", or "none" when no line names a default route's device.
std::string ClassifyDefaultRoute(std::string_view output, std::string* interface_name = nullptr);
// "2G EDGE/GPRS", "3G UMTS/HSPA", "4G LTE", "5G NR", or the input unchanged.
std::string formatNetworkMode(std::string_view technology);

// Answers 303 to "/error?message=<message escaped as a query component>".
void redirectToError(http::ResponseWriter& w, const http::Request& r, std::string_view message);

// Read-only after construction but for the login and transition tables, each under its own lock;
// handlers run concurrently. The container owns the router and
// outlives it; the handler CreateHandler returns holds the router weakly.
class Router : public std::enable_shared_from_this<Router> {
 public:
  Router(di::Container& container, logging::Logger logger, RouterOptions options = {});
  ~Router();

  // The whole route table, built once at boot.
  http::Handler CreateHandler();
  // Runs `body` as a background task of the router (a login poll, a Wi-Fi join); its scope ends at
  // Shutdown. False once the router is shutting down.
  bool StartTask(std::string name, base::TaskGroup::Body body);
  // Ends the router's background tasks, waiting up to the stop bound for them; tasks still running
  // then are left to finish by themselves (they hold what they use).
  void Shutdown();

  void handleHealth(const http::Request& r, http::ResponseWriter& w);
  void handleError(const http::Request& r, http::ResponseWriter& w);
  void handleAssets(const http::Request& r, http::ResponseWriter& w);
  void handleSystemLogs(const http::Request& r, http::ResponseWriter& w);
  void handleRoot(const http::Request& r, http::ResponseWriter& w);

  // Device binding: GET /login, GET /login/events, POST /logout.
  void handleLogin(const http::Request& r, http::ResponseWriter& w);
  void handleSSE(const http::Request& r, http::ResponseWriter& w);
  void handleLogout(const http::Request& r, http::ResponseWriter& w);
  // Wi-Fi set-up: GET and POST /wifi/configure, POST /wifi/transition, GET /wifi/transition/events.
  void handleWifiConfigurePage(const http::Request& r, http::ResponseWriter& w);
  void handleWifiConfigureSubmit(const http::Request& r, http::ResponseWriter& w);
  void handleWiFiTransition(const http::Request& r, http::ResponseWriter& w);
  void handleWiFiTransitionSSE(const http::Request& r, http::ResponseWriter& w);
  // Cellular set-up: GET and POST /cellular/configure.
  void handleCellularConfigurePage(const http::Request& r, http::ResponseWriter& w);
  void handleCellularConfigureSubmit(const http::Request& r, http::ResponseWriter& w);

  // The request's first `session_id` cookie when it has the issued form (32 lower-case hex digits),
  // or else a new id that is also set as the cookie.
  std::string generateSessionIDWithCookie(http::ResponseWriter& w, const http::Request& r);
  // The value of the request's first `session_id` cookie; empty when none.
  static std::string getExistingSessionID(const http::Request& r);
  templates::ModemStatus getModemStatus();
  // The device's name on the local network: the host name's first label, lower case, ".local".
  std::string getMDNSHostname();
  // `token` names the join (its client's `wifi_join` cookie): only that client's streams report it.
  void updateTransitionStatus(const std::string& key, const std::string& step, const std::string& message,
                              const std::string& failure, const std::string& token = "");

  StateTable<AuthState>& authStates() { return auth_states_; }
  StateTable<TransitionState>& transitionStates() { return transition_states_; }
  // Event streams running now, of both kinds.
  std::size_t streamPlacesTaken() const { return login_streams_.Taken() + transition_streams_.Taken(); }
  // Network changes running or waiting now.
  std::size_t joinTurnsHeld() const { return join_line_.Held(); }

  // Status gathering of the dashboard; `memo` keeps one reachability check per request.
  std::string detectInternetConnection(std::optional<ReachabilityResult>& memo);
  std::optional<templates::CellularStatus> getCellularStatus(const std::string& connection_type,
                                                             std::optional<ReachabilityResult>& memo);
  std::optional<templates::MAVLinkStatus> getMAVLinkStatus();
  std::vector<templates::CameraInfo> getCameraStatus();
  std::vector<templates::LogEntry> fetchLogsFromMemory(int count, const std::string& level);

  // Before any route: refuses (421) a Host that does not name this device, and (403) a
  // state-changing request whose Origin, or Referer without Origin, is another origin. False when
  // the request was refused.
  bool admitRequest(const http::Request& r, http::ResponseWriter& w);

  // A place for a long-lived request of that kind, or an empty Held after answering 503.
  ClientPlaces::Held takeStreamPlace(const http::Request& r, http::ResponseWriter& w, StreamKind kind);
  ClientPlaces::Held takeSlowPagePlace(const http::Request& r, http::ResponseWriter& w, SlowPage kind);
  // Writes `message` (at warn, else debug) with `suppressed`, at most once a second per message:
  // for refusals a client can repeat at its own pace.
  void logRefusal(const logging::Logger& line, std::string_view message, bool warn = true);

  // Renders `page` into a complete 200 reply, or logs `fail_log` and answers 500 `fail_text` (at
  // debug and without a reply when the render ended because the client left).
  void Render(const http::Request& r, http::ResponseWriter& w, const Component& page,
              std::string_view fail_log, std::string_view fail_text);

 private:
  ReachabilityResult checkInternetConnectivity(std::optional<ReachabilityResult>& memo);
  // A route's handler that holds the router weakly and answers 503 once it is gone.
  using Method = void (Router::*)(const http::Request&, http::ResponseWriter&);
  http::Handler bindHandler(Method method);
  void registerAuthHandlers(http::ServeMux& mux);
  void registerWifiHandlers(http::ServeMux& mux);
  void registerCellularHandlers(http::ServeMux& mux);
  struct StartFlight;
  // Ends the device-code start `flight` with `result`: wakes its loads and sets the back-off.
  void endLoginFlight(const std::shared_ptr<StartFlight>& flight, base::Status result,
                      const logging::Logger& log);
  // Stores a started flow for `session_id` and starts its polling task.
  void storeDeviceAuthorization(const std::string& session_id,
                                const std::shared_ptr<auth::AuthService>& service,
                                std::shared_ptr<const auth::DeviceCodeResponse> device_auth,
                                const logging::Logger& log);
  void startDeviceAuthenticationPolling(const std::string& session_id,
                                        std::shared_ptr<auth::AuthService> auth,
                                        std::shared_ptr<const auth::DeviceCodeResponse> device_auth);
  void performAutomaticWiFiConnection(const std::string& ssid, const std::string& password,
                                      const base::Context& ctx);
  // A turn in the line of network changes for the request's client, or an empty Turn when that
  // client already holds one or the line is full (nothing is answered).
  JoinLine::Turn takeJoinTurn(const http::Request& r);
  // The networks of the last scan when it is recent, else of a fresh one; one scan at a time, which
  // the loads meanwhile wait for within `ctx`.
  base::Result<std::vector<std::string>> scanNetworks(const base::Context& ctx);
  // The device-code start that a load of the login page waits for, started when none runs; answers
  // the page itself (and returns false) when there is none to wait for or the start failed.
  bool awaitDeviceAuthorization(const http::Request& r, http::ResponseWriter& w,
                                const std::shared_ptr<auth::AuthService>& service,
                                const std::string& session_id, const logging::Logger& log);
  void renderWiFiInstructionPage(http::ResponseWriter& w, const http::Request& r, const std::string& ssid);
  void performWiFiTransition(const std::string& key, const std::string& ssid, const std::string& password,
                             const std::string& token);
  base::Result<std::string> hostName() const;

  di::Container& container_;
  const logging::Logger logger_;
  const std::shared_ptr<Reachability> reachability_;
  const CommandRunner run_command_;
  const std::chrono::milliseconds stop_bound_;
  const SetupTimings timings_;
  const std::function<base::Result<std::string>()> hostname_;
  const std::function<std::string()> hotspot_passphrase_;
  const std::size_t max_login_entries_;
  StateTable<AuthState> auth_states_;
  // The device-code start in progress, shared by every load that comes meanwhile, and the back-off
  // after a failed one. Never held while calling out.
  struct StartFlight {
    bool done = false;
    base::Status result;
  };
  std::mutex login_start_mu_;
  std::condition_variable login_start_cv_;
  std::shared_ptr<StartFlight> login_flight_;
  std::chrono::steady_clock::time_point login_retry_at_{};
  base::Error login_error_{"no device authorization started"};  // of the last failed start
  std::chrono::milliseconds login_backoff_now_{0};
  const std::chrono::milliseconds login_backoff_;
  const std::chrono::milliseconds login_backoff_max_;
  const std::chrono::milliseconds login_wait_;
  const std::chrono::milliseconds scan_interval_;
  StateTable<TransitionState> transition_states_;
  // One network change at a time, whichever route asked for it (held from the request's acceptance
  // to the change's end); see handleWiFiTransition.
  JoinLine join_line_{kJoinLineLength};
  ClientPlaces login_streams_{kStreamPlaces, kStreamShare};
  ClientPlaces transition_streams_{kStreamPlaces, kStreamShare};
  ClientPlaces dashboard_places_{kSlowPagePlaces, kSlowPageShare};
  ClientPlaces wifi_form_places_{kSlowPagePlaces, kSlowPageShare};
  ClientPlaces login_places_{kLoginWaitPlaces, kSlowPageShare};
  // The last Wi-Fi scan and the one in progress.
  struct ScanFlight {
    bool done = false;
    base::Result<std::vector<std::string>> result = std::vector<std::string>{};
    std::chrono::steady_clock::time_point at;
  };
  std::mutex scan_mu_;
  std::condition_variable scan_cv_;
  std::shared_ptr<ScanFlight> scan_last_;     // done
  std::shared_ptr<ScanFlight> scan_pending_;  // not done
  // Transition streams open per join token and SSID ("<token>\n<ssid>"): the last of them to
  // report a join's end drops it.
  std::mutex watchers_mu_;
  std::map<std::string, int> transition_watchers_;
  // One limiter per refusal message.
  std::mutex refusal_mu_;
  std::map<std::string, std::unique_ptr<base::RateLimiter>, std::less<>> refusal_limits_;
  // Background work the pages start (logins, Wi-Fi joins); stopped by Shutdown.
  base::TaskGroup tasks_{"webui"};
};

std::shared_ptr<Router> NewRouter(di::Container& container, logging::Logger logger,
                                  RouterOptions options = {});

}  // namespace corvane::webui
