// The device's Wi-Fi client: networks in reach, joining by SSID and passphrase, leaving, and the
// current network. Every question skips the set-up hotspot (isHotspotConnection).
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/network/adapter.h"
#include "infrastructure/network/network_status.h"

namespace corvane::network {

// "failed to connect to network": failed joins and the absence of a Wi-Fi connection wrap it.
const base::Error& ErrConnectionFailed();

// No lock and no state: scans, profiles and connections live in the daemon, asked afresh at each
// call; calls may run at the same time on any threads, and the daemon orders concurrent joins.
// Calls block: a fresh scan 2 s per Wi-Fi device, a join up to 5 s of searching per device plus up
// to 30 s of waiting for the connection. Passphrases never reach a log line or an error text.
class WiFiManager {
 public:
  // `clock` paces the sleeps and the activation wait (tests pass a virtual one).
  WiFiManager(std::shared_ptr<NetworkManagerInterface> nm, std::shared_ptr<SettingsInterface> settings,
              const logging::Logger& logger, std::shared_ptr<base::Clock> clock = base::SystemClock());

  // Joins the network; an empty password means an open network.
  base::Status Connect(const std::string& ssid, const std::string& password);
  // Leaves every Wi-Fi client connection; failures to deactivate are logged, not returned.
  base::Status Disconnect();
  // scanNetworks(false, 30 s) and scanNetworks(true, 0).
  base::Result<std::vector<std::string>> GetAvailableNetworks();
  base::Result<std::vector<std::string>> GetAvailableNetworksFresh();
  // The current Wi-Fi client connection, or ErrConnectionFailed() when there is none.
  base::Result<NetworkStatus> GetConnectionStatus();
  // The current Wi-Fi client connection's id; empty when none or when the daemon cannot be asked.
  std::string GetCurrentSSID();

  // SSIDs in first-seen order across every Wi-Fi device, each once. A device needs a scan when
  // `fresh`, or else when needsFreshScan says so; a fresh scan then sleeps 2 s.
  base::Result<std::vector<std::string>> scanNetworks(bool fresh, std::chrono::seconds max_age);

  // The wireless views of the Wi-Fi devices, in the daemon's order.
  base::Result<std::vector<std::shared_ptr<DeviceWirelessInterface>>> getWiFiDevices();
  struct Found {
    std::shared_ptr<DeviceWirelessInterface> device;
    std::shared_ptr<AccessPointInterface> access_point;
  };
  // Three stages: no scan; twice scan + 1 s; once scan + 3 s. "access point %s not found".
  base::Result<Found> findAccessPoint(const std::string& ssid);

 private:
  void pauseFor(std::chrono::milliseconds d) const;

  std::shared_ptr<NetworkManagerInterface> nm_;
  std::shared_ptr<SettingsInterface> settings_;
  logging::Logger logger_;
  std::shared_ptr<base::Clock> clock_;
};

// The profile Connect writes: "connection" id and type, "802-11-wireless" ssid (bytes), and with a
// password "802-11-wireless-security" key-mgmt "wpa-psk" and psk. Throws sdbus::Error for a text
// that D-Bus cannot carry (not UTF-8).
SettingsDict buildWiFiSettings(const std::string& ssid, const std::string& password);

// Whether the device's scan results are too thin (fewer than 3, or unreadable) or, with a maximum
// age above 0, too old (no access point seen, by CLOCK_BOOTTIME, less than `max_age` ago).
bool needsFreshScan(DeviceWirelessInterface& device, std::chrono::seconds max_age);
// Appends the readable, non-empty SSIDs other than "--" not yet in `seen`.
void extractSSIDs(const std::vector<std::shared_ptr<AccessPointInterface>>& access_points,
                  std::vector<std::string>& list, std::set<std::string>& seen);
// Seconds of CLOCK_BOOTTIME now.
std::int64_t BootTimeSeconds();

// Copies the stored profile's "connection" "uuid" into `settings`, so that an Update replaces the
// profile's settings without asking the daemon to change its identity. Nothing when it does not read.
void carryProfileUUID(ConnectionInterface& profile, SettingsDict& settings);

}  // namespace corvane::network
