// Cellular set-up: the APN form, prefilled from the active cellular profile, and the connection.
#include "infrastructure/di/keys.h"
#include "infrastructure/http/mux.h"
#include "interfaces/webui/form.h"
#include "interfaces/webui/router.h"
#include "interfaces/webui/status_sources.h"

namespace corvane::webui {

namespace {

std::string Lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void Router::registerCellularHandlers(http::ServeMux& mux) {
  mux.Handle("GET", "/cellular/configure", bindHandler(&Router::handleCellularConfigurePage));
  mux.Handle("POST", "/cellular/configure", bindHandler(&Router::handleCellularConfigureSubmit));
}

void Router::handleCellularConfigurePage(const http::Request& r, http::ResponseWriter& w) {
  logger_.Debug("Rendering cellular configure page");
  // Any failure on the way leaves the form empty.
  auto prefill = [&]() -> std::optional<templates::CellularPrefill> {
    if (!container_.Has(di::kCellularManager)) return std::nullopt;
    auto cellular = LookupView<CellularStatusSource>(container_);
    if (!cellular || !*cellular) return std::nullopt;
    auto status = (*cellular)->GetStatus();
    if (!status || !status->connected) return std::nullopt;
    if (!container_.Has(di::kNetworkManager)) return std::nullopt;
    auto network = LookupView<NetworkStatusSource>(container_);
    if (!network || !*network) return std::nullopt;
    auto profiles = (*network)->ListProfiles();
    if (!profiles) return std::nullopt;
    for (const auto& profile : *profiles) {
      if (!profile.readable || !profile.id) continue;
      if (Lowered(*profile.id).find("cellular") == std::string::npos &&
          *profile.id != status->connection_name) {
        continue;
      }
      templates::CellularPrefill p;
      if (profile.has_gsm) {
        p.APN = profile.apn.value_or("");
        p.Username = profile.username.value_or("");
      }
      if (profile.autoconnect) p.AutoConnect = *profile.autoconnect;
      return p;
    }
    return std::nullopt;
  }();
  Render(r, w, templates::Layout("Configure Cellular", templates::CellularConfigurePage(std::move(prefill))),
         "Failed to render cellular configure page", "Internal server error");
}

void Router::handleCellularConfigureSubmit(const http::Request& r, http::ResponseWriter& w) {
  logger_.Info("Processing cellular configuration submission");
  if (!container_.Has(di::kCellularManager)) {
    logger_.Error("Cellular manager not registered in container");
    redirectToError(w, r, "Cellular service is not available on this device");
    return;
  }
  auto cellular = LookupView<CellularStatusSource>(container_);
  if (!cellular || !*cellular) {
    logger_.Error("Cellular service type assertion failed");
    redirectToError(w, r, "Cellular service unavailable");
    return;
  }
  auto form = FormValues::Parse(r);
  if (!form) {
    logger_.WithError(form.error()).Error("Failed to parse cellular configuration form");
    redirectToError(w, r, "Invalid form data");
    return;
  }
  network::ModemConfig config;
  config.APN = TrimSpace(form->Get("apn"));
  config.Username = TrimSpace(form->Get("username"));
  config.Password = form->Get("password");
  config.PIN = TrimSpace(form->Get("pin"));
  config.AutoConnect = form->Get("auto_connect") == "true";
  if (config.APN.empty()) {
    redirectToError(w, r, "APN is required");
    return;
  }
  // The same one-at-a-time line as the Wi-Fi joins: this client's one turn, waited for within the
  // request.
  auto turn = takeJoinTurn(r);
  bool ours = false;
  if (turn) {
    auto [wait, cancel] = base::Context::WithTimeout(r.ctx, std::chrono::seconds(15));
    ours = turn.Wait(wait);
    cancel();
  }
  if (!ours) {
    logRefusal(logger_.WithField("remote", ClientOf(r)),
               "Cellular connect refused: another network change is in progress");
    redirectToError(w, r, "Another network change is in progress. Please try again in a moment.");
    return;
  }
  // Not bound to the browser staying: only a shutdown ends the attempt early.
  if (auto st = (*cellular)->Connect(config, tasks_.Scope()); !st) {
    logger_.WithError(st.error()).Error("Failed to connect to cellular network");
    redirectToError(w, r,
                    "Failed to connect to cellular network. Please check your APN settings and try again.");
    return;
  }
  logger_.Infof("Successfully configured cellular connection with APN: {}", config.APN);
  http::Redirect(w, r, "/", 303);
}

}  // namespace corvane::webui
