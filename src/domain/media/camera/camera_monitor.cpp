#include "domain/media/camera/camera_monitor.h"

#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/database/corvane/querier.h"

namespace corvane::media {

namespace {

constexpr auto kStopBound = std::chrono::seconds(5);

// The scope of `task` that also ends with `parent`; `done` detaches it again.
struct JoinedScope {
  JoinedScope(const base::Context& parent, const base::Context& task) : task_(task) {
    auto [ctx, cancel] = base::Context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    id_ = task_.OnDone(cancel);
  }
  ~JoinedScope() {
    task_.RemoveOnDone(id_);
    cancel_();
  }
  JoinedScope(const JoinedScope&) = delete;
  JoinedScope& operator=(const JoinedScope&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context task_;
  base::Context ctx_ = base::Context::Background();
  base::Context::CancelFunc cancel_;
  std::uint64_t id_ = 0;
};

// The integer part of a JSON number, when it fits.
std::optional<std::int64_t> WholeNumber(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string CameraID(const DiscoveredCamera& camera) {
  if (camera.Type == kCameraTypeRaspberryPi || camera.Type == kCameraTypeLibCamera) {
    return fmt::format("rpi_{}", camera.Index);
  }
  if (!camera.DevicePath.empty()) return "usb_" + camera.DevicePath;
  return fmt::format("{}_{}", camera.Type, camera.Index);
}

bool ShouldAutoConfigureCamera(const DiscoveredCamera& camera) {
  return camera.Type == kCameraTypeRaspberryPi || camera.Type == kCameraTypeLibCamera;
}

std::string DefaultCameraConfig(const DiscoveredCamera& camera) {
  int width = 1280;
  int height = 720;
  int framerate = 25;
  for (const auto& m : camera.Modes) {
    if (m.Width == 1920 && m.Height == 1080 && m.Framerate >= 30) {
      width = 1920;
      height = 1080;
      framerate = m.Framerate;
      break;
    }
  }
  if (width == 1920) {
    std::int64_t best = 0;
    for (const auto& m : camera.Modes) {
      const std::int64_t area = static_cast<std::int64_t>(m.Width) * m.Height;
      if (area > best && m.Framerate >= 25) {
        width = m.Width;
        height = m.Height;
        framerate = m.Framerate;
        best = area;
      }
    }
  }
  // nlohmann::json keeps object keys sorted.
  const nlohmann::json config = {
      {"camera_index", camera.Index},
      {"width", width},
      {"height", height},
      {"framerate", framerate},
      {"bitrate", 2000000},
      {"video_codec", "h264"},
      {"profile", "baseline"},
      {"use_libcamera", camera.Type == kCameraTypeLibCamera},
      {"rotation", 0},
      {"horizontal_flip", false},
      {"vertical_flip", false},
      {"brightness", 0},
      {"contrast", 0},
      {"saturation", 0},
      {"sharpness", 0},
  };
  return config.dump();
}

// The monitor's schedule. The initial scan waits on the clock's timers and runs on a short task;
// a burst of udev events arms the debounce timer, whose rescan runs on the udev reader's thread
// (woken through UdevMonitor::Wake), or on a short task once that reader has ended.
struct CameraMonitor::LoopState {
  enum class Phase { kIdle, kWaiting, kWatching, kEnded };

  std::mutex mu;
  Phase phase = Phase::kIdle;
  base::TimerService::ID initial_timer = 0;
  base::TimerService::ID debounce_timer = 0;
  std::uint64_t debounce_round = 0;  // a superseded debounce timer that fires anyway does nothing
  bool rescan = false;               // a debounced rescan is due on the reader
  bool initial_done = false;         // the initial scan ended; events before it wait for it
  bool event_before_initial = false;
  bool reader = false;  // the udev reader runs and takes the rescans
  std::shared_ptr<base::TimerService> initial_timers;
  std::shared_ptr<base::TimerService> debounce_timers;

  // Ends the schedule: no scan starts from it afterwards. True when it was watching for changes.
  // Waits for a callback of its timers under way (so never from one of them).
  bool End() {
    base::TimerService::ID initial = 0;
    base::TimerService::ID debounce = 0;
    bool watching = false;
    {
      std::lock_guard lock(mu);
      if (phase == Phase::kEnded) return false;
      watching = phase == Phase::kWatching;
      phase = Phase::kEnded;
      initial = std::exchange(initial_timer, 0);
      debounce = std::exchange(debounce_timer, 0);
      rescan = false;
    }
    initial_timers->Cancel(initial);
    debounce_timers->Cancel(debounce);
    return watching;
  }
};

CameraMonitor::CameraMonitor(logging::Logger logger, std::shared_ptr<CameraDiscovery> discovery,
                             CameraMonitorOptions options)
    : logger_(logger.WithField("component", "CameraMonitor")),
      discovery_(std::move(discovery)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : base::SystemClock()),
      timers_(options_.timers ? options_.timers : base::SharedTimerService()),
      loop_(std::make_shared<LoopState>()),
      tasks_("camera-monitor"),
      udev_(std::make_unique<UdevMonitor>(logger, options_.udev)) {
  loop_->initial_timers = clock_->Timers();
  loop_->debounce_timers = timers_;
}

CameraMonitor::~CameraMonitor() {
  Stop();
  tasks_.Stop(kStopBound);
}

base::Status CameraMonitor::Start(const base::Context& ctx,
                                  base::Result<std::shared_ptr<corvanedb::Querier>> querier) {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::unique_lock lock(mu_);
    if (running_) return base::Fail("camera monitor already running");
    if (stopped_) return base::Fail("camera monitor stopped");
    running_ = true;
    querier_ = std::move(querier);
  }
  logger_.Info("Starting camera monitoring");
  auto [scope, end_scope] = base::Context::WithCancel(ctx);
  scope_ = scope;
  end_scope_ = end_scope;
  UdevConsumer consumer;
  consumer.event = [this](const UdevEvent& event) { udevEvent(event); };
  consumer.wake = [this] { rescanOnReader(false); };
  consumer.end = [this] { rescanOnReader(true); };
  bool udev_running = true;
  {
    // Before the reader starts, so that its first event sees it.
    std::lock_guard lock(loop_->mu);
    loop_->reader = true;
  }
  if (auto st = udev_->Start(std::move(consumer)); !st) {
    // The scans still run, so the cameras present are found and set up; only hot-plug is lost.
    logger_.WithError(st.error()).Warn("Failed to start udev monitoring");
    udev_running = false;
  }
  {
    std::lock_guard lock(loop_->mu);
    if (!udev_running) loop_->reader = false;
    loop_->phase = LoopState::Phase::kWaiting;
    loop_->initial_timer =
        loop_->initial_timers->ScheduleAfter(options_.initial_delay, [this] { initialDue(); });
  }
  // At once when the scope has ended already. Holds only the shared schedule and a logger, so
  // it may run as the monitor goes.
  done_hook_ = scope_.OnDone([loop = loop_, logger = logger_] {
    if (loop->End()) logger.Info("Camera monitor stopped by context");
  });
  return base::Ok();
}

void CameraMonitor::initialDue() {
  {
    std::lock_guard lock(loop_->mu);
    if (loop_->phase != LoopState::Phase::kWaiting) return;
    loop_->phase = LoopState::Phase::kWatching;
    loop_->initial_timer = 0;
  }
  const base::Context scope = scope_;
  tasks_.Start("camera-scan", [this, scope](const base::Context& task_ctx) {
    JoinedScope joined(scope, task_ctx);
    scanCameras(joined.ctx(), true);
    bool arm = false;
    {
      std::lock_guard lock(loop_->mu);
      loop_->initial_done = true;
      arm = std::exchange(loop_->event_before_initial, false);
    }
    if (arm) armDebounce();
  });
}

void CameraMonitor::udevEvent(const UdevEvent& event) {
  {
    std::lock_guard lock(loop_->mu);
    if (loop_->phase == LoopState::Phase::kEnded) return;
    if (!loop_->initial_done) loop_->event_before_initial = true;
  }
  logger_.WithField("action", event.Action)
      .WithField("device", event.DevicePath)
      .Debug("Received udev event");
  armDebounce();
}

void CameraMonitor::armDebounce() {
  base::TimerService::ID old = 0;
  {
    std::lock_guard lock(loop_->mu);
    if (loop_->phase != LoopState::Phase::kWatching || !loop_->initial_done) return;
    const std::uint64_t round = ++loop_->debounce_round;
    old = std::exchange(loop_->debounce_timer, loop_->debounce_timers->ScheduleAfter(
                                                   options_.debounce, [this, round] { debounceDue(round); }));
  }
  if (old != 0) timers_->Cancel(old);
}

void CameraMonitor::debounceDue(std::uint64_t round) {
  bool on_reader = false;
  {
    std::lock_guard lock(loop_->mu);
    if (loop_->phase != LoopState::Phase::kWatching || round != loop_->debounce_round) return;
    loop_->debounce_timer = 0;
    on_reader = loop_->reader;
    // A reader that ends before it wakes takes the rescan as it ends.
    if (on_reader) loop_->rescan = true;
  }
  if (on_reader) {
    udev_->Wake();
    return;
  }
  const base::Context scope = scope_;
  tasks_.Start("camera-rescan", [this, scope](const base::Context& task_ctx) {
    JoinedScope joined(scope, task_ctx);
    rescan(joined.ctx());
  });
}

void CameraMonitor::rescanOnReader(bool reader_ends) {
  bool due = false;
  {
    std::lock_guard lock(loop_->mu);
    due = std::exchange(loop_->rescan, false) && loop_->phase == LoopState::Phase::kWatching;
    if (reader_ends) loop_->reader = false;
  }
  if (due) rescan(scope_);
}

void CameraMonitor::rescan(const base::Context& ctx) {
  logger_.Info("Camera change detected via udev, refreshing");
  discovery_->InvalidateCache();
  scanCameras(ctx, false);
}

void CameraMonitor::scanCameras(const base::Context& ctx, bool initial) {
  std::lock_guard scan(scan_mu_);
  auto cameras = discovery_->DiscoverCameras(ctx);
  if (!cameras) {
    logger_.WithError(cameras.error()).Error("Failed to discover cameras");
    return;
  }
  std::vector<DiscoveredCamera> added;
  std::vector<std::pair<std::string, DiscoveredCamera>> removed;
  {
    std::unique_lock lock(mu_);
    std::map<std::string, DiscoveredCamera> next;
    for (const auto& camera : *cameras) {
      const auto id = CameraID(camera);
      next[id] = camera;
      if (!known_cameras_.contains(id)) added.push_back(camera);
    }
    if (!initial) {
      for (const auto& [id, camera] : known_cameras_) {
        if (!next.contains(id)) removed.emplace_back(id, camera);
      }
    }
    known_cameras_ = std::move(next);
  }
  auto described = [this](const DiscoveredCamera& c) {
    return logger_.WithField("name", c.Name).WithField("type", c.Type).WithField("index", c.Index);
  };
  for (const auto& camera : added) {
    described(camera).Info(initial ? "Camera detected during initial scan" : "New camera detected");
    tasks_.Start("camera-added",
                 [this, camera](const base::Context& task_ctx) { handleCameraAdded(task_ctx, camera); });
  }
  for (const auto& [id, camera] : removed) {
    described(camera).Info("Camera removed");
    tasks_.Start("camera-removed",
                 [this, id, camera](const base::Context&) { handleCameraRemoved(id, camera); });
  }
}

void CameraMonitor::handleCameraAdded(const base::Context& ctx, const DiscoveredCamera& camera) {
  if (!ShouldAutoConfigureCamera(camera)) {
    logger_.WithField("camera", camera.Name).Debug("Auto-configuration disabled for camera");
    return;
  }
  base::Result<std::shared_ptr<corvanedb::Querier>> found = base::Fail("no store");
  {
    std::shared_lock lock(mu_);
    found = querier_;
  }
  if (!found || !*found) {
    logger_.WithError(found ? base::Error("querier is not available") : found.error())
        .Error("Failed to get database querier");
    return;
  }
  const std::shared_ptr<corvanedb::Querier> querier = *found;

  auto existing = findExistingSource(ctx, *querier, camera);
  if (!existing) {
    logger_.WithError(existing.error()).Error("Failed to check for existing source");
    return;
  }
  const auto camera_id = CameraID(camera);
  if (*existing) {
    {
      std::unique_lock lock(mu_);
      active_sources_[camera_id] = **existing;
    }
    logger_.WithField("camera", camera.Name)
        .WithField("source_id", **existing)
        .Info("Media source already exists for camera");
    return;
  }

  const auto now = clock_->Now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  corvanedb::CreateSourceParams row{fmt::format("camera_{}_{}_{}", camera.Type, camera.Index, seconds),
                                    camera.Name,
                                    kCameraTypeRaspberryPi,
                                    DefaultCameraConfig(camera),
                                    now,
                                    now};
  if (auto st = querier->CreateSource(ctx, row); !st) {
    logger_.WithError(st.error()).Error("Failed to create media source for camera");
    return;
  }
  auto stored = querier->GetSource(ctx, row.ID);
  if (!stored) {
    logger_.WithError(stored.error()).Error("Failed to create media source for camera");
    return;
  }
  {
    std::unique_lock lock(mu_);
    active_sources_[camera_id] = stored->ID;
  }
  logger_.WithField("camera", camera.Name)
      .WithField("source_id", stored->ID)
      .Info("Created media source for camera");
}

base::Result<std::optional<std::string>> CameraMonitor::findExistingSource(const base::Context& ctx,
                                                                           corvanedb::Querier& querier,
                                                                           const DiscoveredCamera& camera) {
  auto rows = querier.ListSources(ctx);
  if (!rows) return base::Fail(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (row.Type != kCameraTypeRaspberryPi) continue;
    const auto config = nlohmann::json::parse(row.Config, nullptr, false);
    if (!config.is_object()) continue;
    const auto it = config.find("camera_index");
    if (it == config.end()) continue;
    if (auto index = WholeNumber(*it); index && *index == camera.Index)
      return std::optional<std::string>(row.ID);
  }
  return std::optional<std::string>();
}

void CameraMonitor::handleCameraRemoved(const std::string& camera_id, const DiscoveredCamera& camera) {
  std::optional<std::string> source_id;
  {
    std::unique_lock lock(mu_);
    if (auto it = active_sources_.find(camera_id); it != active_sources_.end()) {
      source_id = it->second;
      active_sources_.erase(it);
    }
  }
  if (source_id) {
    logger_.WithField("camera", camera.Name)
        .WithField("source_id", *source_id)
        .Info("Camera removed, media source preserved");
  }
}

void CameraMonitor::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    stopped_ = true;
  }
  logger_.Info("Stopping camera monitor");
  udev_->Stop();
  // Once ended, no timer callback runs or will run.
  const bool watching = loop_->End();
  scope_.RemoveOnDone(done_hook_);
  end_scope_();
  udev_->Join(kStopBound);
  if (watching) logger_.Info("Camera monitor stopped");
  tasks_.Stop(kStopBound);
}

std::vector<DiscoveredCamera> CameraMonitor::GetKnownCameras() const {
  std::shared_lock lock(mu_);
  std::vector<DiscoveredCamera> out;
  out.reserve(known_cameras_.size());
  for (const auto& [id, camera] : known_cameras_) out.push_back(camera);
  return out;
}

void CameraMonitor::RefreshCameras(const base::Context& ctx) {
  logger_.Info("Manual camera refresh requested");
  discovery_->InvalidateCache();
  scanCameras(ctx, false);
}

std::map<std::string, std::string> CameraMonitor::ActiveSources() const {
  std::shared_lock lock(mu_);
  return active_sources_;
}

std::shared_ptr<CameraMonitor> NewCameraMonitor(logging::Logger logger,
                                                std::shared_ptr<CameraDiscovery> discovery,
                                                CameraMonitorOptions options) {
  return std::make_shared<CameraMonitor>(std::move(logger), std::move(discovery), std::move(options));
}

}  // namespace corvane::media
