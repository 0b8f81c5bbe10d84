// The hot-plug monitor: rescans the serial devices every few seconds; for a device that appeared
// it probes for MAVLink, finds or creates a stored configuration and opens a link through the
// registry; for one that disappeared it closes the link it opened itself. Devices present at its
// first scan are only recorded.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/timer.h"
#include "domain/database/corvane/querier.h"
#include "domain/mavlink/auto_connect.h"
#include "domain/mavlink/connection_manager.h"
#include "domain/mavlink/discovery.h"
#include "infrastructure/logging/logger.h"

namespace corvane::mavlink {

struct HotplugOptions {
  std::chrono::milliseconds interval{3000};
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

// Thread-safe. Started once in its life: Stop ends the loop for good. The scans run as timers of
// the clock's timer service (no thread waits between them); a device task runs only while a
// device that came or went is handled.
class HotplugMonitor : public std::enable_shared_from_this<HotplugMonitor> {
 public:
  HotplugMonitor(logging::Logger logger, std::shared_ptr<MavlinkDiscovery> discovery,
                 std::shared_ptr<AutoConnectService> auto_connect, std::shared_ptr<ConnectionManager> manager,
                 HotplugOptions options = {});
  ~HotplugMonitor();

  // Starts the scans under `ctx` (the application scope) and returns at once; a device
  // that appears is stored and opened through `querier` (when null, each one is logged "Failed to
  // get querier" and left alone). "hotplug monitor already running" when running.
  base::Status Start(const base::Context& ctx, std::shared_ptr<corvanedb::Querier> querier);
  // Ends the loop; device tasks still running go on. Nothing when not running.
  void Stop();
  // Ends the loop and every device task and waits for them up to `bound`; what is still running
  // then finishes by itself and opens nothing more, and forgets the querier. True when everything
  // ended in time.
  bool Shutdown(std::chrono::steady_clock::duration bound);

  void scanDevices(const base::Context& ctx, bool initial);
  void handleDeviceAdded(const base::Context& ctx, const DiscoveredPort& port);
  void handleDeviceRemoved(const base::Context& ctx, const std::string& device);
  // A stored serial row whose device is exactly the port's path, else a new "Hotplug" row.
  base::Result<corvanedb::MavlinkConfig> findOrCreateConfig(const base::Context& ctx,
                                                            corvanedb::Querier& querier,
                                                            const DiscoveredPort& port);

  // The links this monitor opened, by device path.
  std::map<std::string, ConnectionID> ConnectedDevices() const;
  bool Running() const;
  // Device tasks not yet ended, and the loop (one) until it ends.
  std::size_t RunningTasks() const;

 private:
  // On the timer service: one scan (the first only records), then the next one armed.
  void onTick();
  // The loop's scope ended (Stop or the application scope): no more scans.
  void onLoopEnded();

  logging::Logger logger_;
  std::shared_ptr<MavlinkDiscovery> discovery_;
  std::shared_ptr<AutoConnectService> auto_connect_;  // kept, not called
  std::shared_ptr<ConnectionManager> connection_manager_;
  HotplugOptions options_;
  mutable std::shared_mutex mu_;  // over everything below
  // Recorded by Start, dropped by Shutdown; none: a device task opens nothing.
  std::optional<std::shared_ptr<corvanedb::Querier>> querier_;
  std::set<std::string> known_devices_;
  std::map<std::string, ConnectionID> connected_devices_;
  bool running_ = false;
  bool stopped_ = false;
  base::Context::CancelFunc stop_;     // ends the loop
  std::optional<base::Context> loop_;  // the loop's scope while it runs
  std::uint64_t on_loop_done_ = 0;
  std::shared_ptr<base::TimerService> timers_;
  base::TimerService::ID timer_ = 0;  // the next scan, or the one in progress
  base::TimerService::TimePoint next_{};
  bool scanned_ = false;  // the first scan has run
  std::unique_ptr<base::TaskGroup> tasks_;
};

std::shared_ptr<HotplugMonitor> NewHotplugMonitor(logging::Logger logger,
                                                  std::shared_ptr<MavlinkDiscovery> discovery,
                                                  std::shared_ptr<AutoConnectService> auto_connect,
                                                  std::shared_ptr<ConnectionManager> manager,
                                                  HotplugOptions options = {});

}  // namespace corvane::mavlink
