// Wi-Fi set-up: the scan form, the join (at once, or after the instruction page while the set-up
// hotspot is up), and the background join with its progress stream. Passphrases are passed to the
// Wi-Fi manager and never logged, shown or put into an event.
#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "base/random.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/host.h"
#include "infrastructure/http/mux.h"
#include "interfaces/webui/form.h"
#include "interfaces/webui/router.h"
#include "interfaces/webui/sse.h"
#include "interfaces/webui/status_sources.h"

namespace corvane::webui {

// A response write or flush fails only when the browser has gone: nobody is left to tell, so
// handlers drop those results; so is StartTask's, which refuses only while the router
// shuts down.

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kMaxSSIDBytes = 32;
// The refusal of a join asked for while another one is under way.
constexpr const char* kJoinInProgress = "WiFi join already in progress";

// How long an immediate join waits for the network change before it.
constexpr auto kJoinWait = std::chrono::seconds(15);
constexpr const char* kJoinRefused = "WiFi join refused: another join is in progress";

// A key of `prefix` ("transition_<ssid>_") followed by the start's Unix seconds and, for a join with
// a token, "_" and the token (32 hex digits), and nothing else, so that a stream for "Home" never
// takes the entry of a join to "Home_5G".
bool KeyOfSSID(const std::string& key, const std::string& prefix) {
  if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return false;
  std::size_t i = prefix.size();
  while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
  if (i == prefix.size()) return false;
  if (i == key.size()) return true;
  if (key[i] != '_' || key.size() - i - 1 != 32) return false;
  for (++i; i < key.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(key[i]))) return false;
  }
  return true;
}

bool IsToken(std::string_view t) {
  return t.size() == 32 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string NewToken() {
  std::string out;
  for (unsigned char b : base::RandomBytes(16)) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

void Router::registerWifiHandlers(http::ServeMux& mux) {
  mux.Handle("GET", "/wifi/configure", bindHandler(&Router::handleWifiConfigurePage));
  mux.Handle("POST", "/wifi/configure", bindHandler(&Router::handleWifiConfigureSubmit));
  mux.Handle("POST", "/wifi/transition", bindHandler(&Router::handleWiFiTransition));
  mux.Handle("GET", "/wifi/transition/events", bindHandler(&Router::handleWiFiTransitionSSE));
}

void Router::handleWifiConfigurePage(const http::Request& r, http::ResponseWriter& w) {
  // A fresh scan keeps the request for seconds.
  const auto place = takeSlowPagePlace(r, w, SlowPage::kWiFiForm);
  if (!place) return;
  logger_.Info("Rendering WiFi configure page");
  auto unavailable = [&] {
    Render(r, w, templates::Layout("WiFi Service Unavailable", templates::WiFiUnavailablePage()),
           "Failed to render WiFi unavailable page", "Internal server error");
  };
  if (!container_.Has(di::kWiFiManager)) {
    logger_.Error("WiFi manager not registered in container - NetworkManager may not be available");
    unavailable();
    return;
  }
  auto wifi = LookupView<WiFiSource>(container_);
  if (!wifi || !*wifi) {
    logger_.Error("WiFi service type assertion failed");
    unavailable();
    return;
  }
  logger_.Debug("Starting WiFi network scan...");
  auto networks = scanNetworks(r.ctx);
  if (!networks) {
    logger_.WithError(networks.error()).Error("Failed to get available networks");
    unavailable();
    return;
  }
  logger_.Debugf("WiFi scan completed, found {} networks", networks->size());
  // A failed immediate join comes back here with its message.
  Render(r, w,
         templates::Layout("WiFi Configuration",
                           templates::WifiConnectPage(std::move(*networks), r.Query("error"))),
         "Failed to render WiFi connect page", "Internal server error");
}

base::Result<std::vector<std::string>> Router::scanNetworks(const base::Context& ctx) {
  std::shared_ptr<ScanFlight> flight;
  bool mine = false;
  {
    std::lock_guard lock(scan_mu_);
    if (scan_last_ && std::chrono::steady_clock::now() - scan_last_->at < scan_interval_)
      return scan_last_->result;
    if (!scan_pending_) {
      scan_pending_ = std::make_shared<ScanFlight>();
      mine = true;
    }
    flight = scan_pending_;
  }
  if (!mine) {
    // The scan in progress: its result is every waiting load's.
    const auto wake = ctx.OnDone([this] {
      std::lock_guard lock(scan_mu_);
      scan_cv_.notify_all();
    });
    bool done = false;
    {
      std::unique_lock lock(scan_mu_);
      scan_cv_.wait(lock, [&] { return flight->done || ctx.Done(); });
      done = flight->done;
    }
    ctx.RemoveOnDone(wake);
    if (!done) return base::Fail(base::ErrCanceled());
    return flight->result;  // no longer written once done
  }
  base::Result<std::vector<std::string>> result = base::Fail("WiFi manager unavailable");
  if (auto wifi = LookupView<WiFiSource>(container_); wifi && *wifi)
    result = (*wifi)->GetAvailableNetworksFresh();
  {
    std::lock_guard lock(scan_mu_);
    flight->result = result;
    flight->at = std::chrono::steady_clock::now();
    flight->done = true;
    scan_last_ = flight;
    scan_pending_.reset();
  }
  scan_cv_.notify_all();
  return result;
}

void Router::handleWifiConfigureSubmit(const http::Request& r, http::ResponseWriter& w) {
  auto wifi = LookupView<WiFiSource>(container_);
  if (!wifi || !*wifi) {
    http::WriteError(w, 500, "WiFi manager unavailable");
    return;
  }
  auto hotspot = LookupView<HotspotSource>(container_);
  if (!hotspot || !*hotspot) {
    http::WriteError(w, 500, "WiFi service unavailable");
    return;
  }
  logger_.Info("Processing wifi connect submission");
  auto form = FormValues::Parse(r);
  if (!form) {
    logger_.WithError(form.error()).Error("Failed to parse setup form");
    redirectToError(w, r, "Invalid form data");
    return;
  }
  // A network whose name is not text is chosen by the page's encoded form of its exact bytes.
  std::string ssid = templates::SSIDFromChoice(TrimSpace(form->Get("wifi_ssid")));
  const std::string custom = TrimSpace(form->Get("custom_wifi_ssid"));
  const std::string password = form->Get("wifi_password");
  if (ssid == "__custom__") {
    if (custom.empty()) {
      redirectToError(w, r, "Custom network name is required when 'Other network' is selected");
      return;
    }
    ssid = custom;
  }
  if (ssid.empty()) {
    redirectToError(w, r, "Please select or enter a WiFi network name");
    return;
  }
  if (ssid.size() > kMaxSSIDBytes) {
    redirectToError(w, r, "WiFi network name is too long (maximum 32 characters)");
    return;
  }
  // Behind the change running now, if any: this client's one turn in the line.
  auto turn = takeJoinTurn(r);
  if (!turn) {
    logRefusal(logger_.WithField("remote", ClientOf(r)), kJoinRefused);
    redirectToError(w, r, kJoinInProgress);
    return;
  }
  if ((*hotspot)->IsActive()) {
    renderWiFiInstructionPage(w, r, ssid);
    // The page must reach the browser before the join takes the radio away.
    (void)w.Flush();  // fails only once the client is gone; the join goes on
    std::weak_ptr<Router> weak = weak_from_this();
    auto held = std::make_shared<JoinLine::Turn>(std::move(turn));  // the task holds it from here
    (void)StartTask("webui-wifi-join", [weak, ssid, password, held](const base::Context& ctx) {
      if (!held->Wait(ctx)) return;  // shutting down
      auto self = weak.lock();
      if (!self) return;
      self->performAutomaticWiFiConnection(ssid, password, ctx);
      held->Release();
    });
    return;
  }
  {
    auto [wait, cancel] = base::Context::WithTimeout(r.ctx, kJoinWait);
    const bool ours = turn.Wait(wait);
    cancel();
    if (!ours) {
      logRefusal(logger_.WithField("remote", ClientOf(r)), kJoinRefused);
      redirectToError(w, r, kJoinInProgress);
      return;
    }
  }
  if (auto st = (*wifi)->Connect(ssid, password); !st) {
    logger_.WithError(st.error()).Error("Failed to connect to WiFi");
    const std::string message =
        fmt::format("Failed to connect to {}. Please check your password and try again.", ssid);
    http::Redirect(w, r, "/wifi/configure?error=" + http::QueryEscape(message), 303);
    return;
  }
  http::Redirect(w, r, "/bind", 303);
}

void Router::performAutomaticWiFiConnection(const std::string& ssid, const std::string& password,
                                            const base::Context& ctx) {
  logger_.Infof("Starting automatic WiFi connection to {}", ssid);
  auto wifi = LookupView<WiFiSource>(container_);
  if (!wifi || !*wifi) {
    logger_.Error("Failed to get WiFi service unavailable");
    return;
  }
  auto hotspot = LookupView<HotspotSource>(container_);
  std::shared_ptr<HotspotSource> restart;
  if (!hotspot || !*hotspot) {
    logger_.Error("Failed to get Hotspot service unavailable");
  } else {
    restart = *hotspot;
  }
  if (ctx.WaitFor(timings_.automatic_join_delay)) return;  // shutting down
  if (auto st = (*wifi)->Connect(ssid, password); st) {
    logger_.Infof("Successfully connected to WiFi: {}", ssid);
    return;
  } else {
    logger_.WithError(st.error()).Errorf("Failed to connect to WiFi: {}", ssid);
  }
  if (!restart) return;
  // A join that failed before it took the radio leaves the hotspot up: a restart would only drop
  // everyone on it.
  if (restart->IsActive()) {
    logger_.Info("Hotspot still up after WiFi connection failure; not restarted");
    return;
  }
  logger_.Info("Restarting hotspot after WiFi connection failure");
  const std::string passphrase = hotspot_passphrase_ ? hotspot_passphrase_() : std::string();
  if (passphrase.empty()) {
    // Never an open set-up access point.
    logger_.WithError(base::Error("hotspot passphrase not configured"))
        .Error("Failed to restart hotspot after WiFi failure");
    return;
  }
  if (auto st = restart->Start({kSetupHotspotSSID, passphrase, kSetupHotspotInterface}); !st) {
    logger_.WithError(st.error()).Error("Failed to restart hotspot after WiFi failure");
    return;
  }
  logger_.Info("Hotspot restarted successfully - user can try again");
}

std::string Router::getMDNSHostname() {
  auto host = hostName();
  return http::MDNSName(host ? *host : std::string());
}

void Router::renderWiFiInstructionPage(http::ResponseWriter& w, const http::Request& r,
                                       const std::string& ssid) {
  logger_.Info("Rendering WiFi instruction page");
  std::string listen = ":80";
  if (auto service = container_.Get(di::kHttp); service && *service) listen = (*service)->GetAddress();
  const std::string address = "http://" + getMDNSHostname() + listen;
  Render(r, w, templates::Layout("Connecting to WiFi Network", templates::WiFiInstructionPage(ssid, address)),
         "Failed to render WiFi instruction page", "Internal server error");
}

void Router::handleWiFiTransition(const http::Request& r, http::ResponseWriter& w) {
  auto form = FormValues::Parse(r);
  if (!form) {
    http::WriteError(w, 400, "Invalid form data");
    return;
  }
  const std::string ssid = form->Get("ssid");
  const std::string password = form->Get("password");
  if (ssid.empty()) {
    http::WriteError(w, 400, "SSID is required");
    return;
  }
  if (ssid.size() > kMaxSSIDBytes) {
    http::WriteError(w, 400, "WiFi network name is too long (maximum 32 characters)");
    return;
  }
  // One join at a time, in the order asked: this client's one turn in the line.
  auto turn = takeJoinTurn(r);
  if (!turn) {
    logRefusal(logger_.WithField("remote", ClientOf(r)), kJoinRefused);
    http::WriteError(w, 409, kJoinInProgress);
    return;
  }
  // The join's result goes to this browser's streams only: they carry its token as a cookie.
  const std::string token = NewToken();
  const std::string key = fmt::format(
      "transition_{}_{}_{}", ssid,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count(),
      token);
  logger_.Infof("Starting WiFi transition from hotspot to {}", ssid);
  w.AddHeader("Set-Cookie", "wifi_join=" + token + "; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write("{\"message\":\"WiFi transition started\",\"success\":true}\n");  // the client may have left
  (void)w.Flush();  // fails only once the client is gone
  std::weak_ptr<Router> weak = weak_from_this();
  auto held = std::make_shared<JoinLine::Turn>(std::move(turn));  // the task holds it from here
  (void)StartTask("webui-wifi-transition",
                  [weak, key, ssid, password, token, held](const base::Context& ctx) {
                    if (!held->Runs()) {
                      auto self = weak.lock();
                      if (!self) return;
                      self->updateTransitionStatus(
                          key, "waiting", "Waiting for another network change to finish...", "", token);
                    }
                    if (!held->Wait(ctx)) return;  // shutting down
                    auto self = weak.lock();
                    if (!self) return;
                    self->performWiFiTransition(key, ssid, password, token);
                    held->Release();
                  });
}

void Router::performWiFiTransition(const std::string& key, const std::string& ssid,
                                   const std::string& password, const std::string& token) {
  auto wifi = LookupView<WiFiSource>(container_);
  if (!wifi || !*wifi) {
    updateTransitionStatus(key, "error", "Failed get wifi manager", "failed get wifi manager", token);
    return;
  }
  updateTransitionStatus(key, "connecting", fmt::format("Connecting to {}...", ssid), "", token);
  if (auto st = (*wifi)->Connect(ssid, password); !st) {
    logger_.WithError(st.error()).Error("Failed to connect to WiFi");
    updateTransitionStatus(key, "error", fmt::format("Failed to connect to {}", ssid), st.error().Message(),
                           token);
    return;
  }
  auto status = (*wifi)->GetConnectionStatus();
  if (!status) {
    logger_.WithError(status.error()).Error("Failed to connect to WiFi");
    updateTransitionStatus(key, "error", fmt::format("Failed to connect to {}", ssid),
                           status.error().Message(), token);
    return;
  }
  logger_.Infof("Successfully connected to WiFi: {} (IP: {})", ssid, status->ip_address);
  updateTransitionStatus(key, "complete", fmt::format("Connected to {}", status->ssid), "", token);
}

void Router::updateTransitionStatus(const std::string& key, const std::string& step,
                                    const std::string& message, const std::string& failure,
                                    const std::string& token) {
  auto state = std::make_shared<TransitionState>();
  state->Token = token;
  state->Step = step;
  state->Message = message;
  state->Error = failure;
  state->Time = std::chrono::system_clock::now();
  const auto retention = timings_.transition_retention;
  transitionStates().Mutate([&](auto& entries) {
    // Joins that ended and that no stream came for would otherwise stay for the agent's life.
    std::erase_if(entries, [&](const auto& entry) {
      const TransitionState& s = *entry.second;
      return (s.Step == "complete" || s.Step == "error") && state->Time - s.Time > retention;
    });
    entries[key] = state;
  });
  logger_.Infof("Transition status: {} - {}", step, message);
}

void Router::handleWiFiTransitionSSE(const http::Request& r, http::ResponseWriter& w) {
  const std::string ssid = r.Query("ssid");
  if (ssid.empty()) {
    http::WriteError(w, 400, "SSID parameter required");
    return;
  }
  // The join this browser asked for: its cookie, or the token named in the query.
  std::string token = FirstCookie(r, "wifi_join");
  if (std::string named = r.Query("join"); IsToken(named)) token = named;
  if (!IsToken(token)) token.clear();
  const auto place = takeStreamPlace(r, w, StreamKind::kTransition);
  if (!place) return;
  auto queue = std::make_shared<EventQueue>(10);
  auto [request_scope, end_request] = base::Context::WithCancel(r.ctx);
  std::weak_ptr<Router> weak = weak_from_this();
  const std::string prefix = "transition_" + ssid + "_";
  const std::string watch = token + "\n" + ssid;
  {
    std::lock_guard lock(watchers_mu_);
    ++transition_watchers_[watch];
  }
  // Once per stream: the stream stops counting; the last one of its join to do so drops the entry
  // it reported (empty: it reported none).
  auto done = std::make_shared<std::once_flag>();
  auto leave = [weak, watch, done](const std::string& reported) {
    std::call_once(*done, [&] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->watchers_mu_);
      auto it = self->transition_watchers_.find(watch);
      if (it == self->transition_watchers_.end()) return;
      if (--it->second > 0) return;
      self->transition_watchers_.erase(it);
      if (!reported.empty()) self->transitionStates().Erase(reported);
    });
  };
  const auto tick = timings_.transition_tick;
  const auto limit = timings_.transition_limit;
  auto poller = [weak, prefix, token, queue, request_scope, tick, limit,
                 leave](const base::Context& task_ctx) {
    auto [ctx, cancel] = base::Context::WithCancel(task_ctx);
    const auto stop_id = request_scope.OnDone(cancel);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto next = std::min(std::chrono::steady_clock::now() + tick, deadline);
      if (ctx.WaitUntil(next)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        queue->Push(json{{"type", "error"}, {"message", "Transition timeout"}}, ctx);
        break;
      }
      auto self = weak.lock();
      if (!self) break;
      auto found = self->transitionStates().Read(
          [&](const auto& entries) -> std::optional<std::pair<std::string, TransitionState>> {
            for (const auto& [key, state] : entries) {
              if (state->Token == token && KeyOfSSID(key, prefix)) return std::make_pair(key, *state);
            }
            return std::nullopt;
          });
      if (!found) continue;
      const auto& [key, state] = *found;
      if (state.Step == "complete") {
        queue->Push(json{{"type", "complete"}, {"message", state.Message}}, ctx);
        leave(key);
        break;
      }
      if (!state.Error.empty()) {
        queue->Push(json{{"type", "error"}, {"message", state.Error}}, ctx);
        leave(key);
        break;
      }
      if (!state.Step.empty()) {
        queue->Push(json{{"type", "progress"}, {"step", state.Step}, {"message", state.Message}}, ctx);
      }
    }
    leave("");
    request_scope.RemoveOnDone(stop_id);
    cancel();
    queue->Close();
  };
  if (!StartTask("webui-wifi-events", std::move(poller))) {
    leave("");
    end_request();
    http::WriteError(w, 503, "Service Unavailable");  // no thread for the poller
    return;
  }
  (void)StartEventStream(w);            // a client gone already: DrainEvents' first write ends the stream
  (void)DrainEvents(w, r.ctx, *queue);  // false: the client went away
  end_request();
}

}  // namespace corvane::webui
