#include "infrastructure/network/hotspot_manager.h"

#include "infrastructure/network/bus.h"
#include "infrastructure/network/settings_dict.h"
#include "infrastructure/network/wifi_manager.h"

namespace corvane::network {
namespace {

constexpr auto kActivationTimeout = std::chrono::seconds(30);
constexpr const char* kHotspotAddress = "192.168.4.1";
constexpr std::uint32_t kHotspotPrefix = 24;

}  // namespace

void to_json(nlohmann::ordered_json& j, const HotspotStatus& s) {
  j = nlohmann::ordered_json::object();
  j["active"] = s.Active;
  if (!s.ConnectionName.empty()) j["connection_name"] = s.ConnectionName;
  if (!s.Interface.empty()) j["interface"] = s.Interface;
  j["connected_clients"] = s.ConnectedClients;
}

SettingsDict buildHotspotSettings(const std::string& ssid, const std::string& password,
                                  const std::string& interface) {
  SettingsDict d;
  d["connection"]["id"] = sdbus::Variant(std::string(kHotspotConnectionID));
  d["connection"]["type"] = sdbus::Variant(std::string("802-11-wireless"));
  d["connection"]["autoconnect"] = sdbus::Variant(false);
  d["connection"]["interface-name"] = sdbus::Variant(interface.empty() ? std::string("wlan0") : interface);
  d["802-11-wireless"]["mode"] = sdbus::Variant(std::string("ap"));
  d["802-11-wireless"]["ssid"] = ByteString(ssid);
  const std::uint32_t address = ipToUint32(kHotspotAddress);
  d["ipv4"]["method"] = sdbus::Variant(std::string("shared"));
  d["ipv4"]["addresses"] =
      sdbus::Variant(std::vector<std::vector<std::uint32_t>>{{address, kHotspotPrefix, address}});
  d["ipv4"]["address-data"] = sdbus::Variant(std::vector<std::map<std::string, sdbus::Variant>>{
      {{"address", sdbus::Variant(std::string(kHotspotAddress))},
       {"prefix", sdbus::Variant(kHotspotPrefix)}}});
  d["ipv6"]["method"] = sdbus::Variant(std::string("ignore"));
  if (!password.empty()) {
    auto& security = d["802-11-wireless-security"];
    security["key-mgmt"] = sdbus::Variant(std::string("wpa-psk"));
    security["psk"] = sdbus::Variant(password);
    security["proto"] = sdbus::Variant(std::vector<std::string>{"rsn"});
    security["pairwise"] = sdbus::Variant(std::vector<std::string>{"ccmp"});
    security["group"] = sdbus::Variant(std::vector<std::string>{"ccmp"});
    security["wps-method"] = sdbus::Variant(std::uint32_t{0});
  }
  return d;
}

HotspotManager::HotspotManager(std::shared_ptr<NetworkManagerInterface> nm,
                               std::shared_ptr<SettingsInterface> settings, const logging::Logger& logger,
                               std::shared_ptr<base::Clock> clock)
    : nm_(std::move(nm)),
      settings_(std::move(settings)),
      logger_(logger.WithField("component", "hotspot")),
      clock_(std::move(clock)) {}

base::Result<std::shared_ptr<DeviceInterface>> HotspotManager::findWiFiDevice(
    const std::string& interface_name) {
  auto devices = nm_->GetPropertyDevices();
  if (!devices) return base::Fail(base::Wrap(devices.error(), "failed to get devices"));
  for (const auto& d : *devices) {
    auto type = d->GetPropertyDeviceType();
    if (!type || *type != DeviceType::WiFi) continue;
    auto name = d->GetPropertyInterface();
    if (interface_name.empty()) {
      if (name) logger_.Debugf("Using first available WiFi device: {} (interface: {})", d->GetPath(), *name);
      return d;
    }
    if (name && *name == interface_name) {
      logger_.Debugf("Found requested WiFi device: {} (path: {})", interface_name, d->GetPath());
      return d;
    }
  }
  if (!interface_name.empty()) return base::Fail(fmt::format("WiFi device not found: {}", interface_name));
  return base::Fail("no WiFi devices found");
}

base::Status HotspotManager::cleanupDuplicateHotspots() {
  auto profiles = settings_->ListConnections();
  if (!profiles) return base::Fail(base::Wrap(profiles.error(), "failed to list connections"));
  std::vector<std::shared_ptr<ConnectionInterface>> hotspots;
  for (const auto& p : *profiles) {
    auto dict = p->GetSettings();
    if (!dict) continue;
    if (TextSetting(*dict, "connection", "type") == "802-11-wireless" &&
        TextSetting(*dict, "connection", "id") == kHotspotConnectionID) {
      hotspots.push_back(p);
    }
  }
  if (hotspots.size() > 1) {
    logger_.Infof("Found {} duplicate hotspot connections, cleaning up {}", hotspots.size(),
                  hotspots.size() - 1);
    for (std::size_t i = 1; i < hotspots.size(); ++i) {
      if (auto st = deleteConnection(*hotspots[i]); !st) {
        logger_.Warnf("Failed to delete duplicate hotspot connection: {}", st.error().Message());
      }
    }
  }
  return base::Ok();
}

base::Status HotspotManager::deleteConnection(ConnectionInterface& profile) {
  if (auto dict = profile.GetSettings()) {
    if (auto id = TextSetting(*dict, "connection", "id")) logger_.Infof("Deleting connection: {}", *id);
  }
  if (auto st = profile.Delete(); !st)
    return base::Fail(base::Wrap(st.error(), "failed to delete connection"));
  logger_.Debug("Connection deleted successfully");
  return base::Ok();
}

base::Status HotspotManager::Start(const HotspotConfig& config) {
  logger_.Infof("Starting hotspot: {}", config.SSID);
  auto device = findWiFiDevice(config.Interface);
  if (!device) return base::Fail(base::Wrap(device.error(), "failed to find WiFi device"));
  // The profile is bound to the device it is activated on, not to a fixed name.
  std::string interface = config.Interface;
  if (interface.empty()) {
    if (auto name = (*device)->GetPropertyInterface()) interface = *name;
  }

  if (auto st = cleanupDuplicateHotspots(); !st) {
    logger_.Warnf("Failed to cleanup duplicate hotspots: {}", st.error().Message());
  }
  auto existing = findExistingConnection(*settings_, kHotspotConnectionID, "802-11-wireless");
  std::shared_ptr<ConnectionInterface> profile = existing ? *existing : nullptr;
  SettingsDict settings;
  try {
    settings = buildHotspotSettings(config.SSID, config.Password, interface);
  } catch (...) {  // a text that D-Bus cannot carry (not UTF-8)
    return base::Fail(base::Wrap(ErrorFromException(std::current_exception()), "invalid hotspot settings"));
  }

  base::Result<std::shared_ptr<ActiveConnectionInterface>> active = base::Fail("no activation");
  if (profile) {
    logger_.Debug("Found existing hotspot connection, updating settings");
    carryProfileUUID(*profile, settings);
    if (auto updated = profile->Update(settings); updated) {
      active = nm_->ActivateConnection(profile, *device, nullptr);
      if (!active) {
        return base::Fail(base::Wrap(active.error(), "failed to activate existing hotspot connection"));
      }
    } else {
      logger_.Warnf("Failed to update existing connection: {}", updated.error().Message());
      logger_.Info("Deleting problematic connection and creating fresh one");
      if (auto st = deleteConnection(*profile); !st) {
        logger_.Warnf("Failed to delete problematic connection: {}", st.error().Message());
      }
      settings["connection"].erase("uuid");
      active = nm_->AddAndActivateConnection(settings, *device);
      if (!active) return base::Fail(base::Wrap(active.error(), "failed to create new hotspot connection"));
    }
  } else {
    logger_.Debug("Creating new hotspot connection");
    logger_.Debugf("Hotspot settings: {}", FormatSettings(settings));
    logger_.Debugf("Device path: {}", (*device)->GetPath());
    logger_.Debugf("Device type: {}", TypeName(**device));
    logger_.Debug("Creating hotspot connection first, then activating");
    auto added = settings_->AddConnection(settings);
    if (!added) return base::Fail(base::Wrap(added.error(), "failed to add hotspot connection"));
    logger_.Debug("Hotspot connection created, now activating");
    active = nm_->ActivateConnection(*added, *device, nullptr);
    if (!active) {
      logger_.Warnf("Failed to activate hotspot, cleaning up connection: {}", active.error().Message());
      if (auto st = (*added)->Delete(); !st) {
        logger_.Warnf("Failed to delete connection after activation failure: {}", st.error().Message());
      }
      return base::Fail(base::Wrap(active.error(), "failed to activate hotspot connection"));
    }
  }

  logger_.Debug("Waiting for hotspot to activate...");
  if (auto st =
          waitForConnectionState(*active, ActiveConnectionState::Activated, kActivationTimeout, *clock_);
      !st) {
    return base::Fail(base::Wrap(st.error(), "hotspot failed to activate"));
  }
  logger_.Infof("Hotspot started successfully: {}", config.SSID);
  return base::Ok();
}

base::Status HotspotManager::Stop() {
  logger_.Info("Stopping hotspot");
  auto actives = nm_->GetPropertyActiveConnections();
  if (!actives) return base::Fail(base::Wrap(actives.error(), "failed to get active connections"));
  bool stopped = false;
  for (const auto& a : *actives) {
    if (!isHotspotConnection(*a)) continue;
    if (auto st = nm_->DeactivateConnection(a); !st) {
      logger_.Warnf("Failed to deactivate hotspot: {}", st.error().Message());
      continue;
    }
    stopped = true;
    if (auto id = a->GetPropertyID(); id && !id->empty()) logger_.Infof("Stopped hotspot: {}", *id);
  }
  if (!stopped) logger_.Debug("No active hotspot connections found");
  if (auto st = cleanupDuplicateHotspots(); !st) {
    logger_.Warnf("Failed to cleanup duplicate hotspots after stop: {}", st.error().Message());
  }
  return base::Ok();
}

bool HotspotManager::IsActive() {
  auto actives = nm_->GetPropertyActiveConnections();
  if (!actives) {
    logger_.Warnf("Failed to get active connections: {}", actives.error().Message());
    return false;
  }
  for (const auto& a : *actives) {
    if (isHotspotConnection(*a)) return true;
  }
  return false;
}

std::pair<HotspotStatus, base::Status> HotspotManager::GetStatus() {
  logger_.Debug("Getting hotspot status");
  HotspotStatus status;
  status.Active = IsActive();
  if (!status.Active) return {status, base::Ok()};
  auto actives = nm_->GetPropertyActiveConnections();
  if (!actives) {
    logger_.Warnf("Failed to get active connections: {}", actives.error().Message());
    return {status, base::Fail(actives.error())};
  }
  for (const auto& a : *actives) {
    if (!isHotspotConnection(*a)) continue;
    if (auto id = a->GetPropertyID()) status.ConnectionName = *id;
    if (auto devices = a->GetPropertyDevices(); devices && !devices->empty()) {
      if (auto name = devices->front()->GetPropertyInterface()) status.Interface = *name;
    }
    break;
  }
  logger_.Debugf("Hotspot status: active={}, interface={}", status.Active, status.Interface);
  return {status, base::Ok()};
}

NetworkStatus HotspotManager::GetConnectionStatus(
    const std::vector<std::shared_ptr<ActiveConnectionInterface>>& actives) {
  for (const auto& a : actives) {
    if (!isHotspotConnection(*a)) continue;
    NetworkStatus s;
    s.Connected = true;
    s.ConnectionType = "Hotspot";
    if (auto id = a->GetPropertyID()) s.ConnectionName = *id;
    populateConnectionDetails(*a, s);
    return s;
  }
  return NetworkStatus{};
}

}  // namespace corvane::network
