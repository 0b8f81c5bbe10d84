// The start-up discovery pass: probes every scanned serial device and stores a serial MAVLink
// configuration, named after the device, for each one on which frames arrived.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "domain/database/corvane/querier.h"
#include "domain/mavlink/discovery.h"
#include "infrastructure/logging/logger.h"

namespace corvane::mavlink {

struct ConfigServiceOptions {
  // How long the pass waits on probes in all.
  std::chrono::milliseconds pass_limit{30000};
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

// Stateless; thread-safe.
class ConfigService {
 public:
  explicit ConfigService(logging::Logger logger, ConfigServiceOptions options = {});

  // One pass: probes the ports one at a time and stores "Flight Controller (<last path
  // element>)" for each that carries MAVLink. Every failure is logged; the pass always succeeds.
  base::Status DiscoverAndCreateConfigs(const base::Context& ctx,
                                        const std::shared_ptr<corvanedb::Querier>& querier,
                                        const MavlinkDiscovery& discovery);
  // Stores a serial configuration under `name` unless a row of that name exists.
  base::Status createSerialConfig(const base::Context& ctx, corvanedb::Querier& querier,
                                  const std::string& name, const std::string& address);

 private:
  logging::Logger logger_;
  ConfigServiceOptions options_;
};

std::shared_ptr<ConfigService> NewConfigService(logging::Logger logger, ConfigServiceOptions options = {});

}  // namespace corvane::mavlink
