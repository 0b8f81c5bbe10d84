// The device's set-up access point: one NetworkManager profile, "WiFi-Hotspot", at 192.168.4.1/24.
#pragma once

#include <memory>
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

inline constexpr const char* kHotspotConnectionID = "WiFi-Hotspot";

struct HotspotConfig {
  std::string SSID;
  std::string Password;   // WPA2 passphrase; empty for an open network
  std::string Interface;  // kernel name of the Wi-Fi interface; empty for the first Wi-Fi device
};

struct HotspotStatus {
  bool Active = false;
  std::string ConnectionName;
  std::string Interface;
  int ConnectedClients = 0;  // never filled

  bool operator==(const HotspotStatus&) const = default;
};
// "active" and "connected_clients" always; "connection_name" and "interface" when not empty.
void to_json(nlohmann::ordered_json& j, const HotspotStatus& status);

// No lock and no state: the profile and the connection live in the daemon. Start and Stop may run
// at the same time from several callers; the daemon orders them. Start blocks up to 30 s waiting
// for the connection. The passphrase never reaches a log line or an error text.
class HotspotManager {
 public:
  HotspotManager(std::shared_ptr<NetworkManagerInterface> nm, std::shared_ptr<SettingsInterface> settings,
                 const logging::Logger& logger, std::shared_ptr<base::Clock> clock = base::SystemClock());

  // A "Hotspot" status for the first hotspot of `actives`; an empty status when there is none.
  NetworkStatus GetConnectionStatus(const std::vector<std::shared_ptr<ActiveConnectionInterface>>& actives);
  // The status, and the daemon's error when the second reading of the active connections failed.
  std::pair<HotspotStatus, base::Status> GetStatus();
  // False (with a warning) when the active connections cannot be read.
  bool IsActive();
  base::Status Start(const HotspotConfig& config);
  // Deactivates every hotspot connection; fails only when the active connections cannot be read.
  base::Status Stop();

  // The first Wi-Fi device, or the one with this interface name.
  base::Result<std::shared_ptr<DeviceInterface>> findWiFiDevice(const std::string& interface_name);
  // Deletes every stored "WiFi-Hotspot" Wi-Fi profile but the first.
  base::Status cleanupDuplicateHotspots();
  base::Status deleteConnection(ConnectionInterface& profile);

 private:
  std::shared_ptr<NetworkManagerInterface> nm_;
  std::shared_ptr<SettingsInterface> settings_;
  logging::Logger logger_;
  std::shared_ptr<base::Clock> clock_;
};

// The hotspot profile; bound to `interface`, or to "wlan0" when it is empty. Security settings
// (WPA2-PSK, CCMP) only with a password. Throws sdbus::Error for a text that D-Bus cannot carry.
SettingsDict buildHotspotSettings(const std::string& ssid, const std::string& password,
                                  const std::string& interface);

}  // namespace corvane::network
