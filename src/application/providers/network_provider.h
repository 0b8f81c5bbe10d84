// Publishes the NetworkManager facade and the four connectivity managers, and at boot starts the
// connectivity supervisor (the set-up hotspot follows the Wi-Fi and binding state) and the one boot
// cellular attempt. Both tasks are the provider's own: they end with the application scope, and the
// shutting_down hook waits for them within the stop bound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/task.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::network {
class WiFiManager;
class HotspotManager;
class CellularManager;
}  // namespace corvane::network

namespace corvane::providers {

// The setting that holds the set-up hotspot's WPA2 passphrase. No passphrase is built in: while it
// is empty the supervisor brings up no hotspot.
inline constexpr const char* kHotspotPassphraseSetting = "CORVANE_HOTSPOT_PASSPHRASE";
inline constexpr const char* kSetupHotspotSSID = "CorvaneDevice";

// The passphrase setting's value: the configuration's, else the process environment's, else empty.
std::string HotspotPassphrase(const config::Config* config);

struct NetworkProviderOptions {
  std::shared_ptr<base::Clock> clock = base::SystemClock();
  std::chrono::seconds check_interval{10};
  std::chrono::steady_clock::duration stop_bound = std::chrono::seconds(5);
  // Replaces the passphrase setting (read from the environment at Register).
  std::function<std::string()> hotspot_passphrase;
};

class NetworkProvider : public di::ServiceProvider, public std::enable_shared_from_this<NetworkProvider> {
 public:
  NetworkProvider(logging::Logger logger, std::shared_ptr<config::Config> config,
                  NetworkProviderOptions options = {});
  ~NetworkProvider() override;

  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "NetworkProvider"; }

  // One supervisor check.
  void checkAndStartHotspotIfNeeded(di::Container& container, network::WiFiManager& wifi,
                                    network::HotspotManager& hotspot);
  bool isConnectedToWiFi(network::WiFiManager& wifi);
  bool isApplicationBound(di::Container& container);
  void startHotspot(network::HotspotManager& hotspot);
  void stopHotspot(network::HotspotManager& hotspot);
  // The boot cellular attempt.
  void connectToAvailableModem(network::CellularManager& cellular, const base::Context& ctx);

  // Tasks started and not yet ended (for tests).
  std::size_t RunningTasks() const;

 private:
  void manageConnectivity(const base::Context& ctx, di::Container& container,
                          const std::shared_ptr<network::WiFiManager>& wifi,
                          const std::shared_ptr<network::HotspotManager>& hotspot);
  std::string hotspotPassphrase() const;
  // Logs a failed start at error when it differs from the last one, else at debug.
  void startFailed(const std::string& message);

  logging::Logger logger_;
  std::shared_ptr<config::Config> config_;
  NetworkProviderOptions options_;
  mutable std::mutex mu_;
  std::string passphrase_;  // the setting, read at Register
  // The hotspot start's failure last logged at error; a repeat of it is logged at debug only, so a
  // supervisor that retries every check says it once. Cleared by a start or once none is wanted.
  std::string start_failure_;
  std::unique_ptr<base::TaskGroup> tasks_;  // made at Boot, under the application scope
};

}  // namespace corvane::providers
