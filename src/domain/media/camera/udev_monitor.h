// Watches video devices come and go: runs `udevadm monitor` on the video4linux subsystem as a
// child process, reads its event blocks and offers the events of /dev/video nodes on a queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/child_process.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

struct UdevEvent {
  std::string Action;      // add, remove, change, ...
  std::string DevicePath;  // the DEVNAME property, else the kernel path of the header line
  std::string Subsystem;   // always "video4linux"
  std::string DeviceType;  // the ID_V4L_PRODUCT property, or empty

  bool operator==(const UdevEvent&) const = default;
};

// Turns the lines of `udevadm monitor --property` into events, one block at a time. A block
// still open when the output ends is not delivered.
class UdevEventParser {
 public:
  // Takes one line without its newline; returns the event that this line completed, if any.
  std::optional<UdevEvent> Line(std::string_view line);

 private:
  UdevEvent event_;
  bool open_ = false;
};

struct UdevMonitorOptions {
  std::string program = "udevadm";
  // How long an event waits for room on the full queue before it is dropped.
  std::chrono::milliseconds queue_wait{100};
  // How long Stop gives the cancelled child before it kills it outright.
  std::chrono::milliseconds kill_delay{100};
  // Longer output lines are skipped.
  std::size_t max_line = 64 * 1024;
};

// A consumer that takes the events on the reader's own thread instead of from the queue, and
// may have the reader run its own work there too (so that it needs no thread of its own).
struct UdevConsumer {
  // Each /dev/video event, in order; must not block long (reading waits meanwhile).
  std::function<void(const UdevEvent&)> event;
  // Runs after a Wake, on the reader thread; may block (reading waits meanwhile).
  std::function<void()> wake;
  // Runs once as the reader ends (the child gone and the queue closed), on the reader thread.
  std::function<void()> end;
};

// Thread-safe. One run per instance: once stopped (or once the child ended) the queue is closed
// and the monitor is not started again. The destructor stops the child and joins the reader.
class UdevMonitor {
 public:
  explicit UdevMonitor(logging::Logger logger, UdevMonitorOptions options = {});
  ~UdevMonitor();
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;

  // Starts the child and its reader. "udev monitor is already running", or
  // "failed to start udevadm monitor: %w" (the tool missing, or the monitor already stopped).
  base::Status Start();
  // The same, with the events handed to `consumer` on the reader thread; the queue stays empty.
  base::Status Start(UdevConsumer consumer);
  // Has the reader run the consumer's `wake` soon (several wakes before it runs may run it once).
  // Never blocks; without a reader it does nothing. Any thread.
  void Wake();
  // The events; the queue (room for 10) is closed when the reader ends.
  std::shared_ptr<base::Receiver<UdevEvent>> Events() const { return events_; }
  // Kills the child; the reader then ends by itself and closes the queue. No-op unless running.
  void Stop();
  bool Running() const;
  // Waits up to `bound` for the reader to end (after Stop, or the child's own end); true when it
  // has. Not from the reader thread.
  bool Join(std::chrono::milliseconds bound);

 private:
  base::Status start(std::optional<UdevConsumer> consumer);
  void readOutput(const std::shared_ptr<base::ChildProcess>& child);
  void processEvent(const UdevEvent& event);

  const logging::Logger logger_;
  const UdevMonitorOptions options_;
  const std::shared_ptr<base::Channel<UdevEvent>> events_;
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  const int wake_fd_;  // eventfd: a Wake for the reader

  mutable std::mutex mu_;
  std::shared_ptr<base::ChildProcess> cmd_;
  bool running_ = false;
  std::optional<UdevConsumer> consumer_;  // set before the reader starts, then read by it alone

  base::TaskGroup tasks_;  // last: joined before the members above go
};

}  // namespace corvane::media
