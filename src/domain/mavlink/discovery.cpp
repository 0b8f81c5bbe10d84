#include "domain/mavlink/discovery.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "domain/mavlink/node.h"

namespace corvane::mavlink {

namespace {

constexpr int kProbeBaud = 57600;

// The matches of one pattern in byte order; nullopt when the expansion itself failed.
std::optional<std::vector<std::string>> Expand(const std::string& pattern, std::string& error) {
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    error = rc == GLOB_NOSPACE ? "out of memory" : "read error";
    return std::nullopt;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

nlohmann::ordered_json DiscoveredPort::ToJSON() const {
  nlohmann::ordered_json j;
  j["device"] = Device;
  j["address"] = Address;
  j["description"] = Description;
  j["is_mavlink"] = IsMAVLink;
  return j;
}

std::vector<std::string> DefaultSerialPatterns() {
  return {"/dev/ttyACM*", "/dev/ttyUSB*", "/dev/ttyAMA*", "/dev/serial/by-id/*", "/tmp/ttyACM*"};
}

MavlinkDiscovery::MavlinkDiscovery(logging::Logger logger, DiscoveryOptions options)
    : logger_(std::move(logger)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::SystemClock();
}

std::shared_ptr<MavlinkDiscovery> NewMavlinkDiscovery(logging::Logger logger, DiscoveryOptions options) {
  return std::make_shared<MavlinkDiscovery>(std::move(logger), std::move(options));
}

std::string MavlinkDiscovery::getDescription(const std::string& path) {
  auto has = [&](std::string_view part) { return path.find(part) != std::string::npos; };
  if (has("/tmp/ttyACM")) return "Test/Simulated Flight Controller";
  if (has("ttyACM")) return "USB Serial (Flight Controller)";
  if (has("ttyUSB")) return "USB-to-Serial Adapter";
  if (has("ttyAMA")) return "Raspberry Pi UART";
  if (has("by-id")) return fmt::format("USB Device ({})", path.substr(path.rfind('-') + 1));
  return "Serial Port";
}

bool MavlinkDiscovery::isAccessible(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<DiscoveredPort> MavlinkDiscovery::FindSerialPorts() const {
  logger_.Debug("Scanning for serial ports...");
  std::vector<DiscoveredPort> ports;
  for (const auto& pattern : options_.patterns) {
    std::string error;
    auto matches = Expand(pattern, error);
    if (!matches) {
      logger_.WithFields({{"error", error}, {"pattern", pattern}}).Debug("Pattern scan failed");
      continue;
    }
    if (matches->empty()) continue;
    logger_.WithFields({{"pattern", pattern}, {"count", matches->size()}}).Debug("Found devices");
    for (const auto& match : *matches) {
      if (!isAccessible(match)) continue;
      if (auto safe = CheckSerialDevice(match, false); !safe) {
        logger_.WithFields({{"device", match}, {"error", safe.error()}}).Debug("Refused serial device");
        continue;
      }
      DiscoveredPort port{match, match + ":57600", getDescription(match), false};
      logger_.WithFields({{"device", port.Device}, {"description", port.Description}})
          .Debug("Found accessible serial port");
      ports.push_back(std::move(port));
    }
  }
  logger_.WithField("count", ports.size()).Debug("Serial port discovery completed");
  return ports;
}

bool MavlinkDiscovery::TestForMAVLink(const base::Context& ctx, const DiscoveredPort& port) const {
  const auto log = logger_.WithField("device", port.Device);
  log.Debug("Testing for MAVLink traffic");
  const std::string device = port.Address.substr(0, port.Address.find(':'));

  // The node's serial open checks the device (CheckSerialDevice) and opens what it resolved.
  NodeConf conf;
  conf.endpoints = {EndpointSerial{device, kProbeBaud}};
  conf.dialect = Dialect::kCommon;
  conf.out_version = 2;
  conf.out_system_id = 255;
  conf.heartbeat_disable = true;
  conf.stream_request_enable = false;
  conf.idle_timeout = std::chrono::seconds(3);
  auto node = Node::Start(std::move(conf));
  if (!node) {
    log.WithError(node.error()).Debug("Failed to initialize test node");
    return false;
  }

  bool found = false;
  {
    ClockDeadline timer(ctx, options_.clock, options_.probe_timeout);
    while (true) {
      auto event = (*node)->Events().Receive(timer.Scope());
      if (!event) {
        if (timer.Expired()) {
          log.Debug("No MAVLink traffic detected");
        } else if (ctx.Done()) {
          log.Debug("MAVLink test cancelled");
        } else {
          log.Debug("No MAVLink traffic detected");  // the node ended by itself
        }
        break;
      }
      // Only a frame of a known message has had its checksum verified: line noise or another
      // protocol must not pass for a flight controller.
      if (event->type != NodeEvent::Type::kFrame || !event->frame || event->frame->message == nullptr)
        continue;
      log.WithField("message_type", event->frame->MessageName()).Info("MAVLink traffic detected");
      found = true;
      break;
    }
  }
  (*node)->Stop();
  return found;
}

ClockDeadline::ClockDeadline(const base::Context& parent, const std::shared_ptr<base::Clock>& clock,
                             std::chrono::steady_clock::duration limit)
    : ClockDeadline(base::Context::WithCancel(parent), clock, limit) {}

ClockDeadline::ClockDeadline(std::pair<base::Context, base::Context::CancelFunc> scope,
                             const std::shared_ptr<base::Clock>& clock,
                             std::chrono::steady_clock::duration limit)
    : ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)),
      expired_(std::make_shared<std::atomic<bool>>(false)) {
  const auto deadline = clock->MonotonicNow() + limit;
  waiter_ = base::Task("mavlink deadline",
                       [clock, ctx = ctx_, cancel = cancel_, expired = expired_, deadline](std::stop_token) {
                         if (clock->WaitUntil(ctx, deadline)) {
                           expired->store(true);
                           cancel();
                         }
                       });
  if (!waiter_.Joinable()) {  // no thread to watch the time: the wait is over at once
    expired_->store(true);
    cancel_();
  }
}

ClockDeadline::~ClockDeadline() {
  cancel_();
  waiter_.Join();
}

}  // namespace corvane::mavlink
