#include "infrastructure/network/wifi_manager.h"

#include <time.h>

#include "infrastructure/network/bus.h"
#include "infrastructure/network/settings_dict.h"

namespace corvane::network {
namespace {

constexpr auto kActivationTimeout = std::chrono::seconds(30);

bool IsWiFiClient(ActiveConnectionInterface& active) {
  auto type = active.GetPropertyType();
  return type && *type == "802-11-wireless" && !isHotspotConnection(active);
}

}  // namespace

const base::Error& ErrConnectionFailed() {
  static const base::Error kErr = base::Error::Sentinel("failed to connect to network");
  return kErr;
}

std::int64_t BootTimeSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec;
}

SettingsDict buildWiFiSettings(const std::string& ssid, const std::string& password) {
  SettingsDict d;
  d["connection"]["id"] = sdbus::Variant(ssid);
  d["connection"]["type"] = sdbus::Variant(std::string("802-11-wireless"));
  d["802-11-wireless"]["ssid"] = ByteString(ssid);
  if (!password.empty()) {
    d["802-11-wireless-security"]["key-mgmt"] = sdbus::Variant(std::string("wpa-psk"));
    d["802-11-wireless-security"]["psk"] = sdbus::Variant(password);
  }
  return d;
}

void carryProfileUUID(ConnectionInterface& profile, SettingsDict& settings) {
  auto stored = profile.GetSettings();
  if (!stored) return;
  if (auto uuid = TextSetting(*stored, "connection", "uuid"))
    settings["connection"]["uuid"] = sdbus::Variant(*uuid);
}

bool needsFreshScan(DeviceWirelessInterface& device, std::chrono::seconds max_age) {
  auto aps = device.GetPropertyAccessPoints();
  if (!aps || aps->size() < 3) return true;
  if (max_age.count() == 0) return false;
  const std::int64_t now = BootTimeSeconds();
  for (const auto& ap : *aps) {
    auto seen = ap->GetPropertyLastSeen();
    if (seen && *seen > 0 && now - *seen < max_age.count()) return false;
  }
  return true;
}

void extractSSIDs(const std::vector<std::shared_ptr<AccessPointInterface>>& access_points,
                  std::vector<std::string>& list, std::set<std::string>& seen) {
  for (const auto& ap : access_points) {
    auto ssid = ap->GetPropertySSID();
    if (!ssid || ssid->empty() || *ssid == "--" || seen.contains(*ssid)) continue;
    list.push_back(*ssid);
    seen.insert(*ssid);
  }
}

WiFiManager::WiFiManager(std::shared_ptr<NetworkManagerInterface> nm,
                         std::shared_ptr<SettingsInterface> settings, const logging::Logger& logger,
                         std::shared_ptr<base::Clock> clock)
    : nm_(std::move(nm)),
      settings_(std::move(settings)),
      logger_(logger.WithField("component", "wifi")),
      clock_(std::move(clock)) {}

void WiFiManager::pauseFor(std::chrono::milliseconds d) const {
  clock_->WaitUntil(base::Context::Background(), clock_->MonotonicNow() + d);
}

base::Result<std::vector<std::shared_ptr<DeviceWirelessInterface>>> WiFiManager::getWiFiDevices() {
  auto devices = nm_->GetPropertyDevices();
  if (!devices) return base::Fail(devices.error());
  std::vector<std::shared_ptr<DeviceWirelessInterface>> out;
  for (const auto& d : *devices) {
    auto type = d->GetPropertyDeviceType();
    if (!type || *type != DeviceType::WiFi) continue;
    if (auto wireless = NewDeviceWireless(d->GetPath())) out.push_back(*wireless);
  }
  return out;
}

base::Result<std::vector<std::string>> WiFiManager::scanNetworks(bool fresh, std::chrono::seconds max_age) {
  auto devices = getWiFiDevices();
  if (!devices) return base::Fail(devices.error());
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const auto& device : *devices) {
    if (fresh || needsFreshScan(*device, max_age)) {
      if (auto st = device->RequestScan(); !st) {
        logger_.Debugf("Scan request failed (may be in progress): {}", st.error().Message());
      }
      if (fresh) pauseFor(std::chrono::seconds(2));
    }
    if (auto aps = device->GetPropertyAccessPoints()) extractSSIDs(*aps, list, seen);
  }
  return list;
}

base::Result<std::vector<std::string>> WiFiManager::GetAvailableNetworks() {
  return scanNetworks(false, std::chrono::seconds(30));
}

base::Result<std::vector<std::string>> WiFiManager::GetAvailableNetworksFresh() {
  return scanNetworks(true, std::chrono::seconds(0));
}

base::Result<WiFiManager::Found> WiFiManager::findAccessPoint(const std::string& ssid) {
  auto devices = getWiFiDevices();
  if (!devices) return base::Fail(devices.error());
  struct Stage {
    bool scan;
    std::chrono::milliseconds sleep;
    int tries;
  };
  static constexpr Stage kStages[] = {{false, std::chrono::milliseconds(0), 1},
                                      {true, std::chrono::seconds(1), 2},
                                      {true, std::chrono::seconds(3), 1}};
  for (const Stage& stage : kStages) {
    for (int attempt = 0; attempt < stage.tries; ++attempt) {
      for (const auto& device : *devices) {
        if (stage.scan) {
          (void)device->RequestScan();  // a refused scan still leaves the last list to read
          pauseFor(stage.sleep);
        }
        auto aps = device->GetPropertyAccessPoints();
        if (!aps) continue;
        for (const auto& ap : *aps) {
          auto name = ap->GetPropertySSID();
          if (name && *name == ssid) return Found{device, ap};
        }
      }
    }
  }
  return base::Fail(fmt::format("access point {} not found", ssid));
}

base::Status WiFiManager::Connect(const std::string& ssid, const std::string& password) {
  auto found = findAccessPoint(ssid);
  if (!found) return base::Fail(found.error());
  auto connect_error = [](const base::Error& cause) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: {}", ErrConnectionFailed().Message(), cause.Message()), ErrConnectionFailed()));
  };
  SettingsDict settings;
  try {
    settings = buildWiFiSettings(ssid, password);
  } catch (...) {  // a text that D-Bus cannot carry (not UTF-8)
    return connect_error(ErrorFromException(std::current_exception()));
  }

  auto existing = findExistingConnection(*settings_, ssid, "802-11-wireless");
  std::shared_ptr<ConnectionInterface> profile = existing ? *existing : nullptr;

  base::Result<std::shared_ptr<ActiveConnectionInterface>> active = base::Fail("no activation");
  if (profile) {
    carryProfileUUID(*profile, settings);
    if (auto updated = profile->Update(settings); !updated) {
      logger_.Warnf("Failed to update existing WiFi connection, creating new: {}", updated.error().Message());
      settings["connection"].erase("uuid");
      active = nm_->AddAndActivateWirelessConnection(settings, found->device, found->access_point);
    } else {
      active = nm_->ActivateWirelessConnection(profile, found->device, found->access_point);
    }
  } else {
    active = nm_->AddAndActivateWirelessConnection(settings, found->device, found->access_point);
  }
  if (!active) return connect_error(active.error());
  return waitForConnectionState(*active, ActiveConnectionState::Activated, kActivationTimeout, *clock_);
}

base::Status WiFiManager::Disconnect() {
  auto actives = nm_->GetPropertyActiveConnections();
  if (!actives) return base::Fail(actives.error());
  for (const auto& a : *actives) {
    if (!IsWiFiClient(*a)) continue;
    if (auto st = nm_->DeactivateConnection(a); !st) {
      logger_.Warnf("Failed to deactivate connection: {}", st.error().Message());
    }
  }
  return base::Ok();
}

base::Result<NetworkStatus> WiFiManager::GetConnectionStatus() {
  auto actives = nm_->GetPropertyActiveConnections();
  if (!actives) return base::Fail(actives.error());
  for (const auto& a : *actives) {
    if (!IsWiFiClient(*a)) continue;
    NetworkStatus s;
    s.Connected = true;
    s.ConnectionType = "WiFi";
    if (auto id = a->GetPropertyID()) s.SSID = s.ConnectionName = *id;
    populateConnectionDetails(*a, s);
    return s;
  }
  return base::Fail(ErrConnectionFailed());
}

std::string WiFiManager::GetCurrentSSID() {
  auto actives = nm_->GetPropertyActiveConnections();
  if (!actives) {
    logger_.Warnf("Failed to get active connections: {}", actives.error().Message());
    return std::string();
  }
  for (const auto& a : *actives) {
    if (!IsWiFiClient(*a)) continue;
    if (auto id = a->GetPropertyID()) return *id;
  }
  return std::string();
}

}  // namespace corvane::network
