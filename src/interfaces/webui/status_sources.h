// What the pages read and ask of the network, modem, MAVLink and camera services, as small views
// looked up on every request. The agent publishes the real services (keys.h); LookupView adapts
// them to these views, and takes a view published under the same name as it is (tests' fakes). A
// name that is missing or holds neither type leaves its part of the page in its "unavailable" form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/key.h"
#include "infrastructure/network/cellular_manager.h"
#include "infrastructure/network/hotspot_manager.h"

namespace corvane::webui {

// Which network the device is on (`network_manager`).
struct NetworkStatus {
  bool connected = false;
  std::string connection_type;  // "WiFi", "Ethernet", "Cellular"
  std::string ssid;
  std::string connection_name;
  int signal_strength = 0;
  std::string ip_address;
  std::string interface;
};

// What the cellular page reads of one stored connection profile; secrets are never read.
struct ConnectionProfile {
  bool readable = false;          // its settings could be read
  std::optional<std::string> id;  // "connection" "id", when it is text
  bool has_gsm = false;
  std::optional<std::string> apn;       // "gsm" "apn", when it is text
  std::optional<std::string> username;  // "gsm" "username", when it is text
  std::optional<bool> autoconnect;      // "connection" "autoconnect", when it is a boolean
};

class NetworkStatusSource {
 public:
  virtual ~NetworkStatusSource() = default;
  virtual base::Result<NetworkStatus> GetCurrentNetwork() = 0;
  // The stored profiles in the daemon's order.
  virtual base::Result<std::vector<ConnectionProfile>> ListProfiles() { return base::Fail("not supported"); }
};

// The cellular link (`cellular_manager`).
struct ModemStatus {
  bool connected = false;
  std::string connection_name;
  std::string apn;
  std::string interface;
  std::string ip_address;
  int signal_strength = 0;
  std::string modem_path;
  std::string technology;
};

// One modem, the cellular manager's flat record.
struct ModemInfo {
  std::string path;
  std::string interface;
  std::string driver;
  std::string state;
  int signal_strength = 0;
  std::string manufacturer;
  std::string model;
  std::string imei;
  std::string operator_name;  // `operator`
  std::string technology;
  std::string failed_reason;
};

class CellularStatusSource {
 public:
  virtual ~CellularStatusSource() = default;
  virtual base::Result<ModemStatus> GetStatus() = 0;
  virtual base::Result<std::vector<ModemInfo>> GetAvailableModems() = 0;
  // Creates or updates the profile for the APN and activates it; blocks until it is up or failed.
  virtual base::Status Connect(const network::ModemConfig& /*config*/, const base::Context& /*ctx*/) {
    return base::Fail("not supported");
  }
};

// The Wi-Fi client (`wifi_manager`). Passphrases are passed through, never kept.
class WiFiSource {
 public:
  virtual ~WiFiSource() = default;
  // A new scan on every Wi-Fi device, then the SSIDs in first-seen order.
  virtual base::Result<std::vector<std::string>> GetAvailableNetworksFresh() = 0;
  virtual base::Status Connect(const std::string& ssid, const std::string& password) = 0;
  virtual base::Result<NetworkStatus> GetConnectionStatus() = 0;
  // Empty when the device is on no Wi-Fi network.
  virtual std::string GetCurrentSSID() = 0;
};

// The set-up hotspot (`hotspot_manager`).
class HotspotSource {
 public:
  virtual ~HotspotSource() = default;
  virtual bool IsActive() = 0;
  virtual base::Status Start(const network::HotspotConfig& config) = 0;
};

// One registered MAVLink link (`mavlinkConnectionManager`): its state and configuration.
struct MAVLinkLink {
  bool connected = false;
  std::string protocol;  // "serial", "udp-client", "udp-server", "tcp", ...
  std::string address;
};

class MAVLinkLinkSource {
 public:
  virtual ~MAVLinkLinkSource() = default;
  // Every registered link, in no fixed order.
  virtual std::vector<MAVLinkLink> ListConnections() = 0;
};

// The cameras the camera monitor knows (`cameraMonitor`).
struct CameraMode {
  int width = 0;
  int height = 0;
  std::string format;
  int framerate = 0;
};

struct DiscoveredCamera {
  int index = 0;
  std::string name;
  std::string type;  // "libcamera", "raspberrypi", "usb"
  std::string device_path;
  std::vector<CameraMode> modes;
};

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  virtual std::vector<DiscoveredCamera> GetKnownCameras() = 0;
};

// Views published under the real services' names, for tests.
inline constexpr di::Key<NetworkStatusSource> kNetworkStatusSource{"network_manager"};
inline constexpr di::Key<CellularStatusSource> kCellularStatusSource{"cellular_manager"};
inline constexpr di::Key<WiFiSource> kWiFiSource{"wifi_manager"};
inline constexpr di::Key<HotspotSource> kHotspotSource{"hotspot_manager"};
inline constexpr di::Key<MAVLinkLinkSource> kMAVLinkLinkSource{"mavlinkConnectionManager"};
inline constexpr di::Key<CameraSource> kCameraSource{"cameraMonitor"};

// The service under the name of `View`'s key: the real service of keys.h adapted to the view, or a
// view published under that name. A null entry gives a null pointer; a missing name, a failed
// factory or another type gives the container's error.
template <class View>
base::Result<std::shared_ptr<View>> LookupView(di::Container& container);
template <>
base::Result<std::shared_ptr<NetworkStatusSource>> LookupView(di::Container& container);
template <>
base::Result<std::shared_ptr<CellularStatusSource>> LookupView(di::Container& container);
template <>
base::Result<std::shared_ptr<WiFiSource>> LookupView(di::Container& container);
template <>
base::Result<std::shared_ptr<HotspotSource>> LookupView(di::Container& container);
template <>
base::Result<std::shared_ptr<MAVLinkLinkSource>> LookupView(di::Container& container);
template <>
base::Result<std::shared_ptr<CameraSource>> LookupView(di::Container& container);

}  // namespace corvane::webui
