#include "interfaces/webui/router.h"

#include <algorithm>

#include "infrastructure/http/mux.h"
#include "infrastructure/http/url.h"

namespace corvane::webui {

// A response write or flush fails only when the browser has gone: nobody is left to tell, so
// handlers drop those results.

void redirectToError(http::ResponseWriter& w, const http::Request& r, std::string_view message) {
  http::Redirect(w, r, "/error?message=" + http::QueryEscape(message), 303);
}

Router::Router(di::Container& container, logging::Logger logger, RouterOptions options)
    : container_(container),
      logger_(logger.WithField("component", "webui_router")),
      reachability_(options.reachability ? options.reachability : NewProbeReachability()),
      run_command_(options.run_command ? options.run_command
                                       : CommandRunner([](const std::vector<std::string>& argv) {
                                           return RunCommand(argv);
                                         })),
      stop_bound_(options.stop_bound),
      timings_(options.timings),
      hostname_(std::move(options.hostname)),
      hotspot_passphrase_(std::move(options.hotspot_passphrase)),
      max_login_entries_(std::max<std::size_t>(options.max_login_entries, 1)),
      login_backoff_(options.login_backoff),
      login_backoff_max_(std::max(options.login_backoff_max, options.login_backoff)),
      login_wait_(options.login_wait),
      scan_interval_(options.scan_interval) {}

Router::~Router() { Shutdown(); }

bool Router::StartTask(std::string name, base::TaskGroup::Body body) {
  return tasks_.Start(std::move(name), std::move(body));
}

void Router::Shutdown() {
  if (!tasks_.Stop(stop_bound_)) {
    logger_.Warn("Web UI background tasks still running at shutdown; leaving them to finish");
    tasks_.Abandon();
  }
}

http::Handler Router::bindHandler(Method method) {
  std::weak_ptr<Router> weak = weak_from_this();
  return [weak, method](const http::Request& r, http::ResponseWriter& w) {
    auto self = weak.lock();
    if (!self) {
      http::WriteError(w, 503, "Service Unavailable");
      return;
    }
    ((*self).*method)(r, w);
  };
}

http::Handler Router::CreateHandler() {
  auto mux = std::make_shared<http::ServeMux>();
  // Embedded assets, then the general, root, Wi-Fi, cellular and binding families.
  mux->Handle("GET", "/assets/dist/", bindHandler(&Router::handleAssets));
  mux->Handle("GET", "/health", bindHandler(&Router::handleHealth));
  mux->Handle("GET", "/system/logs", bindHandler(&Router::handleSystemLogs));
  mux->Handle("GET", "/", bindHandler(&Router::handleRoot));
  mux->Handle("GET", "/error", bindHandler(&Router::handleError));
  registerWifiHandlers(*mux);
  registerCellularHandlers(*mux);
  registerAuthHandlers(*mux);
  std::weak_ptr<Router> weak = weak_from_this();
  return [mux, weak](const http::Request& r, http::ResponseWriter& w) {
    auto self = weak.lock();
    if (self && !self->admitRequest(r, w)) return;
    mux->Serve(r, w);
  };
}

namespace {
constexpr const char* kTooManyLongRequests = "Service Unavailable: too many long-lived requests";
}  // namespace

void Router::logRefusal(const logging::Logger& line, std::string_view message, bool warn) {
  base::RateLimiter* limiter = nullptr;
  {
    std::lock_guard lock(refusal_mu_);
    auto it = refusal_limits_.find(message);
    if (it == refusal_limits_.end())
      it = refusal_limits_.emplace(std::string(message), std::make_unique<base::RateLimiter>()).first;
    limiter = it->second.get();  // never erased: one per message of this file
  }
  auto held = limiter->Allow();
  if (!held) return;
  if (warn) {
    line.WithField("suppressed", *held).Warn(std::string(message));
  } else {
    line.WithField("suppressed", *held).Debug(std::string(message));
  }
}

ClientPlaces::Held Router::takeStreamPlace(const http::Request& r, http::ResponseWriter& w, StreamKind kind) {
  auto& places = kind == StreamKind::kLogin ? login_streams_ : transition_streams_;
  auto held = places.TryTake(ClientOf(r));
  if (!held) {
    logRefusal(logger_.WithFields({{"path", r.path}, {"remote", ClientOf(r)}}),
               "Request refused: too many long-lived requests", false);
    http::WriteError(w, 503, kTooManyLongRequests);
  }
  return held;
}

ClientPlaces::Held Router::takeSlowPagePlace(const http::Request& r, http::ResponseWriter& w, SlowPage kind) {
  auto& places = kind == SlowPage::kDashboard  ? dashboard_places_
                 : kind == SlowPage::kWiFiForm ? wifi_form_places_
                                               : login_places_;
  auto held = places.TryTake(ClientOf(r));
  if (!held) {
    logRefusal(logger_.WithFields({{"path", r.path}, {"remote", ClientOf(r)}}),
               "Request refused: too many long-lived requests", false);
    http::WriteError(w, 503, kTooManyLongRequests);
  }
  return held;
}

JoinLine::Turn Router::takeJoinTurn(const http::Request& r) { return join_line_.Enter(ClientOf(r)); }

void Router::Render(const http::Request& r, http::ResponseWriter& w, const Component& page,
                    std::string_view fail_log, std::string_view fail_text) {
  Html h(r.ctx);
  if (auto st = page(h); !st) {
    // A client that left (a closed tab, a dropped fetch) is nobody's fault, and nobody reads the reply.
    if (st.error().Is(base::ErrCanceled())) {
      logger_.WithError(st.error()).Debug(std::string(fail_log));
      return;
    }
    logger_.WithError(st.error()).Error(std::string(fail_log));
    if (!w.HeadersSent()) http::WriteError(w, 500, fail_text);
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(h.Out());  // fails only once the client is gone
}

std::shared_ptr<Router> NewRouter(di::Container& container, logging::Logger logger, RouterOptions options) {
  return std::make_shared<Router>(container, std::move(logger), std::move(options));
}

}  // namespace corvane::webui
