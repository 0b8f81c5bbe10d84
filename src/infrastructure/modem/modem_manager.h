// The read-only client of ModemManager on the system bus: the modems it manages, each modem's
// properties as one grouped record, its signal quality, and periodic signal sampling.
//
// Thread model: any thread may call anything. Reads are synchronous D-Bus calls on the process's
// shared system-bus connection; nothing is cached. A signal monitor runs on a task of the client's
// task group (shared by every modem object the client made); Stop() on the client ends every
// monitor and waits for them within a bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "infrastructure/logging/logger.h"

namespace corvane::modem {

inline constexpr const char* kModemManagerService = "org.freedesktop.ModemManager1";
inline constexpr const char* kModemManagerPath = "/org/freedesktop/ModemManager1";

// "ModemManager is not running or available", wrapped by IsAvailable's errors.
const base::Error& ErrModemManagerUnavailable();

struct SignalQuality {
  int quality = 0;  // percent
  int rssi = 0;     // dBm estimate
  std::int64_t timestamp = 0;

  bool operator==(const SignalQuality&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SignalQuality& s);

struct SignalQualityEvent {
  std::string modem_path;
  SignalQuality signal;
};
void to_json(nlohmann::ordered_json& j, const SignalQualityEvent& e);

using SignalQualityListener = std::function<void(const SignalQualityEvent&)>;

struct Port {
  std::string PortName;
  std::uint32_t PortType = 0;
  bool operator==(const Port&) const = default;
};

// Grouped modem properties. Lists are null (nullopt) where the record says so.
struct GeneralInfo {
  std::string path, device_id;
};
struct HardwareInfo {
  std::string manufacturer, model, firmware_revision;
  std::optional<std::vector<std::string>> supported, current;
  std::string equipment_id;
};
struct SystemInfo {
  std::string device;
  std::optional<std::vector<std::string>> drivers;  // never filled
  std::string plugin, primary_port;
  std::optional<std::vector<Port>> ports;
};
struct StatusInfo {
  std::string state, power_state, access_tech;
  int signal_quality = 0;
  std::string failed_reason;
};
struct ThreeGPPInfo {
  std::string imei, operator_id, operator_name, registration;
};
struct ModemInfo {
  GeneralInfo general;
  HardwareInfo hardware;
  SystemInfo system;
  StatusInfo status;
  ThreeGPPInfo threegpp;  // JSON key "3gpp"
};
void to_json(nlohmann::ordered_json& j, const ModemInfo& info);

class Modem {
 public:
  virtual ~Modem() = default;
  // Every property read afresh; never fails (unreadable properties stay empty).
  virtual ModemInfo GetModemInfo() = 0;
  virtual std::string GetPath() const = 0;
  // Error: "failed to get signal quality: %w".
  virtual base::Result<SignalQuality> GetSignalQuality() = 0;
  // Samples every `interval_seconds` (at least 1: "monitoring interval must be at least 1
  // second"), the first one interval after the start; each listener call runs on a task of its
  // own. A running monitor of this object is ended first (not waited for).
  virtual base::Status StartSignalQualityMonitoring(int interval_seconds, SignalQualityListener listener) = 0;
  // Always succeeds.
  virtual base::Status StopSignalQualityMonitoring() = 0;
};

class ModemManager {
 public:
  virtual ~ModemManager() = default;
  // New objects on every call. Error: "failed to get modems: %w".
  virtual base::Result<std::vector<std::shared_ptr<Modem>>> GetAvailableModems() = 0;
  // Error wrapping ErrModemManagerUnavailable(): "ModemManager is not running or available: <cause>".
  virtual base::Status IsAvailable() = 0;
};

// The D-Bus client. Stop() (the provider's shutdown) ends every monitor of every modem it made
// and refuses later starts; true when every task ended within `bound`.
class ModemManagerClient : public ModemManager {
 public:
  virtual bool Stop(std::chrono::steady_clock::duration bound) = 0;
};

// Opens the system bus; sends nothing. Error: "failed to create ModemManager client: %w".
base::Result<std::shared_ptr<ModemManagerClient>> NewModemManager(
    const logging::Logger& logger, std::shared_ptr<base::Clock> clock = base::SystemClock());

// Name tables (ModemManager's enumerations as read).
std::vector<std::string> capabilitiesToModes(std::uint32_t mask);
std::string stateToString(std::int32_t state);
std::string failedReasonToString(std::uint32_t reason);
std::string powerStateToString(std::uint32_t state);
// The name of one bit value ("lte" for 16384).
std::string accessTechToString(std::uint32_t bit);
// The lowest set bit among bits 0..14, named; "" when none.
std::string accessTechFromMask(std::uint32_t mask);
std::string registrationStateToString(std::uint32_t state);
// -60 at >= 75, -75 at >= 50, -85 at >= 25, else -95.
int rssiFromQuality(int quality);

}  // namespace corvane::modem
