// The web UI's router (container service `webui_router`): the route table and its handlers. Every
// handler looks its collaborators up in the container on each request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "infrastructure/di/container.h"
#include "infrastructure/http/server.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/webui/html.h"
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

// Requests that hold their connection for long (the two event streams; the pages that wait on a scan or
// on the reachability probes) each take a place of their own kind while they run, so that they can
// never hold every connection of the server: at most this many of each kind at once, the next one is
// refused at once with 503 "Service Unavailable: too many long-lived requests".
inline constexpr std::size_t kStreamPlaces = 16;
inline constexpr std::size_t kSlowPagePlaces = 16;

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
};

// A fixed number of places taken without waiting; a place is given back when its holder ends.
// Thread-safe.
class Places {
 public:
  class Held {
   public:
    Held() = default;
    explicit Held(Places* places) : places_(places) {}
    Held(Held&& other) noexcept : places_(std::exchange(other.places_, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        Release();
        places_ = std::exchange(other.places_, nullptr);
      }
      return *this;
    }
    ~Held() { Release(); }
    explicit operator bool() const { return places_ != nullptr; }
    // Lets go without giving the place back: it passes to a task, which takes it with Adopt.
    void Dismiss() { places_ = nullptr; }
    void Release() {
      if (places_ != nullptr) std::exchange(places_, nullptr)->give();
    }

   private:
    Places* places_ = nullptr;
  };

  explicit Places(std::size_t capacity) : capacity_(capacity) {}
  // A place, or an empty Held when all are taken.
  Held TryTake() {
    std::lock_guard lock(mu_);
    if (taken_ >= capacity_) return Held();
    ++taken_;
    return Held(this);
  }
  // The place a Dismiss passed on, now held again.
  Held Adopt() { return Held(this); }
  std::size_t Taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  void give() {
    std::lock_guard lock(mu_);
    --taken_;
  }
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t taken_ = 0;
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
  void updateTransitionStatus(const std::string& key, const std::string& step, const std::string& message,
                              const std::string& failure);

  StateTable<AuthState>& authStates() { return auth_states_; }
  StateTable<TransitionState>& transitionStates() { return transition_states_; }
  // Event streams running now.
  std::size_t streamPlacesTaken() const { return stream_places_.Taken(); }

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
  Places::Held takeStreamPlace(http::ResponseWriter& w);
  Places::Held takeSlowPagePlace(http::ResponseWriter& w);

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
  void startDeviceAuthenticationPolling(const std::string& session_id,
                                        std::shared_ptr<auth::AuthService> auth,
                                        std::shared_ptr<const auth::DeviceCodeResponse> device_auth);
  void performAutomaticWiFiConnection(const std::string& ssid, const std::string& password,
                                      const base::Context& ctx);
  // The Wi-Fi join place, or an empty Held when a join is under way (nothing is answered).
  Places::Held takeJoinPlace();
  void renderWiFiInstructionPage(http::ResponseWriter& w, const http::Request& r, const std::string& ssid);
  void performWiFiTransition(const std::string& ssid, const std::string& password);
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
  // Held while a load of the login page looks for the device-code flow in progress and, when there
  // is none, starts one: one flow at a time serves every page. Never taken under a table lock.
  std::mutex login_start_mu_;
  StateTable<TransitionState> transition_states_;
  // One Wi-Fi join at a time, whichever route asked for it (held from the request's acceptance to the
  // join's end); see handleWiFiTransition.
  Places join_place_{1};
  Places stream_places_{kStreamPlaces};
  Places slow_page_places_{kSlowPagePlaces};
  // Background work the pages start (logins, Wi-Fi joins); stopped by Shutdown.
  base::TaskGroup tasks_{"webui"};
};

std::shared_ptr<Router> NewRouter(di::Container& container, logging::Logger logger,
                                  RouterOptions options = {});

}  // namespace corvane::webui
