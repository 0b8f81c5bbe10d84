// What the dashboard reads of the network, modem, MAVLink and camera services, as small read-only
// views looked up by their container names on every request. The services' own providers publish
// these views (or adapters to them); a name that is missing or holds another type leaves its part
// of the page in its "unavailable" form.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "infrastructure/di/key.h"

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

class NetworkStatusSource {
 public:
  virtual ~NetworkStatusSource() = default;
  virtual base::Result<NetworkStatus> GetCurrentNetwork() = 0;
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
};

// One registered MAVLink link (`mavlinkConnectionManager`): its state and configuration.
struct MavlinkLink {
  bool connected = false;
  std::string protocol;  // "serial", "udp-client", "udp-server", "tcp", ...
  std::string address;
};

class MavlinkLinkSource {
 public:
  virtual ~MavlinkLinkSource() = default;
  // Every registered link, in no fixed order.
  virtual std::vector<MavlinkLink> ListConnections() = 0;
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

inline constexpr di::Key<NetworkStatusSource> kNetworkStatusSource{"network_manager"};
inline constexpr di::Key<CellularStatusSource> kCellularStatusSource{"cellular_manager"};
inline constexpr di::Key<MavlinkLinkSource> kMavlinkLinkSource{"mavlinkConnectionManager"};
inline constexpr di::Key<CameraSource> kCameraSource{"cameraMonitor"};

}  // namespace corvane::webui
