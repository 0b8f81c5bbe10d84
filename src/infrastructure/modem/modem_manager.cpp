#include "infrastructure/modem/modem_manager.h"

#include <fmt/format.h>

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <mutex>

#include "base/task.h"
#include "infrastructure/network/bus.h"
#include "infrastructure/network/bus_property.h"

namespace corvane::modem {
namespace {

constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kModemIface = "org.freedesktop.ModemManager1.Modem";
constexpr const char* k3gppIface = "org.freedesktop.ModemManager1.Modem.Modem3gpp";
constexpr const char* kSimIface = "org.freedesktop.ModemManager1.Sim";

using ManagedObjects =
    std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;

base::Status OnObject(const std::string& path, const std::function<void(sdbus::IProxy&)>& call) {
  return network::CallOnObject(kModemManagerService, path, call);
}

template <typename T>
base::Result<T> GetProperty(const std::string& path, const char* iface, const char* name) {
  return network::GetBusProperty<T>(kModemManagerService, path, iface, name);
}

base::Result<ManagedObjects> ListObjects() {
  ManagedObjects objects;
  auto st = OnObject(kModemManagerPath, [&](sdbus::IProxy& proxy) {
    proxy.callMethod("GetManagedObjects").onInterface(kObjectManagerIface).storeResultsTo(objects);
  });
  if (!st) return base::Fail(st.error());
  return objects;
}

std::string Text(const std::string& path, const char* iface, const char* name) {
  auto v = GetProperty<std::string>(path, iface, name);
  return v ? *v : std::string();
}

std::int64_t UnixSeconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// What a monitor task and the modem object share.
struct MonitorState {
  std::chrono::seconds interval{0};
  SignalQualityListener listener;
  base::Context::CancelFunc cancel;
  bool running = false;
};

struct ModemState {
  std::mutex mu;
  std::shared_ptr<MonitorState> monitor;
};

// What the client shares with every modem object it made.
struct ClientShared {
  logging::Logger logger;
  std::shared_ptr<base::Clock> clock;
  base::TaskGroup tasks{"modem-signal"};
};

class ModemImpl final : public Modem, public std::enable_shared_from_this<ModemImpl> {
 public:
  ModemImpl(std::shared_ptr<ClientShared> shared, std::string path)
      : shared_(std::move(shared)),
        path_(std::move(path)),
        logger_(shared_->logger.WithField("component", "Modem").WithField("path", path_)),
        state_(std::make_shared<ModemState>()) {}

  ~ModemImpl() override {
    std::lock_guard lock(state_->mu);
    if (state_->monitor && state_->monitor->running) state_->monitor->cancel();
  }

  ModemInfo GetModemInfo() override;
  std::string GetPath() const override { return path_; }
  base::Result<SignalQuality> GetSignalQuality() override {
    return ReadSignalQuality(path_, logger_, *shared_->clock);
  }
  base::Status StartSignalQualityMonitoring(int interval_seconds, SignalQualityListener listener) override;
  base::Status StopSignalQualityMonitoring() override;

  static base::Result<SignalQuality> ReadSignalQuality(const std::string& path, const logging::Logger& logger,
                                                       const base::Clock& clock) {
    auto v = GetProperty<sdbus::Struct<std::uint32_t, bool>>(path, kModemIface, "SignalQuality");
    if (!v) return base::Fail(base::Wrap(v.error(), "failed to get signal quality"));
    const int percent = static_cast<int>(std::get<0>(*v));
    if (!std::get<1>(*v)) logger.Warn("Signal quality data may be stale");
    return SignalQuality{percent, rssiFromQuality(percent), UnixSeconds(clock)};
  }

 private:
  std::shared_ptr<ClientShared> shared_;
  std::string path_;
  logging::Logger logger_;
  std::shared_ptr<ModemState> state_;
};

ModemInfo ModemImpl::GetModemInfo() {
  ModemInfo info;
  const std::string& p = path_;
  info.general.path = p;
  info.general.device_id = Text(p, kModemIface, "DeviceIdentifier");
  info.hardware.manufacturer = Text(p, kModemIface, "Manufacturer");
  info.hardware.model = Text(p, kModemIface, "Model");
  info.hardware.firmware_revision = Text(p, kModemIface, "Revision");
  info.hardware.equipment_id = Text(p, kModemIface, "EquipmentIdentifier");
  if (auto v = GetProperty<std::vector<std::uint32_t>>(p, kModemIface, "SupportedCapabilities");
      v && !v->empty()) {
    info.hardware.supported = capabilitiesToModes(v->front());
  }
  if (auto v = GetProperty<std::uint32_t>(p, kModemIface, "CurrentCapabilities")) {
    info.hardware.current = capabilitiesToModes(*v);
  }
  info.system.device = Text(p, kModemIface, "Device");
  info.system.plugin = Text(p, kModemIface, "Plugin");
  info.system.primary_port = Text(p, kModemIface, "PrimaryPort");
  if (auto v = GetProperty<std::vector<sdbus::Struct<std::string, std::uint32_t>>>(p, kModemIface, "Ports")) {
    if (!v->empty()) {
      std::vector<Port> ports;
      for (const auto& s : *v) ports.push_back(Port{std::get<0>(s), std::get<1>(s)});
      info.system.ports = std::move(ports);
    }
  } else {
    info.system.ports = std::vector<Port>{};
  }
  if (auto v = GetProperty<std::int32_t>(p, kModemIface, "State")) {
    info.status.state = stateToString(*v);
    if (*v == -1) {
      if (auto r = GetProperty<std::uint32_t>(p, kModemIface, "StateFailedReason")) {
        info.status.failed_reason = failedReasonToString(*r);
      }
    }
  }
  if (auto v = GetProperty<std::uint32_t>(p, kModemIface, "PowerState")) {
    info.status.power_state = powerStateToString(*v);
  }
  if (auto v = GetProperty<std::uint32_t>(p, kModemIface, "AccessTechnologies")) {
    info.status.access_tech = accessTechFromMask(*v);
  }
  if (auto v = GetProperty<sdbus::Struct<std::uint32_t, bool>>(p, kModemIface, "SignalQuality")) {
    info.status.signal_quality = std::get<1>(*v) ? static_cast<int>(std::get<0>(*v)) : 0;
  }
  info.threegpp.imei = info.hardware.equipment_id;
  info.threegpp.operator_id = Text(p, k3gppIface, "OperatorCode");
  info.threegpp.operator_name = Text(p, k3gppIface, "OperatorName");
  if (info.threegpp.operator_name.empty()) {
    if (auto sim = GetProperty<sdbus::ObjectPath>(p, kModemIface, "Sim");
        sim && *sim != "/" && !sim->empty()) {
      info.threegpp.operator_name = Text(*sim, kSimIface, "OperatorName");
    }
  }
  if (auto v = GetProperty<std::uint32_t>(p, k3gppIface, "RegistrationState")) {
    info.threegpp.registration = registrationStateToString(*v);
  }
  return info;
}

base::Status ModemImpl::StartSignalQualityMonitoring(int interval_seconds, SignalQualityListener listener) {
  if (interval_seconds < 1) return base::Fail("monitoring interval must be at least 1 second");
  if (!listener) return base::Fail("signal quality listener must not be empty");
  auto monitor = std::make_shared<MonitorState>();
  monitor->interval = std::chrono::seconds(interval_seconds);
  monitor->listener = std::move(listener);
  auto [ctx, cancel] = base::Context::WithCancel(shared_->tasks.Scope());
  monitor->cancel = cancel;
  monitor->running = true;
  {
    std::lock_guard lock(state_->mu);
    if (state_->monitor && state_->monitor->running) state_->monitor->cancel();
    state_->monitor = monitor;
  }
  // The task holds shared owners only: it may outlive this object.
  auto shared = shared_;
  auto state = state_;
  auto logger = logger_;
  auto path = path_;
  const bool started = shared->tasks.Start(
      "modem-signal-monitor", [shared, state, monitor, ctx, logger, path](const base::Context&) {
        const base::Clock& clock = *shared->clock;
        auto next = clock.MonotonicNow() + monitor->interval;
        while (clock.WaitUntil(ctx, next)) {
          next += monitor->interval;
          auto signal = ReadSignalQuality(path, logger, clock);
          if (!signal) {
            logger.Warnf("Failed to get signal quality: {}", signal.error().Message());
            continue;
          }
          SignalQualityEvent event{path, *signal};
          auto listener = monitor->listener;
          shared->tasks.Start("modem-signal-listener",
                              [listener, event](const base::Context&) { listener(event); });
        }
        {
          std::lock_guard lock(state->mu);
          monitor->running = false;
        }
        logger.Info("Signal quality monitoring stopped");
      });
  if (!started) {
    std::lock_guard lock(state_->mu);
    monitor->running = false;
    return base::Fail("signal quality monitoring is shut down");
  }
  logger_.Infof("Started signal quality monitoring (interval: {}s)", interval_seconds);
  return base::Ok();
}

base::Status ModemImpl::StopSignalQualityMonitoring() {
  bool stopped = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->monitor && state_->monitor->running) {
      state_->monitor->cancel();
      state_->monitor.reset();
      stopped = true;
    }
  }
  if (stopped) logger_.Info("Stopped signal quality monitoring");
  return base::Ok();
}

class ModemManagerImpl final : public ModemManagerClient {
 public:
  explicit ModemManagerImpl(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {}
  ~ModemManagerImpl() override { shared_->tasks.Cancel(); }

  base::Result<std::vector<std::shared_ptr<Modem>>> GetAvailableModems() override {
    auto objects = ListObjects();
    if (!objects) return base::Fail(base::Wrap(objects.error(), "failed to get modems"));
    std::vector<std::shared_ptr<Modem>> out;
    for (const auto& [path, interfaces] : *objects) {
      if (!interfaces.contains(kModemIface)) continue;
      out.push_back(std::make_shared<ModemImpl>(shared_, path));
    }
    return out;
  }

  base::Status IsAvailable() override {
    auto objects = ListObjects();
    if (objects) return base::Ok();
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: {}", ErrModemManagerUnavailable().Message(), objects.error().Message()),
        ErrModemManagerUnavailable()));
  }

  bool Stop(std::chrono::steady_clock::duration bound) override { return shared_->tasks.Stop(bound); }

 private:
  std::shared_ptr<ClientShared> shared_;
};

}  // namespace

const base::Error& ErrModemManagerUnavailable() {
  static const base::Error kErr = base::Error::Sentinel("ModemManager is not running or available");
  return kErr;
}

base::Result<std::shared_ptr<ModemManagerClient>> NewModemManager(const logging::Logger& logger,
                                                                  std::shared_ptr<base::Clock> clock) {
  auto bus = network::SystemBus();
  if (!bus) return base::Fail(base::Wrap(bus.error(), "failed to create ModemManager client"));
  auto shared = std::make_shared<ClientShared>();
  shared->logger = logger.WithField("component", "ModemManager");
  shared->clock = clock ? std::move(clock) : base::SystemClock();
  return std::shared_ptr<ModemManagerClient>(std::make_shared<ModemManagerImpl>(std::move(shared)));
}

std::vector<std::string> capabilitiesToModes(std::uint32_t mask) {
  std::vector<std::string> out;
  for (std::uint32_t bit = 1; bit <= 32; bit <<= 1) {
    if ((mask & bit) == 0) continue;
    switch (bit) {
      case 2:
        out.emplace_back("cdma-evdo");
        break;
      case 4:
        out.emplace_back("gsm-umts");
        break;
      case 8:
        out.emplace_back("lte");
        break;
      case 16:
        out.emplace_back("lte-advanced");
        break;
      default:
        out.emplace_back("unknown");
        break;
    }
  }
  if (out.empty()) out.emplace_back("none");
  return out;
}

std::string stateToString(std::int32_t state) {
  switch (state) {
    case -1:
      return "failed";
    case 1:
      return "initializing";
    case 2:
      return "locked";
    case 3:
      return "disabled";
    case 5:
      return "enabling";
    case 6:
      return "enabled";
    case 7:
      return "searching";
    case 8:
      return "registered";
    case 9:
      return "disconnecting";
    case 10:
      return "connecting";
    case 11:
      return "connected";
    default:
      return "unknown";
  }
}

std::string failedReasonToString(std::uint32_t reason) {
  switch (reason) {
    case 2:
      return "sim-missing";
    case 3:
      return "sim-error";
    default:
      return "unknown";
  }
}

std::string powerStateToString(std::uint32_t state) {
  switch (state) {
    case 1:
      return "off";
    case 2:
      return "low";
    case 3:
      return "on";
    default:
      return "unknown";
  }
}

std::string accessTechToString(std::uint32_t bit) {
  switch (bit) {
    case 2:
      return "gsm";
    case 8:
      return "gprs";
    case 16:
      return "edge";
    case 32:
      return "umts";
    case 64:
      return "hsdpa";
    case 128:
      return "hsupa";
    case 256:
      return "hspa";
    case 512:
      return "hspa+";
    case 1024:
      return "1xrtt";
    case 2048:
      return "evdo0";
    case 4096:
      return "evdoa";
    case 8192:
      return "evdob";
    case 16384:
      return "lte";
    default:
      return "unknown";
  }
}

std::string accessTechFromMask(std::uint32_t mask) {
  for (std::uint32_t i = 0; i <= 14; ++i) {
    if (mask & (1u << i)) return accessTechToString(1u << i);
  }
  return "";
}

std::string registrationStateToString(std::uint32_t state) {
  switch (state) {
    case 0:
      return "idle";
    case 1:
      return "home";
    case 2:
      return "searching";
    case 3:
      return "denied";
    case 5:
      return "roaming";
    default:
      return "unknown";
  }
}

int rssiFromQuality(int quality) {
  if (quality >= 75) return -60;
  if (quality >= 50) return -75;
  if (quality >= 25) return -85;
  return -95;
}

namespace {
template <typename T>
nlohmann::ordered_json NullableList(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& v : *list) j.push_back(v);
  return j;
}
void to_json(nlohmann::ordered_json& j, const Port& p) {
  j = {{"PortName", p.PortName}, {"PortType", p.PortType}};
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const SignalQuality& s) {
  j = {{"quality", s.quality}, {"rssi", s.rssi}, {"timestamp", s.timestamp}};
}

void to_json(nlohmann::ordered_json& j, const SignalQualityEvent& e) {
  j = {{"modem_path", e.modem_path}, {"signal", e.signal}};
}

void to_json(nlohmann::ordered_json& j, const ModemInfo& m) {
  nlohmann::ordered_json ports = nullptr;
  if (m.system.ports) {
    ports = nlohmann::ordered_json::array();
    for (const auto& p : *m.system.ports) {
      nlohmann::ordered_json pj;
      to_json(pj, p);
      ports.push_back(pj);
    }
  }
  j = nlohmann::ordered_json::object();
  j["general"] = {{"path", m.general.path}, {"device_id", m.general.device_id}};
  j["hardware"] = {
      {"manufacturer", m.hardware.manufacturer},           {"model", m.hardware.model},
      {"firmware_revision", m.hardware.firmware_revision}, {"supported", NullableList(m.hardware.supported)},
      {"current", NullableList(m.hardware.current)},       {"equipment_id", m.hardware.equipment_id}};
  j["system"] = {{"device", m.system.device},
                 {"drivers", NullableList(m.system.drivers)},
                 {"plugin", m.system.plugin},
                 {"primary_port", m.system.primary_port},
                 {"ports", ports}};
  j["status"] = {{"state", m.status.state},
                 {"power_state", m.status.power_state},
                 {"access_tech", m.status.access_tech},
                 {"signal_quality", m.status.signal_quality},
                 {"failed_reason", m.status.failed_reason}};
  j["3gpp"] = {{"imei", m.threegpp.imei},
               {"operator_id", m.threegpp.operator_id},
               {"operator_name", m.threegpp.operator_name},
               {"registration", m.threegpp.registration}};
}

}  // namespace corvane::modem
