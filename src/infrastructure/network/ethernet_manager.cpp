#include "infrastructure/network/ethernet_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infrastructure/network/bus.h"
#include "infrastructure/network/settings_dict.h"
#include "infrastructure/network/wifi_manager.h"

namespace corvane::network {
namespace {

constexpr const char* kEthernetType = "802-3-ethernet";
constexpr auto kActivationTimeout = std::chrono::seconds(30);

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

std::vector<std::string> NameServers(const EthernetConfig& c) {
  auto [first, second] = parseDNSServers(c.DNS1, c.DNS2);
  std::vector<std::string> out;
  if (!first.empty()) out.push_back(first);
  if (!second.empty()) out.push_back(second);
  return out;
}

SettingsDict CommonSettings(const EthernetConfig& c) {
  SettingsDict d;
  d["connection"]["id"] = sdbus::Variant(ethernetConnectionID(c.Interface));
  d["connection"]["type"] = sdbus::Variant(std::string(kEthernetType));
  d["connection"]["autoconnect"] = sdbus::Variant(c.AutoConnect);
  d["802-3-ethernet"]["auto-negotiate"] = sdbus::Variant(true);
  d["ipv4"]["method"] = sdbus::Variant(std::string(c.Method == "static" ? "manual" : "auto"));
  d["ipv6"]["method"] = sdbus::Variant(std::string("auto"));
  return d;
}

}  // namespace

const base::Error& ErrEthernetDeviceNotFound() {
  static const base::Error kErr = base::Error::Sentinel("ethernet device not found");
  return kErr;
}

std::pair<std::string, std::string> parseDNSServers(const std::string& dns1, const std::string& dns2) {
  const auto comma = dns1.find(',');
  if (comma == std::string::npos) return {dns1, dns2};
  const auto next = dns1.find(',', comma + 1);
  return {Trim(std::string_view(dns1).substr(0, comma)),
          Trim(std::string_view(dns1).substr(
              comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1))};
}

std::uint32_t netmaskToPrefixLength(const std::string& netmask) {
  for (std::uint8_t p = 8; p <= 32; ++p) {
    if (netmask == prefixLengthToNetmask(p)) return p;
  }
  return 24;
}

std::string ethernetConnectionID(const std::string& interface) {
  return interface.empty() ? "Ethernet-Camera" : "Ethernet-" + interface;
}

SettingsDict buildEthernetSettings(const EthernetConfig& c) {
  SettingsDict d = CommonSettings(c);
  if (c.Method != "static") return d;
  auto& ipv4 = d["ipv4"];
  const std::uint32_t prefix = netmaskToPrefixLength(c.Netmask);
  const std::uint32_t gateway = c.Gateway.empty() ? 0 : ipToUint32(c.Gateway);
  ipv4["addresses"] =
      sdbus::Variant(std::vector<std::vector<std::uint32_t>>{{ipToUint32(c.IPAddress), prefix, gateway}});
  if (!c.Gateway.empty()) ipv4["gateway"] = sdbus::Variant(c.Gateway);
  std::vector<std::uint32_t> dns;
  for (const auto& s : NameServers(c)) {
    if (auto v = ipToUint32(s); v != 0) dns.push_back(v);
  }
  if (!dns.empty()) ipv4["dns"] = sdbus::Variant(dns);
  return d;
}

SettingsDict buildEthernetSettingsStringFormat(const EthernetConfig& c) {
  SettingsDict d = CommonSettings(c);
  if (c.Method != "static") return d;
  auto& ipv4 = d["ipv4"];
  const std::uint32_t prefix = netmaskToPrefixLength(c.Netmask);
  ipv4["address-data"] = sdbus::Variant(std::vector<std::map<std::string, sdbus::Variant>>{
      {{"address", sdbus::Variant(c.IPAddress)}, {"prefix", sdbus::Variant(prefix)}}});
  ipv4["addresses"] = sdbus::Variant(std::vector<std::string>{fmt::format("{}/{}", c.IPAddress, prefix)});
  if (!c.Gateway.empty()) ipv4["gateway"] = sdbus::Variant(c.Gateway);
  if (auto dns = NameServers(c); !dns.empty()) ipv4["dns"] = sdbus::Variant(dns);
  return d;
}

EthernetManager::EthernetManager(std::shared_ptr<NetworkManagerInterface> nm,
                                 std::shared_ptr<SettingsInterface> settings, const logging::Logger& logger,
                                 std::shared_ptr<base::Clock> clock)
    : nm_(std::move(nm)), settings_(std::move(settings)), logger_(logger), clock_(std::move(clock)) {}

base::Result<std::shared_ptr<DeviceInterface>> EthernetManager::findEthernetDevice(
    const std::string& interface) {
  auto devices = nm_->GetPropertyDevices();
  if (!devices) return base::Fail(devices.error());
  for (const auto& device : *devices) {
    auto type = device->GetPropertyDeviceType();
    if (!type || *type != DeviceType::Ethernet) continue;
    if (interface.empty()) return device;
    auto name = device->GetPropertyInterface();
    if (name && *name == interface) return device;
  }
  return base::Fail(ErrEthernetDeviceNotFound());
}

base::Status EthernetManager::Configure(const EthernetConfig& config) {
  logger_.Infof("Configuring ethernet: {} on {}", config.Method, config.Interface);
  auto device = findEthernetDevice(config.Interface);
  if (!device) return base::Fail(base::Wrap(device.error(), "failed to find ethernet device"));
  const std::string id = ethernetConnectionID(config.Interface);
  auto existing = findExistingConnection(*settings_, id, kEthernetType);
  base::Result<std::shared_ptr<ActiveConnectionInterface>> active = base::Fail("no activation attempted");
  try {
    SettingsDict primary = buildEthernetSettings(config);
    if (existing && *existing) {
      const auto& profile = *existing;
      logger_.Infof("Updating existing connection: {}", id);
      // The daemon keeps a profile's UUID: an update carries the stored one.
      carryProfileUUID(*profile, primary);
      if (auto st = profile->Update(primary)) {
        active = nm_->ActivateConnection(profile, *device, nullptr);
      } else {
        logger_.Warnf("Failed to update existing ethernet connection with primary method: {}",
                      st.error().Message());
        logger_.Info("Trying alternative string format for addresses");
        SettingsDict alternative = buildEthernetSettingsStringFormat(config);
        carryProfileUUID(*profile, alternative);
        if (auto st2 = profile->Update(alternative)) {
          active = nm_->ActivateConnection(profile, *device, nullptr);
        } else {
          logger_.Warnf("Failed to update with string format, creating new connection: {}",
                        st2.error().Message());
          alternative["connection"].erase("uuid");
          active = nm_->AddAndActivateConnection(alternative, *device);
        }
      }
    } else {
      logger_.Infof("Creating new connection: {}", id);
      active = nm_->AddAndActivateConnection(primary, *device);
      if (!active) {
        logger_.Warnf("Failed to create connection with primary method: {}", active.error().Message());
        active = nm_->AddAndActivateConnection(buildEthernetSettingsStringFormat(config), *device);
      }
    }
  } catch (...) {  // a text that D-Bus cannot carry (not UTF-8)
    active = base::Fail(ErrorFromException(std::current_exception()));
  }
  if (!active) return base::Fail(base::Wrap(active.error(), "failed to configure ethernet connection"));
  logger_.Info("Waiting for connection to become active...");
  if (auto st =
          waitForConnectionState(*active, ActiveConnectionState::Activated, kActivationTimeout, *clock_);
      !st) {
    return base::Fail(base::Wrap(st.error(), "ethernet connection failed to activate"));
  }
  logger_.Infof("Successfully configured ethernet: {}", config.Method);
  return base::Ok();
}

base::Status EthernetManager::SwitchToDHCP(const std::string& interface) {
  logger_.Infof("Switching ethernet to DHCP: {}", interface);
  EthernetConfig c;
  c.Interface = interface;
  c.Method = "dhcp";
  c.AutoConnect = true;
  return Configure(c);
}

base::Status EthernetManager::SwitchToStatic(const StaticIPConfig& config) {
  logger_.Infof("Switching ethernet to static IP: {} -> {}", config.Interface, config.IPAddress);
  EthernetConfig c{config.Interface, "static",    config.IPAddress, config.Netmask,
                   config.Gateway,   config.DNS1, config.DNS2,      true};
  return Configure(c);
}

void populateEthernetConnectionDetails(ActiveConnectionInterface& active, EthernetStatus& status) {
  if (auto id = active.GetPropertyID()) status.ConnectionName = *id;
  if (auto ip4 = active.GetPropertyIP4Config(); ip4 && *ip4) {
    if (auto addresses = (*ip4)->GetPropertyAddresses(); addresses && !addresses->empty()) {
      const auto& first = addresses->front();
      if (!first.Address.empty()) {
        status.IPAddress = convertIPAddress(first.Address);
        status.Netmask = prefixLengthToNetmask(first.Prefix);
      }
    }
    if (auto gateway = (*ip4)->GetPropertyGateway(); gateway && !gateway->empty()) {
      status.Gateway = convertIPAddress(*gateway);
    }
    if (auto servers = (*ip4)->GetPropertyNameservers(); servers && !servers->empty()) {
      status.DNSServers.clear();
      for (const auto& s : *servers) status.DNSServers.push_back(convertIPAddress(s));
      status.DNS = fmt::format("{}", fmt::join(status.DNSServers, ", "));
    }
  }
  // A lease is "dhcp" even though the connection has an address; without the lease property the
  // address alone decides.
  auto dhcp = active.HasDhcp4Config();
  if (dhcp && *dhcp) {
    status.Method = "dhcp";
  } else {
    status.Method = status.IPAddress.empty() ? "dhcp" : "static";
  }
}

std::pair<EthernetStatus, base::Status> EthernetManager::GetStatus(const std::string& interface) {
  EthernetStatus status;
  status.Interface = interface;
  auto device = findEthernetDevice(interface);
  if (!device) return {status, base::Fail(device.error())};
  if (auto state = (*device)->GetPropertyState()) {
    status.State = std::string(String(*state));
    status.Connected = *state == DeviceState::Activated;
  }
  if (interface.empty()) {
    if (auto name = (*device)->GetPropertyInterface()) status.Interface = *name;
  }
  const std::string path = (*device)->GetPath();
  auto actives = nm_->GetPropertyActiveConnections();
  if (!actives) return {status, base::Ok()};
  for (const auto& active : *actives) {
    auto devices = active->GetPropertyDevices();
    if (!devices) continue;
    for (const auto& d : *devices) {
      if (d->GetPath() == path) {
        populateEthernetConnectionDetails(*active, status);
        break;
      }
    }
  }
  return {status, base::Ok()};
}

NetworkStatus EthernetManager::GetConnectionStatus(
    const std::vector<std::shared_ptr<ActiveConnectionInterface>>& actives) {
  NetworkStatus status;
  for (const auto& active : actives) {
    auto type = active->GetPropertyType();
    if (!type || *type != kEthernetType) continue;
    status.Connected = true;
    status.ConnectionType = "Ethernet";
    if (auto id = active->GetPropertyID()) status.ConnectionName = *id;
    populateConnectionDetails(*active, status);
    return status;
  }
  return status;
}

void to_json(nlohmann::ordered_json& j, const EthernetConfig& c) {
  j = nlohmann::ordered_json::object();
  if (!c.Interface.empty()) j["interface"] = c.Interface;
  j["method"] = c.Method;
  if (!c.IPAddress.empty()) j["ip_address"] = c.IPAddress;
  if (!c.Netmask.empty()) j["netmask"] = c.Netmask;
  if (!c.Gateway.empty()) j["gateway"] = c.Gateway;
  if (!c.DNS1.empty()) j["dns1"] = c.DNS1;
  if (!c.DNS2.empty()) j["dns2"] = c.DNS2;
  j["auto_connect"] = c.AutoConnect;
}

void to_json(nlohmann::ordered_json& j, const StaticIPConfig& c) {
  j = nlohmann::ordered_json::object();
  if (!c.Interface.empty()) j["interface"] = c.Interface;
  j["ip_address"] = c.IPAddress;
  j["netmask"] = c.Netmask;
  if (!c.Gateway.empty()) j["gateway"] = c.Gateway;
  if (!c.DNS1.empty()) j["dns1"] = c.DNS1;
  if (!c.DNS2.empty()) j["dns2"] = c.DNS2;
}

void to_json(nlohmann::ordered_json& j, const EthernetStatus& s) {
  j = nlohmann::ordered_json::object();
  j["connected"] = s.Connected;
  j["interface"] = s.Interface;
  j["method"] = s.Method;
  j["ip_address"] = s.IPAddress;
  j["netmask"] = s.Netmask;
  j["gateway"] = s.Gateway;
  j["dns"] = s.DNS;
  if (s.DNSServers.empty()) {
    j["dns_servers"] = nullptr;
  } else {
    j["dns_servers"] = s.DNSServers;
  }
  j["connection_name"] = s.ConnectionName;
  j["state"] = s.State;
}

}  // namespace corvane::network
