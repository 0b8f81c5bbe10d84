#include "domain/media/camera/udev_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/service_notify.h"

namespace corvane::media {

namespace {

constexpr const char* kSubsystem = "video4linux";

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

}  // namespace

std::optional<UdevEvent> UdevEventParser::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with("UDEV")) {
    std::optional<UdevEvent> done;
    if (open_ && !event_.Action.empty()) done = event_;
    const auto words = Words(line);
    if (words.size() >= 4) {
      event_ = UdevEvent{std::string(words[2]), std::string(words[3]), kSubsystem, ""};
      open_ = true;
    }
    return done;
  }
  if (!open_) return std::nullopt;
  if (line.starts_with("DEVNAME=")) {
    event_.DevicePath = std::string(line.substr(8));
  } else if (line.starts_with("ID_V4L_PRODUCT=")) {
    event_.DeviceType = std::string(line.substr(15));
  } else if (line.empty()) {
    std::optional<UdevEvent> done;
    if (!event_.Action.empty()) done = event_;
    event_ = UdevEvent{};
    open_ = false;
    return done;
  }
  return std::nullopt;
}

UdevMonitor::UdevMonitor(logging::Logger logger, UdevMonitorOptions options)
    : logger_(logger.WithField("component", "UdevMonitor")),
      options_(std::move(options)),
      events_(std::make_shared<base::Channel<UdevEvent>>(10)),
      ctx_(base::Context::Background()),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      tasks_("udev-monitor") {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

UdevMonitor::~UdevMonitor() {
  cancel_();
  tasks_.Stop(std::chrono::seconds(5));
  tasks_.Join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool UdevMonitor::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

base::Status UdevMonitor::Start() { return start(std::nullopt); }

base::Status UdevMonitor::Start(UdevConsumer consumer) { return start(std::move(consumer)); }

base::Status UdevMonitor::start(std::optional<UdevConsumer> consumer) {
  std::lock_guard lock(mu_);
  if (running_) return base::Fail("udev monitor is already running");
  if (auto err = ctx_.Err()) return base::Fail(base::Wrap(*err, "failed to start udevadm monitor"));
  base::ChildOptions child_options{options_.program,
                                   {"monitor", "--udev", "--subsystem-match=video4linux", "--property"},
                                   base::ChildOutput::kPipe};
  auto child = base::ChildProcess::Start(ctx_, child_options);
  if (!child) return base::Fail(base::Wrap(child.error(), "failed to start udevadm monitor"));
  cmd_ = std::shared_ptr<base::ChildProcess>(std::move(*child));
  running_ = true;
  consumer_ = std::move(consumer);
  auto cmd = cmd_;
  if (!tasks_.Start("udev-reader", [this, cmd](const base::Context&) { readOutput(cmd); })) {
    cmd->Kill();
    running_ = false;
    events_->Close();
    return base::Fail("failed to start udevadm monitor: no reader task");
  }
  logger_.Info("Udev monitor started for video devices");
  return base::Ok();
}

void UdevMonitor::readOutput(const std::shared_ptr<base::ChildProcess>& child) {
  UdevEventParser parser;
  std::string line;
  bool skipping = false;  // inside an overlong line, up to its newline
  std::optional<std::string> read_error;
  const int out = child->StdoutFd();
  const int done_fd = child->PidFd();
  char buf[4096];
  // Watched while it reads: it wakes at least every heartbeat period to say so.
  auto heartbeat = base::Liveness::Process().Register("udev reader");
  constexpr int kBeatMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Liveness::kHeartbeatPeriod).count());
  // What the consumer does with an event or a wake may fail: that is logged, the reading goes on.
  auto guarded = [this](const char* what, const auto& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      logger_.WithField("error", e.what()).Error(what);
    } catch (...) {
      logger_.Error(what);
    }
  };
  for (;;) {
    heartbeat->Beat();
    // The child's end is watched only when its descriptor exists; the wake only with a consumer.
    pollfd fds[3] = {{out, POLLIN, 0}, {done_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (done_fd < 0) fds[1].fd = -1;
    if (!consumer_ || wake_fd_ < 0) fds[2].fd = -1;
    const int ready = ::poll(fds, 3, kBeatMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = std::strerror(errno);
      break;
    }
    if (fds[2].revents != 0) {
      std::uint64_t count = 0;
      if (::read(wake_fd_, &count, sizeof count) == sizeof count && consumer_->wake)
        guarded("Camera rescan failed", [&] { consumer_->wake(); });
    }
    // The child ended while something else (a grandchild) holds the pipe open: stop once nothing
    // more is waiting, or at once when the monitor is stopping.
    if (fds[1].revents != 0 && (ctx_.Done() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)) break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::read(out, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      read_error = std::strerror(errno);
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c != '\n') {
        if (skipping) continue;
        if (line.size() >= options_.max_line) {
          logger_.Warn("Skipping overlong udevadm output line");
          line.clear();
          skipping = true;
          continue;
        }
        line.push_back(c);
        continue;
      }
      if (skipping) {
        skipping = false;
        continue;
      }
      guarded("Camera device event failed", [&] {
        if (auto event = parser.Line(line)) processEvent(*event);
      });
      line.clear();
    }
  }
  if (read_error) logger_.WithField("error", *read_error).Error("Error reading udevadm output");
  const auto status = child->Wait();
  if (auto st = status.Check(); !st) {
    if (ctx_.Done()) {
      logger_.Debug("Udev monitor stopped by context cancellation");
    } else {
      logger_.WithError(st.error()).Error("Udevadm monitor exited with error");
    }
  }
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  events_->Close();
  if (consumer_ && consumer_->end) consumer_->end();
}

void UdevMonitor::processEvent(const UdevEvent& event) {
  if (event.DevicePath.find("/dev/video") == std::string::npos) return;
  logger_.WithField("action", event.Action)
      .WithField("device", event.DevicePath)
      .WithField("type", event.DeviceType)
      .Debug("Camera device event detected");
  if (consumer_) {
    if (consumer_->event) consumer_->event(event);
    return;
  }
  auto [wait, cancel] = base::Context::WithTimeout(ctx_, options_.queue_wait);
  const auto sent = events_->Send(wait, event);
  cancel();
  if (sent == base::SendResult::kDone && !ctx_.Done()) logger_.Warn("Event channel full, dropping event");
}

void UdevMonitor::Wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

bool UdevMonitor::Join(std::chrono::milliseconds bound) { return tasks_.Join(bound); }

void UdevMonitor::Stop() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  cancel_();
  if (cmd_) {
    if (cmd_->WaitFor(options_.kill_delay)) {
      logger_.Debug("Failed to kill udevadm process (may have already exited)");
    } else {
      cmd_->Kill();
    }
  }
  running_ = false;
  logger_.Info("Udev monitor stopped");
}

}  // namespace corvane::media
