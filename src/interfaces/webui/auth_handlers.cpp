// Device binding: the device-code login page with its polling task and event stream, and unbinding.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "domain/auth/auth_service.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/mux.h"
#include "infrastructure/modem/modem_manager.h"
#include "interfaces/webui/form.h"
#include "interfaces/webui/router.h"
#include "interfaces/webui/sse.h"
#include "interfaces/webui/status_sources.h"

namespace corvane::webui {

// A response write or flush fails only when the browser has gone: nobody is left to tell, so
// handlers drop those results.

namespace {

using json = nlohmann::ordered_json;

// A failure to reach the account service at all, as opposed to a refusal or a bad answer.
bool IsConnectionFailure(const std::string& text) {
  for (const char* marker : {"connection refused", "no such host", "dial tcp", "network is unreachable"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::string> NewSessionID() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("failed to read random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

// The form of the ids GET /login issues: 32 lower-case hexadecimal digits.
bool IsIssuedForm(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Makes room for a new entry under `key` in a table at its bound: drops the oldest stored entry that
// no polling task is running for, or else the oldest stored. A dropped entry that had joined a flow
// loses only its copy: the flow's own poll goes on and the device still becomes bound.
void MakeRoomForLogin(std::map<std::string, std::shared_ptr<AuthState>>& entries, const std::string& key,
                      std::size_t bound) {
  if (entries.size() < bound || entries.contains(key)) return;
  auto victim = entries.end();
  bool victim_idle = false;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const bool idle = !it->second->AuthInProgress;
    if (victim == entries.end() || (idle && !victim_idle) ||
        (idle == victim_idle && it->second->Stored < victim->second->Stored)) {
      victim = it;
      victim_idle = idle;
    }
  }
  entries.erase(victim);
}

json CompleteEvent() { return json{{"type", "complete"}}; }
json ErrorEvent(const std::string& message) { return json{{"type", "error"}, {"message", message}}; }

}  // namespace

base::Result<std::string> Router::hostName() const {
  if (hostname_) return hostname_();
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return base::Fail(fmt::format("gethostname: {}", std::strerror(errno)));
  }
  return std::string(buf);
}

void Router::registerAuthHandlers(http::ServeMux& mux) {
  mux.Handle("GET", "/login", bindHandler(&Router::handleLogin));
  mux.Handle("GET", "/login/events", bindHandler(&Router::handleSSE));
  mux.Handle("POST", "/logout", bindHandler(&Router::handleLogout));
}

std::string Router::getExistingSessionID(const http::Request& r) { return FirstCookie(r, "session_id"); }

std::string Router::generateSessionIDWithCookie(http::ResponseWriter& w, const http::Request& r) {
  // An id of another form was never issued here: it gets no entry of its own (each would be a key
  // of the login table) and the browser gets a new id instead.
  if (std::string id = getExistingSessionID(r); IsIssuedForm(id)) return id;
  auto id = NewSessionID();
  if (!id) {
    logger_.WithError(id.error()).Error("Failed to generate session ID");
    return {};
  }
  w.AddHeader("Set-Cookie", "session_id=" + *id + "; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
  return *id;
}

void Router::handleLogin(const http::Request& r, http::ResponseWriter& w) {
  auto wifi = LookupView<WiFiSource>(container_);
  auto auth = container_.Get(di::kAuth);
  if (!wifi || !*wifi || !auth || !*auth) {
    logger_.Error("Failed to get services for login page");
    http::WriteError(w, 500, "Internal server error");
    return;
  }
  auto service = *auth;
  if (service->IsAuthenticated()) {
    logger_.Debug("User already authenticated, redirecting to home");
    http::Redirect(w, r, "/", 303);
    return;
  }
  const std::string session_id = generateSessionIDWithCookie(w, r);
  if (session_id.empty()) {
    http::WriteError(w, 500, "Internal server error");
    return;
  }
  const auto log = logger_.WithField("session_id", session_id);
  log.Debug("Processing login request");

  const bool reuse = authStates().Read([&](const auto& entries) {
    auto it = entries.find(session_id);
    return it != entries.end() && it->second->DeviceAuth && !it->second->Complete &&
           it->second->Error.empty();
  });
  // One device-code flow at a time serves every page: a session without a flow of its own joins the
  // one being polled, so that page loads start neither device codes nor polling tasks of their own.
  auto join_flow = [&] {
    return authStates().Mutate([&](auto& entries) {
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [id, s] : entries) {
        if (!s->DeviceAuth || s->Complete || !s->Error.empty()) continue;
        if (id == session_id) return true;  // stored by a load of this session meanwhile
        if (now - s->StartTime >= std::chrono::seconds(s->DeviceAuth->expires_in)) continue;
        // Polled by the session that started it (or about to be): never by a second task.
        auto state = std::make_shared<AuthState>(*s);
        state->AuthInProgress = true;
        state->Stored = now;
        MakeRoomForLogin(entries, session_id, max_login_entries_);
        entries[session_id] = std::move(state);
        return true;
      }
      return false;
    });
  };
  if (reuse || join_flow()) {
    log.Debug("Reusing existing device authorization");
  } else {
    // No flow: the start in progress (or a new one) stores one, which this load then joins.
    if (!awaitDeviceAuthorization(r, w, service, session_id, log)) return;
    if (!join_flow()) {
      redirectToError(w, r, "Failed to start device authorization");
      return;
    }
  }

  // The code shown is the one of the entry read here, which is the one being polled: two loads at
  // once may each have started an authorization, and only the stored one counts.
  std::shared_ptr<const auth::DeviceCodeResponse> shown;
  const bool start_polling = authStates().Mutate([&](auto& entries) {
    auto it = entries.find(session_id);
    if (it == entries.end()) return false;
    shown = it->second->DeviceAuth;
    if (it->second->AuthInProgress) return false;
    it->second->AuthInProgress = true;
    return true;
  });
  if (start_polling) {
    log.Info("Starting authentication polling");
    startDeviceAuthenticationPolling(session_id, service, shown);
  } else {
    log.Debug("Authentication polling already in progress");
  }

  std::string device_name;
  if (auto host = hostName(); host && !host->empty()) {
    device_name = *host;
  } else {
    logger_.WithError(host ? base::Error("empty host name") : host.error())
        .Warn("Failed to get hostname, using default");
    device_name = "Corvane Device";
  }
  std::string user_code;
  std::string link;
  if (shown) {
    user_code = shown->user_code;
    link =
        shown->verification_uri_complete.empty() ? shown->verification_uri : shown->verification_uri_complete;
  }
  if (!link.empty()) {
    link += link.find('?') == std::string::npos ? "?" : "&";
    link += "hostname=" + http::QueryEscape(device_name);
  }
  const std::string network = (*wifi)->GetCurrentSSID();
  Html h(r.ctx);
  auto page = templates::Layout("Bind Device - Corvane",
                                templates::LoginPageWithCode(user_code, device_name, network, link));
  if (auto st = page(h); !st) {
    log.WithError(st.error()).Error("Failed to render login page");
    if (!w.HeadersSent()) http::WriteError(w, 500, "Internal server error");
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(h.Out());  // fails only once the client is gone
  log.Debug("Login page rendered successfully");
}

bool Router::awaitDeviceAuthorization(const http::Request& r, http::ResponseWriter& w,
                                      const std::shared_ptr<auth::AuthService>& service,
                                      const std::string& session_id, const logging::Logger& log) {
  // What a failed start shows: when the next one may be asked for.
  auto failed = [&](const base::Error& error, std::chrono::steady_clock::time_point retry_at) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(retry_at - std::chrono::steady_clock::now());
    const int seconds = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    if (IsConnectionFailure(error.Message())) {
      Render(r, w,
             templates::Layout("Network Configuration Required - Corvane",
                               templates::ConnectivityErrorPage(getModemStatus(), seconds)),
             "Failed to render connectivity error page", "Internal server error");
    } else if (seconds > 0) {
      redirectToError(
          w, r, fmt::format("Failed to start device authorization. Trying again in {} seconds.", seconds));
    } else {
      redirectToError(w, r, "Failed to start device authorization");
    }
  };
  std::shared_ptr<StartFlight> flight;
  bool mine = false;
  std::optional<std::pair<base::Error, std::chrono::steady_clock::time_point>> backing_off;
  {
    std::lock_guard lock(login_start_mu_);
    if (!login_flight_ && std::chrono::steady_clock::now() < login_retry_at_) {
      backing_off.emplace(login_error_, login_retry_at_);
    } else if (!login_flight_) {
      login_flight_ = std::make_shared<StartFlight>();
      mine = true;
    }
    flight = login_flight_;
  }
  if (backing_off) {
    // Within the back-off after a failed start: nothing is asked of the cloud.
    failed(backing_off->first, backing_off->second);
    return false;
  }
  if (mine) {
    log.Info("Starting new device authorization flow");
    std::weak_ptr<Router> weak = weak_from_this();
    auto start = [weak, service, session_id, flight, log](const base::Context&) {
      // The call to the cloud runs here, with no lock held and beside the loads that wait for it.
      auto started = service->StartDeviceAuthorization();
      auto self = weak.lock();
      if (!self) return;
      base::Status result = base::Ok();
      if (started) {
        self->storeDeviceAuthorization(
            session_id, service, std::make_shared<const auth::DeviceCodeResponse>(std::move(*started)), log);
      } else {
        result = base::Fail(started.error());
      }
      self->endLoginFlight(flight, result, log);
    };
    if (!StartTask("webui-login-start", std::move(start))) {
      endLoginFlight(flight, base::Fail("web UI is shutting down"), log);
    }
  }
  // Waiting takes a place of its own, within this request's scope and bound.
  const auto place = takeSlowPagePlace(r, w, SlowPage::kLogin);
  if (!place) return false;
  auto [wait, cancel] = base::Context::WithTimeout(r.ctx, login_wait_);
  const auto wake = wait.OnDone([this] {
    std::lock_guard lock(login_start_mu_);
    login_start_cv_.notify_all();
  });
  bool done = false;
  base::Status result = base::Ok();
  std::chrono::steady_clock::time_point retry_at;
  {
    std::unique_lock lock(login_start_mu_);
    login_start_cv_.wait(lock, [&] { return flight->done || wait.Done(); });
    done = flight->done;
    result = flight->result;
    retry_at = login_retry_at_;
  }
  wait.RemoveOnDone(wake);
  cancel();
  if (!done) {
    redirectToError(w, r, "The account service has not answered yet. Please reload the page in a moment.");
    return false;
  }
  if (!result) {
    failed(result.error(), retry_at);
    return false;
  }
  return true;
}

void Router::endLoginFlight(const std::shared_ptr<StartFlight>& flight, base::Status result,
                            const logging::Logger& log) {
  if (!result) log.WithError(result.error()).Error("Failed to start device authorization");
  {
    std::lock_guard lock(login_start_mu_);
    const auto now = std::chrono::steady_clock::now();
    if (result) {
      login_backoff_now_ = std::chrono::milliseconds(0);
      login_retry_at_ = {};
    } else {
      login_backoff_now_ = login_backoff_now_.count() == 0
                               ? login_backoff_
                               : std::min(login_backoff_now_ * 2, login_backoff_max_);
      login_retry_at_ = now + login_backoff_now_;
      login_error_ = result.error();
    }
    flight->result = std::move(result);
    flight->done = true;
    if (login_flight_ == flight) login_flight_.reset();
  }
  login_start_cv_.notify_all();
}

void Router::storeDeviceAuthorization(const std::string& session_id,
                                      const std::shared_ptr<auth::AuthService>& service,
                                      std::shared_ptr<const auth::DeviceCodeResponse> device_auth,
                                      const logging::Logger& log) {
  auto state = std::make_shared<AuthState>();
  state->DeviceAuth = std::move(device_auth);
  state->StartTime = std::chrono::steady_clock::now();
  state->Stored = state->StartTime;
  // A load of the same session that stored its authorization meanwhile keeps it: its code is
  // shown and polled, and this one is left to expire unused.
  const auto retention = timings_.login_retention;
  const bool stored = authStates().Mutate([&](auto& entries) {
    // Finished logins that no stream came for would otherwise stay for the agent's life, one
    // per browser that ever loaded the page.
    std::erase_if(entries, [&](const auto& entry) {
      const AuthState& s = *entry.second;
      return !s.AuthInProgress && state->StartTime - s.StartTime > retention;
    });
    auto it = entries.find(session_id);
    if (it != entries.end() && it->second->DeviceAuth && !it->second->Complete && it->second->Error.empty()) {
      return false;
    }
    MakeRoomForLogin(entries, session_id, max_login_entries_);
    state->AuthInProgress = true;
    entries[session_id] = state;
    return true;
  });
  if (!stored) {
    log.Debug("Reusing existing device authorization");
    return;
  }
  log.WithFields({{"user_code", state->DeviceAuth->user_code}, {"expires_in", state->DeviceAuth->expires_in}})
      .Info("Device authorization created successfully");
  log.Info("Starting authentication polling");
  startDeviceAuthenticationPolling(session_id, service, state->DeviceAuth);
}

void Router::startDeviceAuthenticationPolling(const std::string& session_id,
                                              std::shared_ptr<auth::AuthService> auth,
                                              std::shared_ptr<const auth::DeviceCodeResponse> device_auth) {
  std::weak_ptr<Router> weak = weak_from_this();
  auto log = logger_.WithField("session_id", session_id);
  auto body = [weak, session_id, auth, device_auth, log](const base::Context& task_ctx) {
    // The deadline is the code's own life, not the request's, which has long ended.
    auto [ctx, cancel] = base::Context::WithTimeout(
        task_ctx, std::chrono::seconds(std::max<std::int64_t>(device_auth->expires_in, 0)));
    const base::Status result = auth->CompleteAuthentication(ctx, device_auth.get());
    cancel();
    auto self = weak.lock();
    if (!self) return;
    // Every session that joined this flow learns its end; entries gone meanwhile (a logout, a
    // stream that reported) are not missed.
    self->authStates().Mutate([&](auto& entries) {
      for (auto& [id, state] : entries) {
        if (state->DeviceAuth != device_auth) continue;
        state->AuthInProgress = false;
        if (!result) {
          state->Error = result.error().Message();
        } else {
          state->Complete = true;
        }
      }
    });
    if (!result) {
      log.WithError(result.error()).Error("Device authentication failed");
    } else {
      log.Info("Device authentication completed successfully");
    }
  };
  if (!StartTask("webui-login-poll", std::move(body))) {
    authStates().Mutate([&](auto& entries) {
      for (auto& [id, state] : entries) {
        if (state->DeviceAuth == device_auth) state->AuthInProgress = false;
      }
    });
  }
}

void Router::handleSSE(const http::Request& r, http::ResponseWriter& w) {
  const std::string session_id = getExistingSessionID(r);
  if (session_id.empty()) {
    (void)StartEventStream(w);                            // fails only once the client is gone
    (void)WriteEvent(w, ErrorEvent("No session found"));  // fails only once the client is gone
    logger_.Debug("SSE connection attempted without valid session");
    return;
  }
  const auto log = logger_.WithField("session_id", session_id);
  log.Debug("SSE connection established");
  auto queue = std::make_shared<EventQueue>(10);
  auto auth = container_.Get(di::kAuth);
  if (!auth || !*auth) {
    log.Error("Failed to get auth service for login events");
    http::WriteError(w, 500, "Internal server error");
    return;
  }
  auto service = *auth;
  const auto place = takeStreamPlace(r, w, StreamKind::kLogin);
  if (!place) return;
  if (service->IsAuthenticated()) {
    (void)StartEventStream(w);
    (void)WriteEvent(w, CompleteEvent());  // fails only once the client is gone
    return;
  }
  // The poller's scope ends with the router's tasks or when this request is done with it.
  auto [request_scope, end_request] = base::Context::WithCancel(r.ctx);
  std::weak_ptr<Router> weak = weak_from_this();
  const auto tick = timings_.login_tick;
  const auto limit = timings_.login_limit;
  auto poller = [weak, session_id, service, queue, request_scope, tick, limit,
                 log](const base::Context& task_ctx) {
    auto [ctx, cancel] = base::Context::WithCancel(task_ctx);
    const auto stop_id = request_scope.OnDone(cancel);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto next = std::min(std::chrono::steady_clock::now() + tick, deadline);
      if (ctx.WaitUntil(next)) {
        log.Debug("SSE connection closed by client");
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        queue->Push(ErrorEvent("Login timeout"), ctx);
        log.Warn("SSE connection timed out");
        break;
      }
      auto self = weak.lock();
      if (!self) break;
      if (service->IsAuthenticated()) {
        queue->Push(CompleteEvent(), ctx);
        self->authStates().Erase(session_id);
        log.Debug("SSE notified authentication complete");
        break;
      }
      auto state = self->authStates().Read([&](const auto& entries) -> std::optional<AuthState> {
        auto it = entries.find(session_id);
        if (it == entries.end()) return std::nullopt;
        return *it->second;
      });
      if (!state) continue;
      if (state->Complete) {
        queue->Push(CompleteEvent(), ctx);
        self->authStates().Erase(session_id);
        break;
      }
      if (!state->Error.empty()) {
        queue->Push(ErrorEvent(state->Error), ctx);
        self->authStates().Erase(session_id);
        log.WithField("error", state->Error).Info("SSE notified authentication error");
        break;
      }
      if (!state->DeviceAuth) continue;
      const auto elapsed = std::chrono::steady_clock::now() - state->StartTime;
      const auto remaining = std::chrono::seconds(state->DeviceAuth->expires_in) - elapsed;
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
      if (remaining > std::chrono::seconds(0))
        queue->Push(json{{"type", "progress"}, {"remaining", whole}}, ctx);
    }
    request_scope.RemoveOnDone(stop_id);
    cancel();
    queue->Close();
  };
  if (!StartTask("webui-login-events", std::move(poller))) {
    end_request();
    http::WriteError(w, 503, "Service Unavailable");  // no thread for the poller
    return;
  }
  (void)StartEventStream(w);  // a client gone already: the first event's write ends the stream
  if (!DrainEvents(w, r.ctx, *queue)) log.Debug("SSE write failed, client disconnected");
  end_request();
}

void Router::handleLogout(const http::Request& r, http::ResponseWriter& w) {
  auto auth = container_.Get(di::kAuth);
  if (!auth || !*auth) {
    logger_.Error("Failed to get auth service for logout");
    http::WriteError(w, 500, "Internal server error");
    return;
  }
  logger_.Info("Device logout initiated");
  const std::size_t cleared = authStates().Mutate([](auto& entries) {
    const std::size_t n = entries.size();
    entries.clear();
    return n;
  });
  if (auto st = (*auth)->Logout(); !st) {
    logger_.WithError(st.error()).Error("Failed to logout device");
    redirectToError(w, r, "Failed to unbind device");
    return;
  }
  logger_.WithField("cleared_sessions", static_cast<std::int64_t>(cleared))
      .Info("Device logout completed successfully");
  Render(r, w, templates::Layout("Device Unbound - Corvane", templates::UnbindSuccessPage()),
         "Failed to render unbind success page", "Internal server error");
}

templates::ModemStatus Router::getModemStatus() {
  templates::ModemStatus status;
  auto manager = container_.Get(di::kModemManager);
  if (!manager || !*manager) return status;
  if (!(*manager)->IsAvailable()) return status;
  auto modems = (*manager)->GetAvailableModems();
  if (!modems || modems->empty() || !modems->front()) return status;
  const auto info = modems->front()->GetModemInfo();
  status.Available = true;
  status.State = info.status.state;
  status.FailedReason = info.status.failed_reason;
  status.Operator = info.threegpp.operator_name;
  status.Technology = info.status.access_tech;
  status.Signal = info.status.signal_quality;
  if (!status.FailedReason.empty()) {
    logger_.WithField("failed_reason", status.FailedReason).Debug("Modem failure detected");
  }
  return status;
}

}  // namespace corvane::webui
