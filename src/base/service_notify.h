// Notifications to the service manager (systemd's NOTIFY_SOCKET protocol): one datagram of
// "NAME=value" lines to a unix socket, no library needed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

// Where notifications go and whether a watchdog is expected. A value; copies are independent.
class ServiceNotifier {
 public:
  // Inactive: every Notify is a no-op.
  ServiceNotifier() = default;
  // `socket`: a path, or "@name" for the abstract namespace; empty is inactive. `watchdog`: the
  // interval within which the manager wants "WATCHDOG=1", when it wants one.
  ServiceNotifier(std::string socket, std::optional<std::chrono::microseconds> watchdog);

  // From NOTIFY_SOCKET and WATCHDOG_USEC; the watchdog only when WATCHDOG_PID is unset or names this
  // process (the variables may have reached a process the manager did not start).
  static ServiceNotifier FromEnvironment();

  bool Active() const { return !socket_.empty(); }
  const std::optional<std::chrono::microseconds>& Watchdog() const { return watchdog_; }

  // Sends `state` ("READY=1", "WATCHDOG=1", "STOPPING=1", several separated by newlines) in one
  // datagram without blocking. False when inactive or the send failed. Thread-safe.
  bool Notify(std::string_view state) const;

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace corvane::base
