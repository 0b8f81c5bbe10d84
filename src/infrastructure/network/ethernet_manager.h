// The wired link: one NetworkManager profile per interface ("Ethernet-<if>", or "Ethernet-Camera"
// when the request names none), set to DHCP or a static IPv4 address, and the link's state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/network/adapter.h"
#include "infrastructure/network/network_status.h"

namespace corvane::network {

struct EthernetConfig {
  std::string Interface;  // empty: the first wired device
  std::string Method;     // "static" (exactly) for a static address; anything else is DHCP
  std::string IPAddress;
  std::string Netmask;
  std::string Gateway;
  std::string DNS1;  // one name server, or several separated by commas
  std::string DNS2;
  bool AutoConnect = false;
};
void to_json(nlohmann::ordered_json& j, const EthernetConfig& c);

struct StaticIPConfig {
  std::string Interface;
  std::string IPAddress;
  std::string Netmask;
  std::string Gateway;
  std::string DNS1;
  std::string DNS2;
};
void to_json(nlohmann::ordered_json& j, const StaticIPConfig& c);

struct EthernetStatus {
  bool Connected = false;
  std::string Interface;
  std::string Method;  // "dhcp" with a lease, "static" with an address and no lease, "" with no connection
  std::string IPAddress;
  std::string Netmask;
  std::string Gateway;
  std::string DNS;                      // the name servers joined with ", "
  std::vector<std::string> DNSServers;  // JSON null when empty
  std::string ConnectionName;
  std::string State;

  bool operator==(const EthernetStatus&) const = default;
};
void to_json(nlohmann::ordered_json& j, const EthernetStatus& s);

// No lock and no state: the profile lives in the daemon. Configure blocks up to 30 s for the
// activation (paced by `clock`).
class EthernetManager {
 public:
  EthernetManager(std::shared_ptr<NetworkManagerInterface> nm, std::shared_ptr<SettingsInterface> settings,
                  const logging::Logger& logger, std::shared_ptr<base::Clock> clock = base::SystemClock());

  base::Status Configure(const EthernetConfig& config);
  base::Status SwitchToDHCP(const std::string& interface);
  base::Status SwitchToStatic(const StaticIPConfig& config);
  // The status, and the error when no wired device (of that name) was found.
  std::pair<EthernetStatus, base::Status> GetStatus(const std::string& interface);
  NetworkStatus GetConnectionStatus(const std::vector<std::shared_ptr<ActiveConnectionInterface>>& actives);

  // The first wired device, or the one with this interface name. "ethernet device not found".
  base::Result<std::shared_ptr<DeviceInterface>> findEthernetDevice(const std::string& interface);

 private:
  std::shared_ptr<NetworkManagerInterface> nm_;
  std::shared_ptr<SettingsInterface> settings_;
  logging::Logger logger_;
  std::shared_ptr<base::Clock> clock_;
};

const base::Error& ErrEthernetDeviceNotFound();

// A comma in dns1: its first two pieces, trimmed (dns2 ignored); otherwise dns1 and dns2.
std::pair<std::string, std::string> parseDNSServers(const std::string& dns1, const std::string& dns2);
// The 25 canonical masks "255.0.0.0".."255.255.255.255" as exact texts; anything else gives 24.
std::uint32_t netmaskToPrefixLength(const std::string& netmask);
// First encoding: "addresses" aau, "dns" au (zeros dropped).
SettingsDict buildEthernetSettings(const EthernetConfig& config);
// Second encoding: "address-data" aa{sv}, "addresses" as, "dns" as.
SettingsDict buildEthernetSettingsStringFormat(const EthernetConfig& config);
// The profile id of a request.
std::string ethernetConnectionID(const std::string& interface);
// Connection name, addresses and method from one active connection.
void populateEthernetConnectionDetails(ActiveConnectionInterface& active, EthernetStatus& status);

}  // namespace corvane::network
