// Auto-connect: once per start, a few seconds after boot, opens one stored MAVLink configuration
// through the connection registry (the selected one, else the best guess among the stored rows),
// with up to three attempts, and records a guessed choice that connected as the selected one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "domain/database/corvane/querier.h"
#include "domain/mavlink/connection_manager.h"
#include "infrastructure/logging/logger.h"

namespace corvane::mavlink {

// How the configuration was chosen: "selected", "discovered_flight_controller", "first_serial"
// or "first_available".
using ConfigSelectionStrategy = std::string;

// "all connection attempts failed"
const base::Error& ErrAllAttemptsFailed();

// The link's configuration for a stored row.
ConnectionConfig dbConfigToConnectionConfig(const corvanedb::MavlinkConfig& row);

// Refuses a serial configuration whose device CheckSerialDevice refuses; other protocols pass.
base::Status CheckConnectionConfig(const ConnectionConfig& config);

struct AutoConnectOptions {
  std::chrono::milliseconds start_delay{3000};
  // The pause after failed attempt n (of 3, none after the last) is n times this.
  std::chrono::milliseconds retry_step{5000};
  std::chrono::milliseconds attempt_limit{30000};  // real time: the registry does not wait on it
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

// Keeps no state between calls; thread-safe.
class AutoConnectService {
 public:
  explicit AutoConnectService(logging::Logger logger, AutoConnectOptions options = {});

  // The whole auto-connect over the store's `querier`. Fails when `querier` is null ("querier is
  // not available"), when every attempt failed, or when `ctx` ended during a pause (then with the
  // scope's error); finding nothing to connect is success.
  base::Status Start(const base::Context& ctx, const std::shared_ptr<corvanedb::Querier>& querier,
                     ConnectionManager& manager);

  base::Result<std::pair<corvanedb::MavlinkConfig, ConfigSelectionStrategy>> findBestConfig(
      const base::Context& ctx, corvanedb::Querier& querier);
  base::Result<std::pair<corvanedb::MavlinkConfig, ConfigSelectionStrategy>> findBestConfigByHeuristics(
      const base::Context& ctx, corvanedb::Querier& querier);
  static bool isDiscoveredFlightController(const std::string& name);
  base::Status connectWithRetries(const base::Context& ctx, ConnectionManager& manager,
                                  const ConnectionConfig& config, const std::string& name);
  void setAsSelectedConfig(const base::Context& ctx, corvanedb::Querier& querier,
                           const corvanedb::MavlinkConfig& row);

 private:
  logging::Logger logger_;
  AutoConnectOptions options_;
};

std::shared_ptr<AutoConnectService> NewAutoConnectService(logging::Logger logger,
                                                          AutoConnectOptions options = {});

}  // namespace corvane::mavlink
