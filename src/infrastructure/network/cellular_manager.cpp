#include "infrastructure/network/cellular_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infrastructure/network/bus.h"
#include "infrastructure/network/settings_dict.h"
#include "infrastructure/network/wifi_manager.h"

namespace corvane::network {
namespace {

constexpr const char* kGsmType = "gsm";
constexpr auto kModemReadyTimeout = std::chrono::seconds(30);
constexpr auto kActivationTimeout = std::chrono::seconds(60);

base::Error ConnectError(const base::Error& cause) {
  return base::Error::WithCause(fmt::format("{}: {}", ErrCellularConnectFailed().Message(), cause.Message()),
                                ErrCellularConnectFailed());
}

}  // namespace

const base::Error& ErrCellularConnectFailed() {
  static const base::Error kErr = base::Error::Sentinel("failed to connect to cellular network");
  return kErr;
}

const base::Error& ErrModemDeviceNotFound() {
  static const base::Error kErr = base::Error::Sentinel("modem device not found");
  return kErr;
}

SettingsDict buildModemSettings(const ModemConfig& c) {
  SettingsDict d;
  d["connection"]["id"] = sdbus::Variant("Cellular-" + c.APN);
  d["connection"]["type"] = sdbus::Variant(std::string(kGsmType));
  d["connection"]["autoconnect"] = sdbus::Variant(c.AutoConnect);
  d["gsm"]["apn"] = sdbus::Variant(c.APN);
  if (!c.Username.empty()) d["gsm"]["username"] = sdbus::Variant(c.Username);
  if (!c.Password.empty()) d["gsm"]["password"] = sdbus::Variant(c.Password);
  if (!c.PIN.empty()) d["gsm"]["pin"] = sdbus::Variant(c.PIN);
  d["ipv4"]["method"] = sdbus::Variant(std::string("auto"));
  d["ipv6"]["method"] = sdbus::Variant(std::string("auto"));
  return d;
}

ModemInfo convertModemInfo(const modem::ModemInfo& info) {
  ModemInfo m;
  m.Path = info.general.path;
  m.Interface = info.system.primary_port;
  if (info.system.drivers) m.Driver = fmt::format("{}", fmt::join(*info.system.drivers, ", "));
  m.State = info.status.state;
  m.SignalStrength = info.status.signal_quality;
  m.Manufacturer = info.hardware.manufacturer;
  m.Model = info.hardware.model;
  m.IMEI = info.threegpp.imei;
  m.Operator = info.threegpp.operator_name;
  m.Technology = info.status.access_tech;
  m.FailedReason = info.status.failed_reason;
  return m;
}

std::string getModemTechnology(DeviceInterface& device) {
  auto name = device.GetPropertyInterface();
  return name && name->find("wwan") != std::string::npos ? "Cellular" : "Unknown";
}

CellularManager::CellularManager(std::shared_ptr<NetworkManagerInterface> nm,
                                 std::shared_ptr<SettingsInterface> settings, const logging::Logger& logger,
                                 ModemManagerSource modems, std::shared_ptr<base::Clock> clock)
    : nm_(std::move(nm)),
      settings_(std::move(settings)),
      logger_(logger),
      modems_(std::move(modems)),
      clock_(std::move(clock)) {}

std::vector<ModemInfo> CellularManager::getRealModemData() {
  if (!modems_) return {};
  auto client = modems_();
  if (!client || !*client) return {};
  if (!(*client)->IsAvailable()) return {};
  auto modems = (*client)->GetAvailableModems();
  if (!modems) return {};
  std::vector<ModemInfo> out;
  for (const auto& modem : *modems) out.push_back(convertModemInfo(modem->GetModemInfo()));
  return out;
}

base::Result<std::vector<ModemInfo>> CellularManager::getNetworkManagerModems() {
  auto devices = nm_->GetPropertyDevices();
  if (!devices) return base::Fail(base::Wrap(devices.error(), "failed to get devices"));
  std::vector<ModemInfo> out;
  for (const auto& device : *devices) {
    auto type = device->GetPropertyDeviceType();
    if (!type || *type != DeviceType::Modem) continue;
    ModemInfo m;
    m.Path = device->GetPath();
    if (auto v = device->GetPropertyInterface()) m.Interface = *v;
    if (auto v = device->GetPropertyDriver()) m.Driver = *v;
    if (auto v = device->GetPropertyState()) m.State = std::string(String(*v));
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<ModemInfo>> CellularManager::GetAvailableModems() {
  if (auto real = getRealModemData(); !real.empty()) return real;
  return getNetworkManagerModems();
}

base::Result<std::shared_ptr<DeviceInterface>> CellularManager::findModemDevice(const std::string& path) {
  auto devices = nm_->GetPropertyDevices();
  if (!devices) return base::Fail(devices.error());
  for (const auto& device : *devices) {
    auto type = device->GetPropertyDeviceType();
    if (!type || *type != DeviceType::Modem) continue;
    if (path.empty() || device->GetPath() == path) return device;
    // The modem list gives ModemManager paths; the daemon names them in the device's Udi.
    if (auto udi = device->GetPropertyUdi(); udi && *udi == path) return device;
  }
  return base::Fail(ErrModemDeviceNotFound());
}

base::Status CellularManager::ensureModemReady(const std::shared_ptr<DeviceInterface>& device,
                                               const base::Context& ctx) {
  auto state = device->GetPropertyState();
  if (!state) return base::Fail(state.error());
  switch (*state) {
    case DeviceState::Unmanaged:
      return base::Fail("modem is unmanaged");
    case DeviceState::Unavailable:
      return base::Fail("modem is unavailable");
    case DeviceState::Disconnected:
    case DeviceState::Activated:
      return base::Ok();
    default:
      break;
  }
  return waitForDeviceState(device, DeviceState::Disconnected, kModemReadyTimeout, *clock_, ctx);
}

base::Status CellularManager::Connect(const ModemConfig& config, const base::Context& ctx) {
  auto device = findModemDevice(config.ModemPath);
  if (!device) return base::Fail(base::Wrap(device.error(), "failed to find modemDevice"));
  if (auto st = ensureModemReady(*device, ctx); !st) {
    return base::Fail(base::Wrap(st.error(), "modemDevice not ready"));
  }
  const std::string id = "Cellular-" + config.APN;
  auto existing = findExistingConnection(*settings_, id, kGsmType);
  base::Result<std::shared_ptr<ActiveConnectionInterface>> active = base::Fail("no activation attempted");
  try {
    SettingsDict settings = buildModemSettings(config);
    if (existing && *existing) {
      const auto& profile = *existing;
      carryProfileUUID(*profile, settings);
      if (auto st = profile->Update(settings)) {
        active = nm_->ActivateConnection(profile, *device, nullptr);
        if (!active) {
          logger_.WithError(active.error()).Warn("Failed to activate existing connection");
          return base::Fail(ConnectError(active.error()));
        }
      } else {
        logger_.Warnf("Failed to update existing cellular connection, creating new: {}",
                      st.error().Message());
        settings["connection"].erase("uuid");
        active = nm_->AddAndActivateConnection(settings, *device);
        if (!active) {
          logger_.WithError(active.error()).Warn("Failed to add and activate new connection");
          return base::Fail(ConnectError(active.error()));
        }
      }
    } else {
      active = nm_->AddAndActivateConnection(settings, *device);
      if (!active) return base::Fail(ConnectError(active.error()));
    }
  } catch (...) {  // a text that D-Bus cannot carry (not UTF-8)
    return base::Fail(ConnectError(ErrorFromException(std::current_exception())));
  }
  if (auto st =
          waitForConnectionState(*active, ActiveConnectionState::Activated, kActivationTimeout, *clock_, ctx);
      !st) {
    return base::Fail(base::Wrap(st.error(), "cellular connection failed to activate"));
  }
  logger_.Infof("Successfully connected to cellular network via {}", config.APN);
  return base::Ok();
}

base::Status CellularManager::Disconnect() {
  auto actives = nm_->GetPropertyActiveConnections();
  if (!actives) return base::Fail(actives.error());
  for (const auto& active : *actives) {
    if (!isModemConnection(*active)) continue;
    if (auto st = nm_->DeactivateConnection(active); !st) {
      logger_.Warnf("Failed to deactivate cellular connection: {}", st.error().Message());
      continue;
    }
    if (auto id = active->GetPropertyID(); id && !id->empty())
      logger_.Infof("Disconnected from cellular: {}", *id);
  }
  return base::Ok();
}

void CellularManager::populateModemConnectionDetails(ActiveConnectionInterface& active, ModemStatus& status) {
  if (auto ip4 = active.GetPropertyIP4Config(); ip4 && *ip4) {
    if (auto addresses = (*ip4)->GetPropertyAddresses(); addresses && !addresses->empty()) {
      status.IPAddress = addresses->front().Address;
    }
  }
  if (!status.ConnectionName.empty()) {
    if (auto profiles = settings_->ListConnections()) {
      for (const auto& profile : *profiles) {
        auto stored = profile->GetSettings();
        if (!stored) continue;
        if (TextSetting(*stored, "connection", "id") != status.ConnectionName) continue;
        if (auto apn = TextSetting(*stored, "gsm", "apn")) status.APN = *apn;
        break;
      }
    }
  }
  if (auto devices = active.GetPropertyDevices(); devices && !devices->empty()) {
    auto& device = *devices->front();
    if (auto name = device.GetPropertyInterface()) status.Interface = *name;
    status.ModemPath = device.GetPath();
    status.Technology = getModemTechnology(device);
  }
  if (auto real = getRealModemData(); !real.empty()) {
    if (!real.front().Technology.empty()) status.Technology = real.front().Technology;
    if (real.front().SignalStrength > 0) status.SignalStrength = real.front().SignalStrength;
  }
}

std::pair<ModemStatus, base::Status> CellularManager::GetStatus() {
  ModemStatus status;
  auto actives = nm_->GetPropertyActiveConnections();
  if (!actives) return {status, base::Fail(actives.error())};
  for (const auto& active : *actives) {
    if (!isModemConnection(*active)) continue;
    status.Connected = true;
    if (auto id = active->GetPropertyID()) status.ConnectionName = *id;
    populateModemConnectionDetails(*active, status);
    return {status, base::Ok()};
  }
  if (auto real = getRealModemData(); !real.empty()) {
    const auto& first = real.front();
    status.ModemPath = first.Path;
    status.SignalStrength = first.SignalStrength;
    status.Technology = first.Technology;
    if (!first.Operator.empty()) status.ConnectionName = "Cellular-" + first.Operator;
    if (!first.Interface.empty()) status.Interface = first.Interface;
  } else if (auto nm_modems = getNetworkManagerModems(); nm_modems && !nm_modems->empty()) {
    status.ModemPath = nm_modems->front().Path;
    status.Interface = nm_modems->front().Interface;
  }
  return {status, base::Ok()};
}

NetworkStatus CellularManager::GetConnectionStatus(
    const std::vector<std::shared_ptr<ActiveConnectionInterface>>& actives) {
  NetworkStatus status;
  for (const auto& active : actives) {
    if (!isModemConnection(*active)) continue;
    status.Connected = true;
    status.ConnectionType = "Cellular";
    if (auto id = active->GetPropertyID()) status.ConnectionName = *id;
    populateConnectionDetails(*active, status);
    return status;
  }
  return status;
}

void to_json(nlohmann::ordered_json& j, const ModemStatus& s) {
  j = nlohmann::ordered_json::object();
  j["connected"] = s.Connected;
  if (!s.ConnectionName.empty()) j["connection_name"] = s.ConnectionName;
  if (!s.APN.empty()) j["apn"] = s.APN;
  if (!s.Interface.empty()) j["interface"] = s.Interface;
  if (!s.IPAddress.empty()) j["ip_address"] = s.IPAddress;
  if (s.SignalStrength != 0) j["signal_strength"] = s.SignalStrength;
  if (!s.ModemPath.empty()) j["modem_path"] = s.ModemPath;
  if (!s.Technology.empty()) j["technology"] = s.Technology;
}

void to_json(nlohmann::ordered_json& j, const ModemInfo& m) {
  j = nlohmann::ordered_json::object();
  j["path"] = m.Path;
  j["interface"] = m.Interface;
  if (!m.Driver.empty()) j["driver"] = m.Driver;
  j["state"] = m.State;
  if (m.SignalStrength != 0) j["signal_strength"] = m.SignalStrength;
  const std::pair<const char*, const std::string*> rest[] = {{"manufacturer", &m.Manufacturer},
                                                             {"model", &m.Model},
                                                             {"imei", &m.IMEI},
                                                             {"operator", &m.Operator},
                                                             {"technology", &m.Technology},
                                                             {"failed_reason", &m.FailedReason},
                                                             {"network_mode", &m.NetworkMode},
                                                             {"registration_status", &m.RegistrationStatus},
                                                             {"iccid", &m.ICCID}};
  for (const auto& [key, value] : rest) {
    if (!value->empty()) j[key] = *value;
  }
}

}  // namespace corvane::network
