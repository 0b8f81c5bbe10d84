// Keeps the list of the board's cameras current and gives every board camera a media source row:
// one scan 2 seconds after start, one 500 milliseconds after each burst of video-device events,
// and one per manual refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/timer.h"
#include "domain/media/camera/camera_discovery.h"
#include "domain/media/camera/udev_monitor.h"
#include "infrastructure/logging/logger.h"

namespace corvane::corvanedb {
class Querier;
}

namespace corvane::media {

// "rpi_<index>" for board cameras ("raspberrypi", "libcamera"), "usb_<device path>" for a camera
// with a node, else "<type>_<index>".
std::string CameraID(const DiscoveredCamera& camera);
// Board cameras are given a media source row; video devices are not.
bool ShouldAutoConfigureCamera(const DiscoveredCamera& camera);
// The "raspberrypi" source configuration for the camera, as compact JSON with sorted keys.
std::string DefaultCameraConfig(const DiscoveredCamera& camera);

struct CameraMonitorOptions {
  std::chrono::nanoseconds initial_delay = std::chrono::seconds(2);
  std::chrono::nanoseconds debounce = std::chrono::milliseconds(500);
  // The system clock when null: the initial wait and the row's time.
  std::shared_ptr<base::Clock> clock;
  // The process-wide service when null: the debounce timer.
  std::shared_ptr<base::TimerService> timers;
  UdevMonitorOptions udev;
};

// Thread-safe. Threads that come here: the timers (the initial delay on the clock's, the debounce
// on `timers`; their callbacks only start work), a short task for the initial scan, the udev
// reader (its events, and the debounced rescans while it runs; a short task once it has ended),
// one short task per added or removed camera, request threads (RefreshCameras, GetKnownCameras),
// the web UI (GetKnownCameras) and the shutdown hook (Stop); while idle it has no thread but the
// udev reader. An instance runs once; Stop (or the destructor) ends and joins every task it
// started, the udev reader and the child.
class CameraMonitor {
 public:
  CameraMonitor(logging::Logger logger, std::shared_ptr<CameraDiscovery> discovery,
                CameraMonitorOptions options = {});
  ~CameraMonitor();
  CameraMonitor(const CameraMonitor&) = delete;
  CameraMonitor& operator=(const CameraMonitor&) = delete;

  // Starts the udev watch and schedules the initial scan under `ctx` (the application's scope). `querier` is
  // the store's queries for the add handling, or why they could not be had: then each camera that would get a
  // row is logged "Failed to get database querier" with that error instead. "camera monitor already running"
  // on a second call, "camera monitor stopped" after Stop. Without udevadm the scans run all the same, with a
  // warning.
  base::Status Start(const base::Context& ctx, base::Result<std::shared_ptr<corvanedb::Querier>> querier);
  // Ends the loop, the udev watch and the add and remove tasks. No-op unless started.
  void Stop();
  // Copies of the cameras of the last scan, in no defined order.
  std::vector<DiscoveredCamera> GetKnownCameras() const;
  // Drops the discovery's cache and scans now; the probe runs under `ctx`, while the add and
  // remove handling that the scan starts runs under the monitor's own scope and may still be
  // running when this returns.
  void RefreshCameras(const base::Context& ctx);

  // The source row recorded for each camera ID (tests and diagnostics).
  std::map<std::string, std::string> ActiveSources() const;

  struct LoopState;

 private:
  // The initial delay passed: the initial scan on a short task.
  void initialDue();
  // On the udev reader: an event (re)arms the debounce, once the initial scan has ended.
  void udevEvent(const UdevEvent& event);
  void armDebounce();
  // On the debounce timer: wakes the reader for the rescan, or starts a task once it has ended.
  void debounceDue(std::uint64_t round);
  // On the udev reader after a wake, and as it ends: the rescan that is due.
  void rescanOnReader(bool reader_ends);
  void rescan(const base::Context& ctx);
  void scanCameras(const base::Context& ctx, bool initial);
  void handleCameraAdded(const base::Context& ctx, const DiscoveredCamera& camera);
  void handleCameraRemoved(const std::string& camera_id, const DiscoveredCamera& camera);
  base::Result<std::optional<std::string>> findExistingSource(const base::Context& ctx,
                                                              corvanedb::Querier& querier,
                                                              const DiscoveredCamera& camera);

  const logging::Logger logger_;
  const std::shared_ptr<CameraDiscovery> discovery_;
  const CameraMonitorOptions options_;
  const std::shared_ptr<base::Clock> clock_;
  const std::shared_ptr<base::TimerService> timers_;
  const std::shared_ptr<LoopState> loop_;
  // Set by Start before anything runs: the application's scope, also ended by Stop.
  base::Context scope_ = base::Context::Background();
  base::Context::CancelFunc end_scope_ = [] {};
  std::uint64_t done_hook_ = 0;

  std::mutex lifecycle_mu_;  // Start and Stop one at a time
  // One scan at a time, from discovery to the known list: a slower, older scan must not
  // overwrite a newer one's result.
  std::mutex scan_mu_;
  mutable std::shared_mutex mu_;
  // Set by Start; before it there is no store to reach.
  base::Result<std::shared_ptr<corvanedb::Querier>> querier_ = base::Fail("camera monitor not started");
  std::map<std::string, DiscoveredCamera> known_cameras_;
  std::map<std::string, std::string> active_sources_;
  bool running_ = false;
  bool stopped_ = false;  // an instance runs once

  // Last: the udev reader (joined by its destructor) and the tasks go before the members above.
  base::TaskGroup tasks_;
  const std::unique_ptr<UdevMonitor> udev_;
};

std::shared_ptr<CameraMonitor> NewCameraMonitor(logging::Logger logger,
                                                std::shared_ptr<CameraDiscovery> discovery,
                                                CameraMonitorOptions options = {});

}  // namespace corvane::media
