// The status facade: which network the device is on and which network devices it has, and the two
// root views of the adapter that every network manager shares.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/network/adapter.h"

namespace corvane::network {

// Which connection the device uses. JSON keys in this order; all but "connected" are left out when
// empty (or 0).
struct NetworkStatus {
  bool Connected = false;
  std::string ConnectionType;  // "WiFi", "Ethernet", "Cellular" or "Hotspot"
  std::string SSID;            // Wi-Fi: the active profile's id
  std::string ConnectionName;  // the active profile's id
  int SignalStrength = 0;      // Wi-Fi, percent
  std::string IPAddress;       // the connection's first IPv4 address
  std::string Interface;       // kernel name of the connection's first device

  bool operator==(const NetworkStatus&) const = default;
};
void to_json(nlohmann::ordered_json& j, const NetworkStatus& status);

// One network device. "name", "type" and "state" are always written; the others when not empty.
struct NetworkInterface {
  std::string Name;
  std::string Type;   // "Ethernet", "WiFi", "Modem", "Bridge", "Unknown"; empty when unreadable
  std::string State;  // the DeviceState text
  std::string IPAddress;
  std::string MACAddress;  // never filled
  std::string Driver;

  bool operator==(const NetworkInterface&) const = default;
};
void to_json(nlohmann::ordered_json& j, const NetworkInterface& iface);

// No lock and no state beyond the two views: every answer is read from the daemon at the call, and
// calls may run at the same time on any threads. Writes no log lines.
class NetworkManager {
 public:
  NetworkManager(std::shared_ptr<NetworkManagerInterface> nm, std::shared_ptr<SettingsInterface> settings,
                 logging::Logger logger);

  std::shared_ptr<NetworkManagerInterface> GetNetworkManager() const { return nm_; }
  std::shared_ptr<SettingsInterface> GetSettings() const { return settings_; }

  // The first active non-hotspot Wi-Fi connection, else the first wired one, else the first cellular
  // one; an empty status when none. Error: "failed to get active connections: %w".
  base::Result<NetworkStatus> GetCurrentNetwork() const;
  // Every device in the daemon's order; fields that do not read stay empty.
  // Error: "failed to get devices: %w".
  base::Result<std::vector<NetworkInterface>> GetNetworkInterfaces() const;

 private:
  std::shared_ptr<NetworkManagerInterface> nm_;
  std::shared_ptr<SettingsInterface> settings_;
  logging::Logger logger_;
};

// Builds both root views; fails only when the system bus cannot be reached:
// "failed to create network manager: %w", "failed to create network settings: %w".
base::Result<std::shared_ptr<NetworkManager>> NewNetworkManager(logging::Logger logger);

// Fills IPAddress (first IPv4 address), SignalStrength and Interface (first device) from `active`;
// what does not read is left as it was.
void populateConnectionDetails(ActiveConnectionInterface& active, NetworkStatus& status);
// The strength of a Wi-Fi device's active access point, 0 for anything else or on any failure.
int getSignalStrength(const std::shared_ptr<DeviceInterface>& device);

}  // namespace corvane::network
