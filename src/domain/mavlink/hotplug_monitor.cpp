#include "domain/mavlink/hotplug_monitor.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::mavlink {

namespace {

// The device of a stored serial row, or "" for a row of another protocol.
std::string SerialDevice(const corvanedb::MavlinkConfig& row) {
  const auto endpoint = buildMavlinkEndpointConf(row.Protocol, row.Address);
  if (GetEndpointInfo(endpoint).first != "serial") return "";
  return parseSerialAddress(row.Address).first;
}

}  // namespace

HotplugMonitor::HotplugMonitor(logging::Logger logger, std::shared_ptr<MavlinkDiscovery> discovery,
                               std::shared_ptr<AutoConnectService> auto_connect,
                               std::shared_ptr<ConnectionManager> manager, HotplugOptions options)
    : logger_(logger.WithField("component", "MavlinkHotplugMonitor")),
      discovery_(std::move(discovery)),
      auto_connect_(std::move(auto_connect)),
      connection_manager_(std::move(manager)),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::SystemClock();
  timers_ = options_.clock->Timers();
}

HotplugMonitor::~HotplugMonitor() {
  std::unique_ptr<base::TaskGroup> tasks;
  std::optional<base::Context> loop;
  base::TimerService::ID timer;
  {
    std::unique_lock lock(mu_);
    tasks = std::move(tasks_);
    loop.swap(loop_);
    timer = std::exchange(timer_, 0);
  }
  if (loop) loop->RemoveOnDone(on_loop_done_);
  timers_->Cancel(timer);  // from inside the scan (its last owner let go there): it finishes
  tasks.reset();           // cancels and joins
}

std::shared_ptr<HotplugMonitor> NewHotplugMonitor(logging::Logger logger,
                                                  std::shared_ptr<MavlinkDiscovery> discovery,
                                                  std::shared_ptr<AutoConnectService> auto_connect,
                                                  std::shared_ptr<ConnectionManager> manager,
                                                  HotplugOptions options) {
  return std::make_shared<HotplugMonitor>(std::move(logger), std::move(discovery), std::move(auto_connect),
                                          std::move(manager), std::move(options));
}

base::Status HotplugMonitor::Start(const base::Context& ctx, std::shared_ptr<corvanedb::Querier> querier) {
  base::Context loop = base::Context::Background();
  {
    std::unique_lock lock(mu_);
    if (running_) return base::Fail("hotplug monitor already running");
    running_ = true;
    querier_ = std::move(querier);
    if (!tasks_) tasks_ = std::make_unique<base::TaskGroup>("mavlink hotplug", ctx);
    auto [loop_ctx, stop] = base::Context::WithCancel(tasks_->Scope());
    stop_ = stop;
    if (stopped_) stop_();
    loop = loop_ctx;
    loop_ = loop_ctx;
    scanned_ = false;
    logger_.Info("Starting USB hotplug monitoring for MAVLink devices");
    std::weak_ptr<HotplugMonitor> weak = weak_from_this();
    timer_ = timers_->ScheduleAt(timers_->Now() + options_.interval, [weak] {
      if (auto self = weak.lock()) self->onTick();
    });
  }
  // Outside the lock: for a loop that has ended already, the callback runs at once.
  std::weak_ptr<HotplugMonitor> weak = weak_from_this();
  const auto id = loop.OnDone([weak] {
    if (auto self = weak.lock()) self->onLoopEnded();
  });
  std::unique_lock lock(mu_);
  on_loop_done_ = id;
  return base::Ok();
}

void HotplugMonitor::onTick() {
  bool initial;
  base::Context loop = base::Context::Background();
  {
    std::shared_lock lock(mu_);
    if (!loop_ || loop_->Done()) return;
    loop = *loop_;
    initial = !scanned_;
  }
  // A scan that fails is logged and the next one comes as usual: the monitor never ends by itself.
  try {
    scanDevices(loop, initial);
  } catch (const std::exception& e) {
    logger_.WithField("error", e.what()).Error("USB device scan failed");
  } catch (...) {
    logger_.Error("USB device scan failed");
  }
  std::unique_lock lock(mu_);
  if (!loop_ || loop_->Done()) return;
  scanned_ = true;
  const auto now = timers_->Now();
  if (initial) {
    next_ = now + options_.interval;
  } else {
    next_ += options_.interval;
    if (next_ <= now) next_ = now + options_.interval;
  }
  std::weak_ptr<HotplugMonitor> weak = weak_from_this();
  timer_ = timers_->ScheduleAt(next_, [weak] {
    if (auto self = weak.lock()) self->onTick();
  });
}

void HotplugMonitor::onLoopEnded() {
  base::TimerService::ID timer;
  bool by_context;
  {
    std::unique_lock lock(mu_);
    if (!loop_) return;  // destroyed meanwhile
    timer = timer_;
    by_context = tasks_ && tasks_->Scope().Done();
  }
  timers_->Cancel(timer);  // waits for a scan in progress
  // A loop that ends with the application scope before its first scan says nothing.
  if (by_context) {
    std::shared_lock lock(mu_);
    if (!scanned_) return;
  }
  logger_.Info(by_context ? "Hotplug monitor stopped by context" : "Hotplug monitor stopped");
}

void HotplugMonitor::Stop() {
  base::Context::CancelFunc stop;
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    stopped_ = true;
    stop = stop_;
  }
  logger_.Info("Stopping USB hotplug monitor");
  if (stop) stop();
}

bool HotplugMonitor::Shutdown(std::chrono::steady_clock::duration bound) {
  Stop();
  base::TaskGroup* tasks = nullptr;  // lives as long as this monitor
  {
    std::shared_lock lock(mu_);
    tasks = tasks_.get();
  }
  bool ended = true;
  if (tasks != nullptr && !tasks->Stop(bound)) {
    logger_.Warn("Hotplug device tasks did not stop in time");
    tasks->Abandon();
    ended = false;
  }
  std::unique_lock lock(mu_);
  querier_.reset();
  return ended;
}

void HotplugMonitor::scanDevices(const base::Context&, bool initial) {
  const auto ports = discovery_->FindSerialPorts();
  std::unique_lock lock(mu_);
  std::set<std::string> current;
  auto self = shared_from_this();
  for (const auto& port : ports) {
    current.insert(port.Device);
    if (initial || known_devices_.count(port.Device) > 0 || !tasks_) continue;
    logger_.WithField("device", port.Device).Info("New USB device detected");
    // Without a thread for it the device stays unknown, so the next scan tries again.
    if (!tasks_->Start("mavlink device added", [self, port](const base::Context& task_ctx) {
          self->handleDeviceAdded(task_ctx, port);
        }))
      current.erase(port.Device);
  }
  if (!initial && tasks_) {
    for (const auto& device : known_devices_) {
      if (current.count(device) > 0) continue;
      logger_.WithField("device", device).Info("USB device removed");
      tasks_->Start("mavlink device removed", [self, device](const base::Context& task_ctx) {
        self->handleDeviceRemoved(task_ctx, device);
      });
    }
  }
  known_devices_ = std::move(current);
}

void HotplugMonitor::handleDeviceAdded(const base::Context& ctx, const DiscoveredPort& port) {
  const auto log = logger_.WithField("device", port.Device);
  log.WithField("description", port.Description).Info("Checking if new device is MAVLink compatible");
  if (!discovery_->TestForMAVLink(ctx, port)) {
    log.Debug("Device is not MAVLink compatible");
    return;
  }
  log.Info("MAVLink device confirmed, attempting connection");
  std::optional<std::shared_ptr<corvanedb::Querier>> querier;
  {
    std::shared_lock lock(mu_);
    querier = querier_;
  }
  if (!querier || ctx.Done()) return;  // shutting down: open nothing
  if (!*querier) {
    log.WithField("error", "querier is not available").Error("Failed to get querier");
    return;
  }
  auto row = findOrCreateConfig(ctx, **querier, port);
  if (!row) {
    logger_.WithError(row.error()).Error("Failed to find or create config for device");
    return;
  }
  if (ctx.Done()) return;
  const auto config = dbConfigToConnectionConfig(*row);
  base::Result<std::shared_ptr<Connection>> link = base::Fail("no connection");
  if (auto safe = CheckConnectionConfig(config); !safe) {
    link = base::Fail(safe.error());
  } else {
    link = connection_manager_->OpenConnection(ctx, config);
  }
  if (!link || !*link) {
    log.WithField("error", link ? base::Error("no connection") : link.error())
        .Error("Failed to connect to MAVLink device");
    return;
  }
  {
    std::unique_lock lock(mu_);
    connected_devices_[port.Device] = (*link)->ID();
  }
  log.WithFields({{"connection_id", (*link)->ID()}, {"config", row->Name}})
      .Info("Successfully connected to hotplugged MAVLink device");
}

void HotplugMonitor::handleDeviceRemoved(const base::Context&, const std::string& device) {
  ConnectionID id;
  {
    std::shared_lock lock(mu_);
    auto it = connected_devices_.find(device);
    if (it == connected_devices_.end()) return;
    id = it->second;
  }
  logger_.WithFields({{"device", device}, {"connection_id", id}})
      .Info("Disconnecting removed MAVLink device");
  if (auto st = connection_manager_->CloseConnection(id); !st) {
    logger_.WithError(st.error()).Error("Failed to close connection for removed device");
  }
  std::unique_lock lock(mu_);
  // A replug may have recorded a newer link for the path meanwhile; that one stays.
  auto it = connected_devices_.find(device);
  if (it != connected_devices_.end() && it->second == id) connected_devices_.erase(it);
}

base::Result<corvanedb::MavlinkConfig> HotplugMonitor::findOrCreateConfig(const base::Context& ctx,
                                                                          corvanedb::Querier& querier,
                                                                          const DiscoveredPort& port) {
  if (auto rows = querier.ListMavlinkConfigs(ctx)) {
    for (const auto& row : *rows) {
      if (SerialDevice(row) != port.Device) continue;
      logger_.WithField("config", row.Name).Debug("Using existing config for device");
      return row;
    }
  }
  logger_.WithField("device", port.Device).Info("Creating new MAVLink config for device");
  std::string short_name = port.Device;
  if (short_name.rfind("/dev/", 0) == 0) short_name = short_name.substr(5);
  const auto created = options_.clock->Now();
  const auto updated = options_.clock->Now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(created.time_since_epoch()).count();
  corvanedb::CreateMavlinkConfigParams row{fmt::format("hotplug-{}-{}", short_name, seconds),
                                           fmt::format("Hotplug {}", short_name),
                                           "serial",
                                           port.Address,
                                           "common",
                                           created,
                                           updated};
  if (auto st = querier.CreateMavlinkConfig(ctx, row); !st) {
    return base::Fail(base::Error::WithCause("failed to create config: " + st.error().Message(), st.error()));
  }
  return querier.GetMavlinkConfig(ctx, row.ID);
}

std::map<std::string, ConnectionID> HotplugMonitor::ConnectedDevices() const {
  std::shared_lock lock(mu_);
  return connected_devices_;
}

bool HotplugMonitor::Running() const {
  std::shared_lock lock(mu_);
  return running_;
}

std::size_t HotplugMonitor::RunningTasks() const {
  std::shared_lock lock(mu_);
  const std::size_t loop = loop_ && !loop_->Done() ? 1 : 0;
  return loop + (tasks_ ? tasks_->Running() : 0);
}

}  // namespace corvane::mavlink
