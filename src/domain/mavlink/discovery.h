// Serial discovery: finds the serial devices a flight controller may sit on and tells, by
// listening on one for a few seconds, whether MAVLink frames arrive there. Opens no lasting link:
// a probe's routing node is closed before the probe returns.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "domain/mavlink/serial_device.h"
#include "infrastructure/logging/logger.h"

namespace corvane::mavlink {

struct DiscoveredPort {
  std::string Device;       // the path as the scan found it
  std::string Address;      // Device + ":57600"
  std::string Description;  // a label for people
  bool IsMAVLink = false;   // false as the scan builds it

  // {"device","address","description","is_mavlink"}
  nlohmann::ordered_json ToJSON() const;
};

// "/dev/ttyACM*", "/dev/ttyUSB*", "/dev/ttyAMA*", "/dev/serial/by-id/*", "/tmp/ttyACM*".
std::vector<std::string> DefaultSerialPatterns();

struct DiscoveryOptions {
  std::vector<std::string> patterns = DefaultSerialPatterns();
  std::chrono::milliseconds probe_timeout{5000};
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

// Stateless; safe to use from several threads at once (each probe builds its own node).
class MavlinkDiscovery {
 public:
  explicit MavlinkDiscovery(logging::Logger logger, DiscoveryOptions options = {});
  virtual ~MavlinkDiscovery() = default;

  // The accessible, safe matches of the patterns: pattern by pattern, each pattern's matches in
  // byte order. Links are not resolved and duplicates not removed. Never fails.
  virtual std::vector<DiscoveredPort> FindSerialPorts() const;
  // True when a checksum-verified frame of a message of the "common" dialect arrives on the
  // port's device (the address up to its first ':', always at 57600 baud) within the probe time.
  // `ctx` ends the probe early. Returns once the probe's node has stopped.
  virtual bool TestForMAVLink(const base::Context& ctx, const DiscoveredPort& port) const;

  static std::string getDescription(const std::string& path);
  // The file status of the path can be read, following links.
  static bool isAccessible(const std::string& path);

 private:
  logging::Logger logger_;
  DiscoveryOptions options_;
};

std::shared_ptr<MavlinkDiscovery> NewMavlinkDiscovery(logging::Logger logger, DiscoveryOptions options = {});

// A child scope of `parent` that also ends `limit` after now on `clock`. The destructor ends the
// scope and joins the waiter.
class ClockDeadline {
 public:
  ClockDeadline(const base::Context& parent, const std::shared_ptr<base::Clock>& clock,
                std::chrono::steady_clock::duration limit);
  ~ClockDeadline();
  ClockDeadline(const ClockDeadline&) = delete;
  ClockDeadline& operator=(const ClockDeadline&) = delete;

  const base::Context& Scope() const { return ctx_; }
  // The limit passed (rather than the parent ending or the destructor).
  bool Expired() const { return expired_->load(); }

 private:
  ClockDeadline(std::pair<base::Context, base::Context::CancelFunc> scope,
                const std::shared_ptr<base::Clock>& clock, std::chrono::steady_clock::duration limit);

  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  std::shared_ptr<std::atomic<bool>> expired_;
  base::Task waiter_;
};

}  // namespace corvane::mavlink
