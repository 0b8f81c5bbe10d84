#include "infrastructure/network/network_status.h"

namespace corvane::network {

void to_json(nlohmann::ordered_json& j, const NetworkStatus& s) {
  j = nlohmann::ordered_json::object();
  j["connected"] = s.Connected;
  if (!s.ConnectionType.empty()) j["connection_type"] = s.ConnectionType;
  if (!s.SSID.empty()) j["ssid"] = s.SSID;
  if (!s.ConnectionName.empty()) j["connection_name"] = s.ConnectionName;
  if (s.SignalStrength != 0) j["signal_strength"] = s.SignalStrength;
  if (!s.IPAddress.empty()) j["ip_address"] = s.IPAddress;
  if (!s.Interface.empty()) j["interface"] = s.Interface;
}

void to_json(nlohmann::ordered_json& j, const NetworkInterface& i) {
  j = nlohmann::ordered_json::object();
  j["name"] = i.Name;
  j["type"] = i.Type;
  j["state"] = i.State;
  if (!i.IPAddress.empty()) j["ip_address"] = i.IPAddress;
  if (!i.MACAddress.empty()) j["mac_address"] = i.MACAddress;
  if (!i.Driver.empty()) j["driver"] = i.Driver;
}

NetworkManager::NetworkManager(std::shared_ptr<NetworkManagerInterface> nm,
                               std::shared_ptr<SettingsInterface> settings, logging::Logger logger)
    : nm_(std::move(nm)), settings_(std::move(settings)), logger_(std::move(logger)) {}

base::Result<std::shared_ptr<NetworkManager>> NewNetworkManager(logging::Logger logger) {
  auto nm = createNetworkManager();
  if (!nm) return base::Fail(base::Wrap(nm.error(), "failed to create network manager"));
  auto settings = createSettings();
  if (!settings) return base::Fail(base::Wrap(settings.error(), "failed to create network settings"));
  return std::make_shared<NetworkManager>(*nm, *settings, std::move(logger));
}

namespace {

bool HasType(ActiveConnectionInterface& active, std::string_view type) {
  auto t = active.GetPropertyType();
  return t && *t == type;
}

std::string IdOrEmpty(ActiveConnectionInterface& active) {
  auto id = active.GetPropertyID();
  return id ? *id : std::string();
}

}  // namespace

base::Result<NetworkStatus> NetworkManager::GetCurrentNetwork() const {
  auto actives = nm_->GetPropertyActiveConnections();
  if (!actives) return base::Fail(base::Wrap(actives.error(), "failed to get active connections"));
  // Three passes in this order, each over the whole list in the daemon's order.
  using Test = bool (*)(ActiveConnectionInterface&);
  struct Pass {
    Test matches;
    const char* type;
  };
  static constexpr Pass kPasses[] = {
      {[](ActiveConnectionInterface& a) { return HasType(a, "802-11-wireless") && !isHotspotConnection(a); },
       "WiFi"},
      {[](ActiveConnectionInterface& a) { return HasType(a, "802-3-ethernet"); }, "Ethernet"},
      {[](ActiveConnectionInterface& a) { return isModemConnection(a); }, "Cellular"},
  };
  for (const Pass& pass : kPasses) {
    for (const auto& a : *actives) {
      if (!pass.matches(*a)) continue;
      NetworkStatus s;
      s.Connected = true;
      s.ConnectionType = pass.type;
      s.ConnectionName = IdOrEmpty(*a);
      if (s.ConnectionType == "WiFi") s.SSID = s.ConnectionName;
      populateConnectionDetails(*a, s);
      return s;
    }
  }
  return NetworkStatus{};
}

base::Result<std::vector<NetworkInterface>> NetworkManager::GetNetworkInterfaces() const {
  auto devices = nm_->GetPropertyDevices();
  if (!devices) return base::Fail(base::Wrap(devices.error(), "failed to get devices"));
  std::vector<NetworkInterface> out;
  for (const auto& d : *devices) {
    NetworkInterface i;
    if (auto name = d->GetPropertyInterface()) i.Name = *name;
    if (auto type = d->GetPropertyDeviceType()) i.Type = String(*type);
    if (auto state = d->GetPropertyState()) i.State = String(*state);
    if (auto driver = d->GetPropertyDriver()) i.Driver = *driver;
    if (auto active = d->GetPropertyActiveConnection(); active && *active) {
      if (auto ip4 = (*active)->GetPropertyIP4Config(); ip4 && *ip4) {
        if (auto addresses = (*ip4)->GetPropertyAddresses(); addresses && !addresses->empty()) {
          i.IPAddress = convertIPAddress(addresses->front().Address);
        }
      }
    }
    out.push_back(std::move(i));
  }
  return out;
}

void populateConnectionDetails(ActiveConnectionInterface& active, NetworkStatus& status) {
  if (auto ip4 = active.GetPropertyIP4Config(); ip4 && *ip4) {
    if (auto addresses = (*ip4)->GetPropertyAddresses(); addresses && !addresses->empty()) {
      status.IPAddress = convertIPAddress(addresses->front().Address);
    }
  }
  auto devices = active.GetPropertyDevices();
  if (!devices || devices->empty()) return;
  status.SignalStrength = getSignalStrength(devices->front());
  if (auto name = devices->front()->GetPropertyInterface()) status.Interface = *name;
}

int getSignalStrength(const std::shared_ptr<DeviceInterface>& device) {
  auto type = device->GetPropertyDeviceType();
  if (!type || *type != DeviceType::WiFi) return 0;
  auto wireless = std::dynamic_pointer_cast<DeviceWirelessInterface>(device);
  if (!wireless) {
    auto made = NewDeviceWireless(device->GetPath());
    if (!made) return 0;
    wireless = *made;
  }
  auto ap = wireless->GetPropertyActiveAccessPoint();
  if (!ap || !*ap) return 0;
  auto strength = (*ap)->GetPropertyStrength();
  return strength ? static_cast<int>(*strength) : 0;
}

}  // namespace corvane::network
