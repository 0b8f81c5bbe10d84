// The NetworkManager adapter: eight small views of the daemon's D-Bus objects, and the functions
// every network manager shares (type and state mappings, the settings dictionary, address
// conversions, state waits, connection tests, the profile search).
//
// Thread model: views hold only an object path and are immutable; any thread may use any view at
// any time. Every call is one or more synchronous D-Bus calls on the process's shared system-bus
// connection (bus.h); nothing is cached. A view of an object the daemon has dropped (or of a daemon
// that is not running) answers every call with the daemon's or the bus's error. No call throws and
// the adapter writes no log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sdbus-c++/Types.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace corvane::network {

inline constexpr const char* kNetworkManagerService = "org.freedesktop.NetworkManager";
inline constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";
inline constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";

enum class DeviceType : int { Unknown = 0, Ethernet = 1, WiFi = 2, Modem = 3, Bridge = 4 };
// From the daemon's "DeviceType" value (1, 2, 8, 13; anything else is Unknown).
DeviceType DeviceTypeFromDaemon(std::uint32_t value);
// "Ethernet", "WiFi", "Modem", "Bridge", "Unknown".
std::string_view String(DeviceType type);

enum class DeviceState : int {
  Unknown = 0,
  Unmanaged = 1,
  Unavailable = 2,
  Disconnected = 3,
  Prepare = 4,
  Config = 5,
  NeedAuth = 6,
  IPConfig = 7,
  IPCheck = 8,
  Secondaries = 9,
  Activated = 10,
  Deactivating = 11,
  Failed = 12,
};
// From the daemon's "State" value (10, 20, ... 120; anything else is Unknown).
DeviceState DeviceStateFromDaemon(std::uint32_t value);
// "unmanaged" ... "failed", "unknown".
std::string_view String(DeviceState state);

enum class ActiveConnectionState : int {
  Unknown = 0,
  Activating = 1,
  Activated = 2,
  Deactivating = 3,
  Deactivated = 4,
};
ActiveConnectionState ActiveConnectionStateFromDaemon(std::uint32_t value);

// A connection profile as the daemon exchanges it (a{sa{sv}}): setting group -> key -> value.
using SettingsGroup = std::map<std::string, sdbus::Variant>;
using SettingsDict = std::map<std::string, SettingsGroup>;

struct AddressData {
  std::string Address;  // dotted quad
  std::uint8_t Prefix = 0;
};

class ActiveConnectionInterface;
class AccessPointInterface;
class IP4ConfigInterface;

// A stored profile ("org.freedesktop.NetworkManager.Settings.Connection").
class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  virtual base::Status Delete() = 0;
  // The daemon leaves secrets out.
  virtual base::Result<SettingsDict> GetSettings() = 0;
  // Replaces every setting of the profile with `settings`.
  virtual base::Status Update(const SettingsDict& settings) = 0;
};

// One device ("org.freedesktop.NetworkManager.Device").
class DeviceInterface {
 public:
  virtual ~DeviceInterface() = default;
  virtual std::string GetPath() const = 0;
  // Null (and no error) when the device has no active connection.
  virtual base::Result<std::shared_ptr<ActiveConnectionInterface>> GetPropertyActiveConnection() = 0;
  virtual base::Result<DeviceType> GetPropertyDeviceType() = 0;
  virtual base::Result<std::string> GetPropertyDriver() = 0;
  virtual base::Result<std::string> GetPropertyInterface() = 0;
  virtual base::Result<DeviceState> GetPropertyState() = 0;
  // The daemon's identifier of the device; for a modem, its ModemManager object path. Views this
  // adapter did not make answer "not supported".
  virtual base::Result<std::string> GetPropertyUdi() { return base::Fail("not supported"); }
};

// One Wi-Fi device: the device operations plus "org.freedesktop.NetworkManager.Device.Wireless".
// A wireless view stands wherever a device view is asked for.
class DeviceWirelessInterface : public DeviceInterface {
 public:
  virtual base::Result<std::vector<std::shared_ptr<AccessPointInterface>>> GetPropertyAccessPoints() = 0;
  // Null (and no error) when the device is on no access point.
  virtual base::Result<std::shared_ptr<AccessPointInterface>> GetPropertyActiveAccessPoint() = 0;
  // Returns once the daemon accepted the request; results appear in the access points later.
  virtual base::Status RequestScan() = 0;
};

// One access point ("org.freedesktop.NetworkManager.AccessPoint").
class AccessPointInterface {
 public:
  virtual ~AccessPointInterface() = default;
  // Seconds of CLOCK_BOOTTIME when last found by a scan; -1 means never.
  virtual base::Result<std::int32_t> GetPropertyLastSeen() = 0;
  // The SSID bytes taken as they are (not decoded or checked).
  virtual base::Result<std::string> GetPropertySSID() = 0;
  // Percent.
  virtual base::Result<std::uint8_t> GetPropertyStrength() = 0;
};

// One active connection ("org.freedesktop.NetworkManager.Connection.Active").
class ActiveConnectionInterface {
 public:
  virtual ~ActiveConnectionInterface() = default;
  virtual base::Result<std::vector<std::shared_ptr<DeviceInterface>>> GetPropertyDevices() = 0;
  virtual base::Result<std::string> GetPropertyID() = 0;
  // Null (and no error) when the connection has no IPv4 configuration.
  virtual base::Result<std::shared_ptr<IP4ConfigInterface>> GetPropertyIP4Config() = 0;
  virtual base::Result<ActiveConnectionState> GetPropertyState() = 0;
  // The profile's connection type ("802-11-wireless", "802-3-ethernet", "gsm", ...).
  virtual base::Result<std::string> GetPropertyType() = 0;
  // Whether the connection holds a DHCPv4 lease (its "Dhcp4Config" is not "/"). Views this adapter
  // did not make answer "not supported".
  virtual base::Result<bool> HasDhcp4Config() { return base::Fail("not supported"); }
};

// One IPv4 configuration ("org.freedesktop.NetworkManager.IP4Config").
class IP4ConfigInterface {
 public:
  virtual ~IP4ConfigInterface() = default;
  virtual base::Result<std::vector<AddressData>> GetPropertyAddresses() = 0;
  virtual base::Result<std::string> GetPropertyGateway() = 0;
  virtual base::Result<std::vector<std::string>> GetPropertyNameservers() = 0;
};

// The daemon's root object.
class NetworkManagerInterface {
 public:
  virtual ~NetworkManagerInterface() = default;
  // `specific_object` is accepted and not used: "/" is sent. The profile must be a view this adapter
  // made, the device a device view (plain or wireless).
  virtual base::Result<std::shared_ptr<ActiveConnectionInterface>> ActivateConnection(
      const std::shared_ptr<ConnectionInterface>& profile, const std::shared_ptr<DeviceInterface>& device,
      const std::shared_ptr<AccessPointInterface>& specific_object) = 0;
  virtual base::Result<std::shared_ptr<ActiveConnectionInterface>> ActivateWirelessConnection(
      const std::shared_ptr<ConnectionInterface>& profile,
      const std::shared_ptr<DeviceWirelessInterface>& device,
      const std::shared_ptr<AccessPointInterface>& access_point) = 0;
  // Fails with "unsupported device type: %T" for a device view this adapter did not make.
  virtual base::Result<std::shared_ptr<ActiveConnectionInterface>> AddAndActivateConnection(
      const SettingsDict& settings, const std::shared_ptr<DeviceInterface>& device) = 0;
  virtual base::Result<std::shared_ptr<ActiveConnectionInterface>> AddAndActivateWirelessConnection(
      const SettingsDict& settings, const std::shared_ptr<DeviceWirelessInterface>& device,
      const std::shared_ptr<AccessPointInterface>& access_point) = 0;
  virtual base::Status DeactivateConnection(const std::shared_ptr<ActiveConnectionInterface>& active) = 0;
  virtual base::Result<std::vector<std::shared_ptr<ActiveConnectionInterface>>>
  GetPropertyActiveConnections() = 0;
  virtual base::Result<std::vector<std::shared_ptr<DeviceInterface>>> GetPropertyDevices() = 0;
};

// The daemon's profile store.
class SettingsInterface {
 public:
  virtual ~SettingsInterface() = default;
  // Stores the profile persistently.
  virtual base::Result<std::shared_ptr<ConnectionInterface>> AddConnection(const SettingsDict& settings) = 0;
  virtual base::Result<std::vector<std::shared_ptr<ConnectionInterface>>> ListConnections() = 0;
};

// The constructors send nothing to the daemon: they fail only when no system-bus connection can
// be had, and succeed while the daemon is stopped.
base::Result<std::shared_ptr<NetworkManagerInterface>> createNetworkManager();
base::Result<std::shared_ptr<SettingsInterface>> createSettings();
base::Result<std::shared_ptr<DeviceWirelessInterface>> NewDeviceWireless(const std::string& path);

// The name of a view's dynamic type, for "%T" in error and log texts.
std::string TypeName(const void* object, const std::type_info& type);
template <typename T>
std::string TypeName(const T& object) {
  return TypeName(&object, typeid(object));
}

// IPv4 addresses as the daemon's integers (the address bytes in network order in memory on a
// little-endian host). Unparsable text and IPv6 (except IPv4-mapped) give 0.
std::uint32_t ipToUint32(std::string_view address);
std::string uint32ToIP(std::uint32_t value);
// "" stays ""; an IP address text is returned as it is; a whole decimal number that fits in 32 bits
// is written as by uint32ToIP; anything else is returned as it is.
std::string convertIPAddress(std::string_view text);
// 8..32 give the dotted mask; any other prefix gives "255.255.255.0".
std::string prefixLengthToNetmask(std::uint8_t prefix);

// Polls the state every 200 ms (the first read one tick after the start) until it equals `target`;
// failed reads are ignored. At `timeout`: "timeout waiting for connection state %d" (respectively
// "device state %d") with the target's number. The object must not be null. Ending `ctx` ends the
// wait with the context's error.
inline constexpr std::chrono::milliseconds kStatePollInterval{200};
base::Status waitForConnectionState(const std::shared_ptr<ActiveConnectionInterface>& active,
                                    ActiveConnectionState target, std::chrono::nanoseconds timeout,
                                    const base::Clock& clock,
                                    const base::Context& ctx = base::Context::Background());
base::Status waitForDeviceState(const std::shared_ptr<DeviceInterface>& device, DeviceState target,
                                std::chrono::nanoseconds timeout, const base::Clock& clock,
                                const base::Context& ctx = base::Context::Background());

// Type "gsm" or "cdma"; false when the type does not read.
bool isModemConnection(ActiveConnectionInterface& active);
// Type "802-11-wireless" and an id that, in lower case, contains "hotspot", "ap-" or
// "wifi-hotspot"; false when either does not read.
bool isHotspotConnection(ActiveConnectionInterface& active);

// The first stored profile, in the daemon's order, whose "connection" "id" and "type" read as text
// equal to `id` and `connection_type` exactly; null when none. Profiles whose settings do not read
// are skipped. Error: "failed to list connections: %w".
base::Result<std::shared_ptr<ConnectionInterface>> findExistingConnection(SettingsInterface& settings,
                                                                          std::string_view id,
                                                                          std::string_view connection_type);

}  // namespace corvane::network
