// The cellular data connection: one NetworkManager "gsm" profile per APN ("Cellular-<apn>"),
// activated on a modem device, and the modems and link state, preferring ModemManager's data.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/modem/modem_manager.h"
#include "infrastructure/network/adapter.h"
#include "infrastructure/network/network_status.h"

namespace corvane::network {

// A connection request. Holds secrets: never log it whole.
struct ModemConfig {
  std::string APN;
  std::string Username;   // written only when not empty
  std::string Password;   // likewise
  std::string PIN;        // likewise
  std::string ModemPath;  // NetworkManager device path or ModemManager modem path; empty: the first modem
  bool AutoConnect = false;
};

// All but "connected" are left out when empty or 0.
struct ModemStatus {
  bool Connected = false;
  std::string ConnectionName;
  std::string APN;
  std::string Interface;
  std::string IPAddress;
  int SignalStrength = 0;
  std::string ModemPath;
  std::string Technology;

  bool operator==(const ModemStatus&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ModemStatus& s);

// A flat summary of one modem. "path", "interface" and "state" always; the rest when not empty or 0.
struct ModemInfo {
  std::string Path;
  std::string Interface;
  std::string Driver;
  std::string State;
  int SignalStrength = 0;
  std::string Manufacturer;
  std::string Model;
  std::string IMEI;
  std::string Operator;
  std::string Technology;
  std::string FailedReason;
  std::string NetworkMode;         // never filled
  std::string RegistrationStatus;  // never filled
  std::string ICCID;               // never filled

  bool operator==(const ModemInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ModemInfo& m);

// The ModemManager client as the container gives it at each use; an error means "not available".
using ModemManagerSource = std::function<base::Result<std::shared_ptr<modem::ModemManager>>()>;

// "failed to connect to cellular network", wrapped by activation failures.
const base::Error& ErrCellularConnectFailed();
// "modem device not found".
const base::Error& ErrModemDeviceNotFound();

// No lock and no state. Connect blocks up to 30 s for the modem and 60 s for the activation
// (paced by `clock`).
class CellularManager {
 public:
  CellularManager(std::shared_ptr<NetworkManagerInterface> nm, std::shared_ptr<SettingsInterface> settings,
                  const logging::Logger& logger, ModemManagerSource modems,
                  std::shared_ptr<base::Clock> clock = base::SystemClock());

  // ModemManager's modems when it lists any, else NetworkManager's modem devices.
  base::Result<std::vector<ModemInfo>> GetAvailableModems();
  // Ending `ctx` ends the waits with its error.
  base::Status Connect(const ModemConfig& config, const base::Context& ctx = base::Context::Background());
  // Deactivates every cellular connection; failures are logged, not returned.
  base::Status Disconnect();
  // The status, and the daemon's error when the active connections cannot be read.
  std::pair<ModemStatus, base::Status> GetStatus();
  NetworkStatus GetConnectionStatus(const std::vector<std::shared_ptr<ActiveConnectionInterface>>& actives);

  // Empty when ModemManager cannot be asked.
  std::vector<ModemInfo> getRealModemData();
  base::Result<std::vector<ModemInfo>> getNetworkManagerModems();
  // A modem device whose path, or whose Udi (its ModemManager path), equals `path`; the first one
  // when `path` is empty.
  base::Result<std::shared_ptr<DeviceInterface>> findModemDevice(const std::string& path);
  base::Status ensureModemReady(const std::shared_ptr<DeviceInterface>& device,
                                const base::Context& ctx = base::Context::Background());
  void populateModemConnectionDetails(ActiveConnectionInterface& active, ModemStatus& status);

 private:
  std::shared_ptr<NetworkManagerInterface> nm_;
  std::shared_ptr<SettingsInterface> settings_;
  logging::Logger logger_;
  ModemManagerSource modems_;
  std::shared_ptr<base::Clock> clock_;
};

SettingsDict buildModemSettings(const ModemConfig& config);
ModemInfo convertModemInfo(const modem::ModemInfo& info);
// "Cellular" when the interface name contains "wwan", else "Unknown".
std::string getModemTechnology(DeviceInterface& device);

}  // namespace corvane::network
