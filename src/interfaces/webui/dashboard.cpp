#include <fmt/format.h>

#include "domain/auth/auth_service.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/keys.h"
#include "interfaces/webui/router.h"
#include "interfaces/webui/status_sources.h"

namespace corvane::webui {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string SignalQualityWord(int signal) {
  if (signal >= 75) return "Excellent";
  if (signal >= 50) return "Good";
  if (signal >= 25) return "Fair";
  return "Poor";
}

std::string SIMStatusOf(const ModemInfo& modem) {
  if (modem.failed_reason == "sim-missing") return "sim-missing";
  if (modem.failed_reason == "sim-error") return "sim-error";
  if (!modem.failed_reason.empty()) return "error";
  if (modem.state == "failed") return "error";
  if (modem.state == "disabled") return "disabled";
  return "ready";
}

}  // namespace

std::string ClassifyDefaultRoute(std::string_view output, std::string* interface_name) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    const std::size_t nl = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    if (line.find("default") == std::string_view::npos) continue;
    const auto fields = Fields(line);
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] != "dev") continue;
      const std::string_view name = fields[i + 1];
      if (interface_name != nullptr) *interface_name = std::string(name);
      if (name.starts_with("eth")) return "ethernet";
      if (name.starts_with("wl")) return "wifi";
      for (const char* p : {"usb", "ppp", "wwan", "rmnet"}) {
        if (name.starts_with(p)) return "cellular";
      }
      return "unknown";
    }
  }
  return "none";
}

std::string formatNetworkMode(std::string_view technology) {
  const std::string t = Upper(std::string(technology));
  if (t == "2G" || t == "EDGE" || t == "GPRS") return "2G EDGE/GPRS";
  if (t == "3G" || t == "UMTS" || t == "HSPA" || t == "HSPA+") return "3G UMTS/HSPA";
  if (t == "4G" || t == "LTE") return "4G LTE";
  if (t == "5G" || t == "NR") return "5G NR";
  return std::string(technology);
}

ReachabilityResult Router::checkInternetConnectivity(std::optional<ReachabilityResult>& memo) {
  if (!memo) memo = reachability_->Check();
  return *memo;
}

std::string Router::detectInternetConnection(std::optional<ReachabilityResult>& memo) {
  if (container_.Has(di::kNetworkManager)) {
    if (auto nm = LookupView<NetworkStatusSource>(container_); nm && *nm) {
      if (auto net = (*nm)->GetCurrentNetwork(); net && net->connected) {
        logger_.Debugf("Active network connection: Type={}, Interface={}", net->connection_type,
                       net->interface);
        if (checkInternetConnectivity(memo).reachable) return Lower(net->connection_type);
      }
    }
  }
  auto out = run_command_({"ip", "route", "show", "default"});
  if (!out) return "none";
  std::string interface_name;
  std::string type = ClassifyDefaultRoute(*out, &interface_name);
  if (!interface_name.empty()) logger_.Debugf("Default route interface: {}", interface_name);
  return type;
}

std::optional<templates::CellularStatus> Router::getCellularStatus(const std::string& connection_type,
                                                                   std::optional<ReachabilityResult>& memo) {
  if (!container_.Has(di::kCellularManager)) {
    logger_.Debug("Cellular manager not available in container");
    return std::nullopt;
  }
  auto cm = LookupView<CellularStatusSource>(container_);
  if (!cm || !*cm) {
    logger_.Error("Failed to get cellular manager from container");
    return std::nullopt;
  }
  auto status = (*cm)->GetStatus();
  if (!status) {
    logger_.WithError(status.error()).Error("Failed to get cellular status");
    return std::nullopt;
  }
  logger_.Debugf("Cellular status: Connected={}, ConnectionName={}, Technology={}, Signal={}",
                 status->connected, status->connection_name, status->technology, status->signal_strength);
  templates::CellularStatus c;
  c.Available = true;
  c.Connected = status->connected;
  c.APN = status->apn;
  c.IPAddress = status->ip_address;
  c.SignalStrength = status->signal_strength;
  c.Technology = status->technology;
  auto modems = (*cm)->GetAvailableModems();
  if (modems && !modems->empty()) {
    const ModemInfo& modem = modems->front();
    if (modem.signal_strength > 0) {
      c.SignalStrength = modem.signal_strength;
      c.SignalQuality = SignalQualityWord(modem.signal_strength);
    }
    if (!modem.operator_name.empty()) c.Operator = modem.operator_name;
    c.IMEI = modem.imei;
    if (!status->technology.empty()) c.NetworkMode = formatNetworkMode(status->technology);
    c.RegistrationStatus = status->connected ? "Registered" : "Not Registered";
    c.ModemState = modem.state;
    c.SIMStatus = SIMStatusOf(modem);
  }
  if (status->connected) {
    const auto reach = checkInternetConnectivity(memo);
    c.InternetConnected = reach.reachable;
    c.InternetError = reach.failure;
    c.IsInternetProvider = reach.reachable && connection_type == "cellular";
  } else {
    c.InternetConnected = false;
    c.InternetError =
        (!modems || !modems->empty()) ? "Check SIM card and APN settings" : "No cellular modem detected";
  }
  return c;
}

std::optional<templates::MAVLinkStatus> Router::getMAVLinkStatus() {
  if (!container_.Has(di::kMavlinkConnectionManager)) {
    logger_.Debug("MAVLink connection manager not available");
    return std::nullopt;
  }
  auto links = LookupView<MAVLinkLinkSource>(container_);
  if (!links || !*links) {
    logger_.Debug("Failed to get MAVLink connection manager");
    return std::nullopt;
  }
  const auto list = (*links)->ListConnections();
  if (list.empty()) {
    logger_.Debug("No MAVLink connections found");
    return std::nullopt;
  }
  for (const auto& link : list) {
    if (!link.connected) continue;
    std::string type;
    if (link.protocol == "tcp" || link.protocol == "tcpin" || link.protocol == "tcpout") {
      type = "TCP";
    } else if (link.protocol == "udp" || link.protocol == "udpin" || link.protocol == "udpout") {
      type = "UDP";
    } else if (link.protocol == "serial") {
      type = "Serial";
    } else {
      type = Upper(link.protocol);
    }
    logger_.Debugf("MAVLink connection found: {} on {}", type, link.address);
    return templates::MAVLinkStatus{true, type, link.address};
  }
  logger_.Debug("No active MAVLink connections");
  return std::nullopt;
}

std::vector<templates::CameraInfo> Router::getCameraStatus() {
  if (!container_.Has(di::kCameraMonitor)) {
    logger_.Debug("Camera monitor not available");
    return {};
  }
  auto monitor = LookupView<CameraSource>(container_);
  if (!monitor || !*monitor) {
    logger_.Debug("Failed to get camera monitor");
    return {};
  }
  std::vector<templates::CameraInfo> cameras;
  for (const auto& cam : (*monitor)->GetKnownCameras()) {
    templates::CameraInfo info;
    info.Name = cam.name;
    info.Type = cam.type;
    info.DevicePath = cam.device_path;
    if (!cam.modes.empty())
      info.Resolution = fmt::format("{}x{}", cam.modes.front().width, cam.modes.front().height);
    info.Status = (!info.DevicePath.empty() || info.Type == "raspberrypi" || info.Type == "libcamera")
                      ? "active"
                      : "inactive";
    cameras.push_back(std::move(info));
  }
  if (cameras.empty()) {
    logger_.Debug("No cameras detected");
  } else {
    logger_.Debugf("Found {} cameras", cameras.size());
  }
  return cameras;
}

void Router::handleRoot(const http::Request& r, http::ResponseWriter& w) {
  // The reachability probes can keep the request for seconds.
  const auto place = takeSlowPagePlace(r, w, SlowPage::kDashboard);
  if (!place) return;
  logger_.Debug("Rendering main page");
  auto config = container_.Get(di::kConfig);
  if (!config || !*config) {
    logger_.Error("Config not found in container");
    http::WriteError(w, 500, "Internal server error");
    return;
  }
  auto auth = container_.Get(di::kAuth);
  if (!auth || !*auth) {
    if (!auth) {
      logger_.WithError(auth.error()).Error("Auth service not found in container");
    } else {
      logger_.Error("Auth service not found in container");
    }
    http::WriteError(w, 500, "Internal server error");
    return;
  }
  const bool bound = (*auth)->IsAuthenticated();
  std::optional<ReachabilityResult> memo;
  const std::string connection_type = detectInternetConnection(memo);
  auto cellular = getCellularStatus(connection_type, memo);
  auto mavlink = getMAVLinkStatus();
  auto cameras = getCameraStatus();
  const std::string version = (*config)->Version;
  Render(r, w,
         templates::Layout("Corvane Device",
                           templates::MainPage(bound, connection_type, std::move(cellular), version,
                                               std::move(cameras), std::move(mavlink))),
         "Failed to render main page", "Internal server error");
}

}  // namespace corvane::webui
