#include "domain/mavlink/config_service.h"

#include <fmt/format.h>

#include "base/random.h"

namespace corvane::mavlink {

ConfigService::ConfigService(logging::Logger logger, ConfigServiceOptions options)
    : logger_(std::move(logger)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::SystemClock();
}

std::shared_ptr<ConfigService> NewConfigService(logging::Logger logger, ConfigServiceOptions options) {
  return std::make_shared<ConfigService>(std::move(logger), std::move(options));
}

base::Status ConfigService::DiscoverAndCreateConfigs(const base::Context& ctx,
                                                     const std::shared_ptr<corvanedb::Querier>& querier,
                                                     const MavlinkDiscovery& discovery) {
  logger_.Debug("Starting MAVLink device discovery");
  const auto ports = discovery.FindSerialPorts();
  if (ports.empty()) {
    logger_.Info("No serial ports found");
    return base::Ok();
  }
  logger_.WithField("count", ports.size()).Debug("Found serial ports, testing for MAVLink traffic");

  ClockDeadline pass(ctx, options_.clock, options_.pass_limit);
  std::size_t found = 0;
  for (const auto& port : ports) {
    const auto log = logger_.WithField("device", port.Device);
    log.Debug("Testing device for MAVLink");
    if (!discovery.TestForMAVLink(pass.Scope(), port)) {
      log.Debug("No MAVLink traffic detected");
      continue;
    }
    const std::string name =
        fmt::format("Flight Controller ({})", port.Device.substr(port.Device.rfind('/') + 1));
    if (!querier) {
      log.WithField("error", "no store").Error("Failed to create configuration");
      continue;
    }
    if (auto st = createSerialConfig(ctx, *querier, name, port.Address); !st) {
      log.WithError(st.error()).Error("Failed to create configuration");
      continue;
    }
    log.WithField("name", name).Info("Created MAVLink configuration");
    ++found;
  }
  if (found > 0) {
    logger_.WithField("count", found).Info("MAVLink discovery completed");
  } else {
    logger_.Info("No MAVLink devices found");
  }
  return base::Ok();
}

base::Status ConfigService::createSerialConfig(const base::Context& ctx, corvanedb::Querier& querier,
                                               const std::string& name, const std::string& address) {
  auto existing = querier.GetMavlinkConfigByName(ctx, name);
  if (existing) {
    logger_.WithField("name", name).Debug("Configuration already exists");
    return base::Ok();
  }
  if (!base::Is(existing.error(), corvanedb::ErrNoRows())) return base::Fail(existing.error());
  const auto now = options_.clock->Now();
  return querier.CreateMavlinkConfig(ctx, {base::NewUUID(), name, "serial", address, "common", now, now});
}

}  // namespace corvane::mavlink
