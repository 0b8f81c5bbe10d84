#include "infrastructure/network/adapter.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fmt/format.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "infrastructure/network/bus.h"
#include "infrastructure/network/bus_property.h"
#include "infrastructure/network/settings_dict.h"

namespace corvane::network {
namespace {

constexpr const char* kManagerIface = "org.freedesktop.NetworkManager";
constexpr const char* kSettingsIface = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kConnectionIface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kDeviceIface = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWirelessIface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPointIface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kActiveIface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kIP4ConfigIface = "org.freedesktop.NetworkManager.IP4Config";

// One call on the shared connection with a proxy of `path`.
base::Status OnObject(const std::string& path, const std::function<void(sdbus::IProxy&)>& call) {
  return CallOnObject(kNetworkManagerService, path, call);
}

template <typename T>
base::Result<T> GetProperty(const std::string& path, const char* iface, const char* name) {
  return GetBusProperty<T>(kNetworkManagerService, path, iface, name);
}

base::Result<std::vector<std::string>> GetPaths(const std::string& path, const char* iface,
                                                const char* name) {
  auto paths = GetProperty<std::vector<sdbus::ObjectPath>>(path, iface, name);
  if (!paths) return base::Fail(paths.error());
  return std::vector<std::string>(paths->begin(), paths->end());
}

bool IsNullPath(const std::string& path) { return path.empty() || path == "/"; }

class LinuxIP4Config final : public IP4ConfigInterface {
 public:
  explicit LinuxIP4Config(std::string path) : path_(std::move(path)) {}

  base::Result<std::vector<AddressData>> GetPropertyAddresses() override {
    auto triples = GetProperty<std::vector<std::vector<std::uint32_t>>>(path_, kIP4ConfigIface, "Addresses");
    if (!triples) return base::Fail(triples.error());
    std::vector<AddressData> out;
    for (const auto& t : *triples) {
      AddressData a;
      if (!t.empty()) a.Address = uint32ToIP(t[0]);
      if (t.size() > 1) a.Prefix = static_cast<std::uint8_t>(t[1] & 0xFF);
      out.push_back(std::move(a));
    }
    return out;
  }
  base::Result<std::string> GetPropertyGateway() override {
    return GetProperty<std::string>(path_, kIP4ConfigIface, "Gateway");
  }
  base::Result<std::vector<std::string>> GetPropertyNameservers() override {
    auto values = GetProperty<std::vector<std::uint32_t>>(path_, kIP4ConfigIface, "Nameservers");
    if (!values) return base::Fail(values.error());
    std::vector<std::string> out;
    for (auto v : *values) out.push_back(uint32ToIP(v));
    return out;
  }

 private:
  std::string path_;
};

class LinuxDevice;

class LinuxActiveConnection final : public ActiveConnectionInterface {
 public:
  explicit LinuxActiveConnection(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  base::Result<std::vector<std::shared_ptr<DeviceInterface>>> GetPropertyDevices() override;
  base::Result<std::string> GetPropertyID() override {
    return GetProperty<std::string>(path_, kActiveIface, "Id");
  }
  base::Result<std::shared_ptr<IP4ConfigInterface>> GetPropertyIP4Config() override {
    auto path = GetProperty<sdbus::ObjectPath>(path_, kActiveIface, "Ip4Config");
    if (!path) return base::Fail(path.error());
    if (IsNullPath(*path)) return std::shared_ptr<IP4ConfigInterface>();
    return std::shared_ptr<IP4ConfigInterface>(std::make_shared<LinuxIP4Config>(*path));
  }
  base::Result<ActiveConnectionState> GetPropertyState() override {
    auto v = GetProperty<std::uint32_t>(path_, kActiveIface, "State");
    if (!v) return base::Fail(v.error());
    return ActiveConnectionStateFromDaemon(*v);
  }
  base::Result<std::string> GetPropertyType() override {
    return GetProperty<std::string>(path_, kActiveIface, "Type");
  }
  base::Result<bool> HasDhcp4Config() override {
    auto path = GetProperty<sdbus::ObjectPath>(path_, kActiveIface, "Dhcp4Config");
    if (!path) return base::Fail(path.error());
    return !IsNullPath(*path);
  }

 private:
  std::string path_;
};

// The six device operations, for the plain (Base = DeviceInterface) and the wireless view.
template <typename Base>
class DeviceView : public Base {
 public:
  explicit DeviceView(std::string path) : path_(std::move(path)) {}

  std::string GetPath() const override { return path_; }
  base::Result<std::shared_ptr<ActiveConnectionInterface>> GetPropertyActiveConnection() override {
    auto path = GetProperty<sdbus::ObjectPath>(path_, kDeviceIface, "ActiveConnection");
    if (!path) return base::Fail(path.error());
    if (IsNullPath(*path)) return std::shared_ptr<ActiveConnectionInterface>();
    return std::shared_ptr<ActiveConnectionInterface>(std::make_shared<LinuxActiveConnection>(*path));
  }
  base::Result<DeviceType> GetPropertyDeviceType() override {
    auto v = GetProperty<std::uint32_t>(path_, kDeviceIface, "DeviceType");
    if (!v) return base::Fail(v.error());
    return DeviceTypeFromDaemon(*v);
  }
  base::Result<std::string> GetPropertyDriver() override {
    return GetProperty<std::string>(path_, kDeviceIface, "Driver");
  }
  base::Result<std::string> GetPropertyInterface() override {
    return GetProperty<std::string>(path_, kDeviceIface, "Interface");
  }
  base::Result<DeviceState> GetPropertyState() override {
    auto v = GetProperty<std::uint32_t>(path_, kDeviceIface, "State");
    if (!v) return base::Fail(v.error());
    return DeviceStateFromDaemon(*v);
  }
  base::Result<std::string> GetPropertyUdi() override {
    return GetProperty<std::string>(path_, kDeviceIface, "Udi");
  }

 protected:
  std::string path_;
};

class LinuxDevice final : public DeviceView<DeviceInterface> {
 public:
  using DeviceView::DeviceView;
};

class LinuxAccessPoint final : public AccessPointInterface {
 public:
  explicit LinuxAccessPoint(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  base::Result<std::int32_t> GetPropertyLastSeen() override {
    return GetProperty<std::int32_t>(path_, kAccessPointIface, "LastSeen");
  }
  base::Result<std::string> GetPropertySSID() override {
    auto bytes = GetProperty<std::vector<std::uint8_t>>(path_, kAccessPointIface, "Ssid");
    if (!bytes) return base::Fail(bytes.error());
    return std::string(bytes->begin(), bytes->end());
  }
  base::Result<std::uint8_t> GetPropertyStrength() override {
    return GetProperty<std::uint8_t>(path_, kAccessPointIface, "Strength");
  }

 private:
  std::string path_;
};

class LinuxDeviceWireless final : public DeviceView<DeviceWirelessInterface> {
 public:
  using DeviceView::DeviceView;

  base::Result<std::vector<std::shared_ptr<AccessPointInterface>>> GetPropertyAccessPoints() override {
    auto paths = GetPaths(path_, kWirelessIface, "AccessPoints");
    if (!paths) return base::Fail(paths.error());
    std::vector<std::shared_ptr<AccessPointInterface>> out;
    for (auto& p : *paths) out.push_back(std::make_shared<LinuxAccessPoint>(std::move(p)));
    return out;
  }
  base::Result<std::shared_ptr<AccessPointInterface>> GetPropertyActiveAccessPoint() override {
    auto path = GetProperty<sdbus::ObjectPath>(path_, kWirelessIface, "ActiveAccessPoint");
    if (!path) return base::Fail(path.error());
    if (IsNullPath(*path)) return std::shared_ptr<AccessPointInterface>();
    return std::shared_ptr<AccessPointInterface>(std::make_shared<LinuxAccessPoint>(*path));
  }
  base::Status RequestScan() override {
    return OnObject(path_, [](sdbus::IProxy& proxy) {
      proxy.callMethod("RequestScan")
          .onInterface(kWirelessIface)
          .withArguments(std::map<std::string, sdbus::Variant>{});
    });
  }
};

base::Result<std::vector<std::shared_ptr<DeviceInterface>>> DeviceViews(const std::string& path,
                                                                        const char* iface) {
  auto paths = GetPaths(path, iface, "Devices");
  if (!paths) return base::Fail(paths.error());
  std::vector<std::shared_ptr<DeviceInterface>> out;
  for (auto& p : *paths) out.push_back(std::make_shared<LinuxDevice>(std::move(p)));
  return out;
}

base::Result<std::vector<std::shared_ptr<DeviceInterface>>> LinuxActiveConnection::GetPropertyDevices() {
  return DeviceViews(path_, kActiveIface);
}

class LinuxConnection final : public ConnectionInterface {
 public:
  explicit LinuxConnection(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  base::Status Delete() override {
    return OnObject(path_,
                    [](sdbus::IProxy& proxy) { proxy.callMethod("Delete").onInterface(kConnectionIface); });
  }
  base::Result<SettingsDict> GetSettings() override {
    SettingsDict out;
    auto st = OnObject(path_, [&](sdbus::IProxy& proxy) {
      proxy.callMethod("GetSettings").onInterface(kConnectionIface).storeResultsTo(out);
    });
    if (!st) return base::Fail(st.error());
    return out;
  }
  base::Status Update(const SettingsDict& settings) override {
    return OnObject(path_, [&](sdbus::IProxy& proxy) {
      proxy.callMethod("Update").onInterface(kConnectionIface).withArguments(settings);
    });
  }

 private:
  std::string path_;
};

// The object path of a view this adapter made, or the "unsupported ..." error.
base::Result<std::string> DevicePath(const std::shared_ptr<DeviceInterface>& device) {
  if (dynamic_cast<const LinuxDevice*>(device.get()) != nullptr ||
      dynamic_cast<const LinuxDeviceWireless*>(device.get()) != nullptr) {
    return device->GetPath();
  }
  return base::Fail(
      fmt::format("unsupported device type: {}", device ? TypeName(*device) : std::string("nil")));
}

base::Result<std::string> WirelessPath(const std::shared_ptr<DeviceWirelessInterface>& device) {
  if (const auto* d = dynamic_cast<const LinuxDeviceWireless*>(device.get())) return d->GetPath();
  return base::Fail(
      fmt::format("unsupported device type: {}", device ? TypeName(*device) : std::string("nil")));
}

base::Result<std::string> ProfilePath(const std::shared_ptr<ConnectionInterface>& profile) {
  if (const auto* c = dynamic_cast<const LinuxConnection*>(profile.get())) return c->Path();
  return base::Fail(
      fmt::format("unsupported connection type: {}", profile ? TypeName(*profile) : std::string("nil")));
}

base::Result<std::string> AccessPointPath(const std::shared_ptr<AccessPointInterface>& ap) {
  if (const auto* a = dynamic_cast<const LinuxAccessPoint*>(ap.get())) return a->Path();
  return base::Fail(
      fmt::format("unsupported access point type: {}", ap ? TypeName(*ap) : std::string("nil")));
}

base::Result<std::string> ActivePath(const std::shared_ptr<ActiveConnectionInterface>& active) {
  if (const auto* a = dynamic_cast<const LinuxActiveConnection*>(active.get())) return a->Path();
  return base::Fail(
      fmt::format("unsupported active connection type: {}", active ? TypeName(*active) : std::string("nil")));
}

class LinuxNetworkManager final : public NetworkManagerInterface {
 public:
  base::Result<std::shared_ptr<ActiveConnectionInterface>> ActivateConnection(
      const std::shared_ptr<ConnectionInterface>& profile, const std::shared_ptr<DeviceInterface>& device,
      const std::shared_ptr<AccessPointInterface>& /*specific_object*/) override {
    auto profile_path = ProfilePath(profile);
    if (!profile_path) return base::Fail(profile_path.error());
    auto device_path = DevicePath(device);
    if (!device_path) return base::Fail(device_path.error());
    return Activate(*profile_path, *device_path, "/");
  }

  base::Result<std::shared_ptr<ActiveConnectionInterface>> ActivateWirelessConnection(
      const std::shared_ptr<ConnectionInterface>& profile,
      const std::shared_ptr<DeviceWirelessInterface>& device,
      const std::shared_ptr<AccessPointInterface>& access_point) override {
    auto profile_path = ProfilePath(profile);
    if (!profile_path) return base::Fail(profile_path.error());
    auto device_path = WirelessPath(device);
    if (!device_path) return base::Fail(device_path.error());
    auto ap_path = AccessPointPath(access_point);
    if (!ap_path) return base::Fail(ap_path.error());
    return Activate(*profile_path, *device_path, *ap_path);
  }

  base::Result<std::shared_ptr<ActiveConnectionInterface>> AddAndActivateConnection(
      const SettingsDict& settings, const std::shared_ptr<DeviceInterface>& device) override {
    auto device_path = DevicePath(device);
    if (!device_path) return base::Fail(device_path.error());
    return AddAndActivate(settings, *device_path, "/");
  }

  base::Result<std::shared_ptr<ActiveConnectionInterface>> AddAndActivateWirelessConnection(
      const SettingsDict& settings, const std::shared_ptr<DeviceWirelessInterface>& device,
      const std::shared_ptr<AccessPointInterface>& access_point) override {
    auto device_path = WirelessPath(device);
    if (!device_path) return base::Fail(device_path.error());
    auto ap_path = AccessPointPath(access_point);
    if (!ap_path) return base::Fail(ap_path.error());
    return AddAndActivate(settings, *device_path, *ap_path);
  }

  base::Status DeactivateConnection(const std::shared_ptr<ActiveConnectionInterface>& active) override {
    auto path = ActivePath(active);
    if (!path) return base::Fail(path.error());
    return OnObject(kNetworkManagerPath, [&](sdbus::IProxy& proxy) {
      proxy.callMethod("DeactivateConnection")
          .onInterface(kManagerIface)
          .withArguments(sdbus::ObjectPath(*path));
    });
  }

  base::Result<std::vector<std::shared_ptr<ActiveConnectionInterface>>> GetPropertyActiveConnections()
      override {
    auto paths = GetPaths(kNetworkManagerPath, kManagerIface, "ActiveConnections");
    if (!paths) return base::Fail(paths.error());
    std::vector<std::shared_ptr<ActiveConnectionInterface>> out;
    for (auto& p : *paths) out.push_back(std::make_shared<LinuxActiveConnection>(std::move(p)));
    return out;
  }

  base::Result<std::vector<std::shared_ptr<DeviceInterface>>> GetPropertyDevices() override {
    return DeviceViews(kNetworkManagerPath, kManagerIface);
  }

 private:
  static base::Result<std::shared_ptr<ActiveConnectionInterface>> Activate(const std::string& profile,
                                                                           const std::string& device,
                                                                           const std::string& specific) {
    sdbus::ObjectPath active;
    auto st = OnObject(kNetworkManagerPath, [&](sdbus::IProxy& proxy) {
      proxy.callMethod("ActivateConnection")
          .onInterface(kManagerIface)
          .withArguments(sdbus::ObjectPath(profile), sdbus::ObjectPath(device), sdbus::ObjectPath(specific))
          .storeResultsTo(active);
    });
    if (!st) return base::Fail(st.error());
    return std::shared_ptr<ActiveConnectionInterface>(std::make_shared<LinuxActiveConnection>(active));
  }

  static base::Result<std::shared_ptr<ActiveConnectionInterface>> AddAndActivate(
      const SettingsDict& settings, const std::string& device, const std::string& specific) {
    sdbus::ObjectPath profile;
    sdbus::ObjectPath active;
    auto st = OnObject(kNetworkManagerPath, [&](sdbus::IProxy& proxy) {
      proxy.callMethod("AddAndActivateConnection")
          .onInterface(kManagerIface)
          .withArguments(settings, sdbus::ObjectPath(device), sdbus::ObjectPath(specific))
          .storeResultsTo(profile, active);
    });
    if (!st) return base::Fail(st.error());
    return std::shared_ptr<ActiveConnectionInterface>(std::make_shared<LinuxActiveConnection>(active));
  }
};

class LinuxSettings final : public SettingsInterface {
 public:
  base::Result<std::shared_ptr<ConnectionInterface>> AddConnection(const SettingsDict& settings) override {
    sdbus::ObjectPath path;
    auto st = OnObject(kSettingsPath, [&](sdbus::IProxy& proxy) {
      proxy.callMethod("AddConnection")
          .onInterface(kSettingsIface)
          .withArguments(settings)
          .storeResultsTo(path);
    });
    if (!st) return base::Fail(st.error());
    return std::shared_ptr<ConnectionInterface>(std::make_shared<LinuxConnection>(path));
  }

  base::Result<std::vector<std::shared_ptr<ConnectionInterface>>> ListConnections() override {
    std::vector<sdbus::ObjectPath> paths;
    auto st = OnObject(kSettingsPath, [&](sdbus::IProxy& proxy) {
      proxy.callMethod("ListConnections").onInterface(kSettingsIface).storeResultsTo(paths);
    });
    if (!st) return base::Fail(st.error());
    std::vector<std::shared_ptr<ConnectionInterface>> out;
    for (auto& p : paths) out.push_back(std::make_shared<LinuxConnection>(std::move(p)));
    return out;
  }
};

template <typename Target, typename Read>
base::Status WaitForState(Read read, Target target, std::chrono::nanoseconds timeout,
                          const base::Clock& clock, const base::Context& ctx, const char* what) {
  const auto start = clock.MonotonicNow();
  const auto deadline = start + timeout;
  for (int tick = 1;; ++tick) {
    const auto next = start + tick * kStatePollInterval;
    if (next > deadline) {
      if (!clock.WaitUntil(ctx, deadline)) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
      return base::Fail(fmt::format("timeout waiting for {} state {}", what, static_cast<int>(target)));
    }
    if (!clock.WaitUntil(ctx, next)) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
    auto state = read();
    if (state && *state == target) return base::Ok();
    if (clock.MonotonicNow() >= deadline) {
      return base::Fail(fmt::format("timeout waiting for {} state {}", what, static_cast<int>(target)));
    }
  }
}

bool ContainsLower(std::string text, std::string_view part) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find(part) != std::string::npos;
}

}  // namespace

DeviceType DeviceTypeFromDaemon(std::uint32_t value) {
  switch (value) {
    case 1:
      return DeviceType::Ethernet;
    case 2:
      return DeviceType::WiFi;
    case 8:
      return DeviceType::Modem;
    case 13:
      return DeviceType::Bridge;
    default:
      return DeviceType::Unknown;
  }
}

std::string_view String(DeviceType type) {
  switch (type) {
    case DeviceType::Ethernet:
      return "Ethernet";
    case DeviceType::WiFi:
      return "WiFi";
    case DeviceType::Modem:
      return "Modem";
    case DeviceType::Bridge:
      return "Bridge";
    default:
      return "Unknown";
  }
}

DeviceState DeviceStateFromDaemon(std::uint32_t value) {
  if (value >= 10 && value <= 120 && value % 10 == 0) return static_cast<DeviceState>(value / 10);
  return DeviceState::Unknown;
}

std::string_view String(DeviceState state) {
  static constexpr std::string_view kNames[] = {
      "unknown",   "unmanaged", "unavailable", "disconnected", "prepare",      "config", "need-auth",
      "ip-config", "ip-check",  "secondaries", "activated",    "deactivating", "failed"};
  const int i = static_cast<int>(state);
  if (i < 0 || i > 12) return "unknown";
  return kNames[i];
}

ActiveConnectionState ActiveConnectionStateFromDaemon(std::uint32_t value) {
  if (value >= 1 && value <= 4) return static_cast<ActiveConnectionState>(value);
  return ActiveConnectionState::Unknown;
}

base::Result<std::shared_ptr<NetworkManagerInterface>> createNetworkManager() {
  auto bus = SystemBus();
  if (!bus) return base::Fail(bus.error());
  return std::shared_ptr<NetworkManagerInterface>(std::make_shared<LinuxNetworkManager>());
}

base::Result<std::shared_ptr<SettingsInterface>> createSettings() {
  auto bus = SystemBus();
  if (!bus) return base::Fail(bus.error());
  return std::shared_ptr<SettingsInterface>(std::make_shared<LinuxSettings>());
}

base::Result<std::shared_ptr<DeviceWirelessInterface>> NewDeviceWireless(const std::string& path) {
  auto bus = SystemBus();
  if (!bus) return base::Fail(bus.error());
  return std::shared_ptr<DeviceWirelessInterface>(std::make_shared<LinuxDeviceWireless>(path));
}

std::string TypeName(const void* /*object*/, const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? std::string(name) : std::string(type.name());
  std::free(name);
  return out;
}

std::uint32_t ipToUint32(std::string_view address) {
  std::string text(address);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      return b[12] | (b[13] << 8) | (b[14] << 16) | (static_cast<std::uint32_t>(b[15]) << 24);
    }
  }
  return 0;
}

std::string uint32ToIP(std::uint32_t value) {
  return fmt::format("{}.{}.{}.{}", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF,
                     (value >> 24) & 0xFF);
}

std::string convertIPAddress(std::string_view text) {
  if (text.empty()) return std::string();
  std::string s(text);
  unsigned char b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1 || inet_pton(AF_INET6, s.c_str(), b) == 1) return s;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec == std::errc() && end == text.data() + text.size()) return uint32ToIP(value);
  return s;
}

std::string prefixLengthToNetmask(std::uint8_t prefix) {
  if (prefix < 8 || prefix > 32) return "255.255.255.0";
  const std::uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return fmt::format("{}.{}.{}.{}", (mask >> 24) & 0xFF, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF,
                     mask & 0xFF);
}

base::Status waitForConnectionState(const std::shared_ptr<ActiveConnectionInterface>& active,
                                    ActiveConnectionState target, std::chrono::nanoseconds timeout,
                                    const base::Clock& clock, const base::Context& ctx) {
  return WaitForState([&] { return active->GetPropertyState(); }, target, timeout, clock, ctx, "connection");
}

base::Status waitForDeviceState(const std::shared_ptr<DeviceInterface>& device, DeviceState target,
                                std::chrono::nanoseconds timeout, const base::Clock& clock,
                                const base::Context& ctx) {
  return WaitForState([&] { return device->GetPropertyState(); }, target, timeout, clock, ctx, "device");
}

bool isModemConnection(ActiveConnectionInterface& active) {
  auto type = active.GetPropertyType();
  return type && (*type == "gsm" || *type == "cdma");
}

bool isHotspotConnection(ActiveConnectionInterface& active) {
  auto type = active.GetPropertyType();
  if (!type || *type != "802-11-wireless") return false;
  auto id = active.GetPropertyID();
  if (!id) return false;
  return ContainsLower(*id, "hotspot") || ContainsLower(*id, "ap-") || ContainsLower(*id, "wifi-hotspot");
}

base::Result<std::shared_ptr<ConnectionInterface>> findExistingConnection(SettingsInterface& settings,
                                                                          std::string_view id,
                                                                          std::string_view connection_type) {
  auto profiles = settings.ListConnections();
  if (!profiles) return base::Fail(base::Wrap(profiles.error(), "failed to list connections"));
  for (const auto& profile : *profiles) {
    auto dict = profile->GetSettings();
    if (!dict) continue;
    auto type = TextSetting(*dict, "connection", "type");
    auto name = TextSetting(*dict, "connection", "id");
    if (!type || !name) continue;
    if (*type == connection_type && *name == id) return profile;
  }
  return std::shared_ptr<ConnectionInterface>();
}

}  // namespace corvane::network
