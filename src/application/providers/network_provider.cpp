#include "application/providers/network_provider.h"

#include "application/providers/registration.h"

#include <cstdlib>

#include "domain/auth/auth_service.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/modem/modem_manager.h"
#include "infrastructure/network/cellular_manager.h"
#include "infrastructure/network/ethernet_manager.h"
#include "infrastructure/network/hotspot_manager.h"
#include "infrastructure/network/network_status.h"
#include "infrastructure/network/wifi_manager.h"

namespace corvane::providers {

NetworkProvider::NetworkProvider(logging::Logger logger, std::shared_ptr<config::Config> config,
                                 NetworkProviderOptions options)
    : logger_(std::move(logger)), config_(std::move(config)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::SystemClock();
}

NetworkProvider::~NetworkProvider() {
  std::unique_ptr<base::TaskGroup> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = std::move(tasks_);
  }
  tasks.reset();  // cancels and joins
}

std::string NetworkProvider::hotspotPassphrase() const {
  if (options_.hotspot_passphrase) return options_.hotspot_passphrase();
  std::lock_guard lock(mu_);
  return passphrase_;
}

std::string HotspotPassphrase(const config::Config* config) {
  if (config != nullptr) {
    if (std::string value = config->GetEnv().Get(kHotspotPassphraseSetting); !value.empty()) return value;
  }
  const char* from_env = std::getenv(kHotspotPassphraseSetting);
  return from_env ? from_env : "";
}

void NetworkProvider::Register(di::Container& container) {
  logger_.Trace("Registering network services");
  {
    // Read once at start; the configuration's .env files are in the process environment by now.
    std::string value = HotspotPassphrase(config_.get());
    std::lock_guard lock(mu_);
    passphrase_ = std::move(value);
  }
  auto facade = network::NewNetworkManager(logger_);
  if (!facade) {
    logger_.Info("NetworkManager not available, skipping registration");
    return;
  }
  auto nm = (*facade)->GetNetworkManager();
  auto settings = (*facade)->GetSettings();
  auto log = logger_;
  auto clock = options_.clock;
  auto shared_facade = *facade;
  ReportRegistration(logger_, di::kNetworkManager.Name(),
                     container.Register(di::kNetworkManager, [log, shared_facade]() {
                       log.Trace("Providing network manager instance");
                       return shared_facade;
                     }));
  ReportRegistration(logger_, di::kWiFiManager.Name(),
                     container.Register(di::kWiFiManager, [nm, settings, log, clock]() {
                       return std::make_shared<network::WiFiManager>(
                           nm, settings, log.WithField("component", "wifi"), clock);
                     }));
  ReportRegistration(logger_, di::kEthernetManager.Name(),
                     container.Register(di::kEthernetManager, [nm, settings, log, clock]() {
                       return std::make_shared<network::EthernetManager>(
                           nm, settings, log.WithField("component", "ethernet"), clock);
                     }));
  // The container outlives every service it holds; the modem client is looked up at each use.
  di::Container* owner = &container;
  ReportRegistration(logger_, di::kCellularManager.Name(),
                     container.Register(di::kCellularManager, [nm, settings, log, clock, owner]() {
                       network::ModemManagerSource modems = [owner]() {
                         return owner->Get(di::kModemManager);
                       };
                       return std::make_shared<network::CellularManager>(
                           nm, settings, log.WithField("component", "cellular"), std::move(modems), clock);
                     }));
  ReportRegistration(logger_, di::kHotspotManager.Name(),
                     container.Register(di::kHotspotManager, [nm, settings, log, clock]() {
                       return std::make_shared<network::HotspotManager>(
                           nm, settings, log.WithField("component", "hotspot"), clock);
                     }));

  // The two tasks end with the application scope; shutdown waits for them within the bound and
  // then lets go of what is left (the tasks hold shared owners of what they touch).
  auto weak = weak_from_this();
  ReportRegistration(logger_, "the shutting_down hook",
                     container.RegisterShutdownHook([weak](di::Container&) -> base::Status {
                       auto self = weak.lock();
                       if (!self) return base::Ok();
                       base::TaskGroup* tasks = nullptr;  // lives as long as the provider, which `self` holds
                       {
                         std::lock_guard lock(self->mu_);
                         tasks = self->tasks_.get();
                       }
                       if (tasks == nullptr) return base::Ok();
                       if (!tasks->Stop(self->options_.stop_bound)) {
                         self->logger_.Warn("Network tasks did not stop in time");
                         tasks->Abandon();
                       }
                       return base::Ok();
                     }));
  logger_.Debug("Network services registered successfully");
}

void NetworkProvider::Boot(const base::Context& ctx, di::Container& container) {
  logger_.Trace("Booting network services");
  if (!container.Has(di::kNetworkManager)) {
    logger_.Info("NetworkManager not available - skipping network boot");
    return;
  }
  auto wifi = container.Get(di::kWiFiManager);
  if (!wifi || !*wifi) {
    logger_.Error("WiFi manager service not found during boot");
    return;
  }
  auto hotspot = container.Get(di::kHotspotManager);
  if (!hotspot || !*hotspot) {
    logger_.Error("Hotspot manager service not found during boot");
    return;
  }
  auto cellular = container.Get(di::kCellularManager);
  if (!cellular || !*cellular) {
    logger_.Error("Cellular manager service not found during boot");
    return;
  }
  logger_.Debug("Network services initialized successfully");

  std::lock_guard lock(mu_);
  if (!tasks_) tasks_ = std::make_unique<base::TaskGroup>("network", ctx);
  auto self = shared_from_this();
  di::Container* owner = &container;
  tasks_->Start("connectivity-supervisor",
                [self, owner, wifi = *wifi, hotspot = *hotspot](const base::Context& task_ctx) {
                  self->manageConnectivity(task_ctx, *owner, wifi, hotspot);
                });
  tasks_->Start("boot-cellular", [self, cellular = *cellular](const base::Context& task_ctx) {
    self->connectToAvailableModem(*cellular, task_ctx);
  });
}

std::size_t NetworkProvider::RunningTasks() const {
  std::lock_guard lock(mu_);
  return tasks_ ? tasks_->Running() : 0;
}

void NetworkProvider::manageConnectivity(const base::Context& ctx, di::Container& container,
                                         const std::shared_ptr<network::WiFiManager>& wifi,
                                         const std::shared_ptr<network::HotspotManager>& hotspot) {
  const base::Clock& clock = *options_.clock;
  const auto interval = std::chrono::duration_cast<base::Clock::Monotonic::duration>(options_.check_interval);
  checkAndStartHotspotIfNeeded(container, *wifi, *hotspot);
  auto next = clock.MonotonicNow() + interval;
  while (clock.WaitUntil(ctx, next)) {
    checkAndStartHotspotIfNeeded(container, *wifi, *hotspot);
    // Ticks missed during a long check are not made up, beyond one that runs at once.
    next += interval;
    if (const auto now = clock.MonotonicNow(); next < now) next = now;
  }
  logger_.Info("Stopping connectivity monitoring");
}

void NetworkProvider::checkAndStartHotspotIfNeeded(di::Container& container, network::WiFiManager& wifi,
                                                   network::HotspotManager& hotspot) {
  const bool on_wifi = isConnectedToWiFi(wifi);
  const bool bound = isApplicationBound(container);
  const bool hotspot_active = hotspot.IsActive();  // one look at the daemon per check
  logger_.WithField("wifi_connected", on_wifi)
      .WithField("application_bound", bound)
      .WithField("hotspot_active", hotspot_active)
      .Debug("Connectivity status check");
  if (!on_wifi && !bound) {
    if (!hotspot_active) {
      bool retry = false;
      {
        std::lock_guard lock(mu_);
        retry = !start_failure_.empty();
      }
      const char* why = "Starting hotspot: not connected to WiFi and application not bound";
      retry ? logger_.Debug(why) : logger_.Info(why);
      startHotspot(hotspot);
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    start_failure_.clear();
  }
  if (hotspot_active) {
    logger_.Info("Stopping hotspot: conditions no longer met");
    stopHotspot(hotspot);
  }
}

bool NetworkProvider::isConnectedToWiFi(network::WiFiManager& wifi) {
  const std::string ssid = wifi.GetCurrentSSID();
  if (ssid.empty()) {
    logger_.Debug("No WiFi connection detected");
    return false;
  }
  logger_.WithField("ssid", ssid).Debug("Connected to WiFi network");
  return true;
}

bool NetworkProvider::isApplicationBound(di::Container& container) {
  if (!container.Has(di::kAuth)) {
    logger_.Debug("Auth service not available - assuming not bound");
    return false;
  }
  auto auth = container.Get(di::kAuth);
  if (!auth) return false;
  if (!*auth) {
    logger_.Debug("Auth service type assertion failed - assuming not bound");
    return false;
  }
  const bool authenticated = (*auth)->IsAuthenticated();
  logger_.WithField("is_authenticated", authenticated).Debug("Application binding status checked");
  return authenticated;
}

void NetworkProvider::startHotspot(network::HotspotManager& hotspot) {
  network::HotspotConfig config{kSetupHotspotSSID, hotspotPassphrase(), ""};
  // Never an open set-up access point: without a passphrase nothing starts (tried again next check).
  if (config.Password.empty()) {
    startFailed(fmt::format("Failed to start hotspot: hotspot passphrase not configured (set {})",
                            kHotspotPassphraseSetting));
    return;
  }
  logger_.Infof("Starting hotspot: {}", kSetupHotspotSSID);
  if (auto st = hotspot.Start(config); !st) {
    startFailed(fmt::format("Failed to start hotspot: {}", st.error().Message()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    start_failure_.clear();
  }
  logger_.Info("Hotspot started successfully");
}

void NetworkProvider::startFailed(const std::string& message) {
  bool repeat = false;
  {
    std::lock_guard lock(mu_);
    repeat = message == start_failure_;
    start_failure_ = message;
  }
  repeat ? logger_.Debug(message) : logger_.Error(message);
}

void NetworkProvider::stopHotspot(network::HotspotManager& hotspot) {
  logger_.Info("Stopping hotspot");
  if (auto st = hotspot.Stop(); !st) {
    logger_.Errorf("Failed to stop hotspot: {}", st.error().Message());
    return;
  }
  logger_.Info("Hotspot stopped successfully");
}

void NetworkProvider::connectToAvailableModem(network::CellularManager& cellular, const base::Context& ctx) {
  logger_.Info("Checking for available cellular modems...");
  auto modems = cellular.GetAvailableModems();
  if (!modems) {
    logger_.Warnf("Failed to get available modems: {}", modems.error().Message());
    return;
  }
  if (modems->empty()) {
    logger_.Info("No cellular modems found");
    return;
  }
  logger_.Infof("Found {} cellular modem(s)", modems->size());
  auto [status, status_err] = cellular.GetStatus();
  if (!status_err) {
    logger_.Warnf("Failed to get modem status: {}", status_err.error().Message());
  } else if (status.Connected) {
    logger_.Infof("Already connected to cellular network: {}", status.ConnectionName);
    return;
  }
  if (ctx.Done()) return;
  logger_.Info("Attempting to connect to cellular network (auto-selecting modem)...");
  network::ModemConfig config{"internet", "", "", "", "", true};
  if (auto st = cellular.Connect(config, ctx); !st) {
    logger_.Errorf("Failed to connect to cellular network: {}", st.error().Message());
    return;
  }
  logger_.Info("Successfully connected to cellular network");
}

}  // namespace corvane::providers
