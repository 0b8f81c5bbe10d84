#include "domain/mavlink/auto_connect.h"

#include <variant>

#include "domain/mavlink/discovery.h"

namespace corvane::mavlink {

const base::Error& ErrAllAttemptsFailed() {
  static const base::Error err = base::Error::Sentinel("all connection attempts failed");
  return err;
}

ConnectionConfig dbConfigToConnectionConfig(const corvanedb::MavlinkConfig& row) {
  return ConnectionConfig{row.Protocol, row.Address, row.Dialect};
}

base::Status CheckConnectionConfig(const ConnectionConfig& config) {
  const auto endpoint = buildMavlinkEndpointConf(config.Protocol, config.Address);
  const auto* serial = std::get_if<EndpointSerial>(&endpoint);
  if (serial == nullptr) return base::Ok();
  auto checked = CheckSerialDevice(serial->device, true);
  if (!checked) return base::Fail(base::Wrap(checked.error(), "refused serial device"));
  return base::Ok();
}

AutoConnectService::AutoConnectService(logging::Logger logger, AutoConnectOptions options)
    : logger_(std::move(logger)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::SystemClock();
}

std::shared_ptr<AutoConnectService> NewAutoConnectService(logging::Logger logger,
                                                          AutoConnectOptions options) {
  return std::make_shared<AutoConnectService>(std::move(logger), std::move(options));
}

base::Status AutoConnectService::Start(const base::Context& ctx,
                                       const std::shared_ptr<corvanedb::Querier>& querier,
                                       ConnectionManager& manager) {
  // A stop during the pause ends it: no link is opened once shutdown has begun.
  if (!options_.clock->WaitUntil(ctx, options_.clock->MonotonicNow() + options_.start_delay) || ctx.Done()) {
    return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  }
  if (!querier) return base::Fail("querier is not available");

  auto best = findBestConfig(ctx, *querier);
  if (!best) {
    logger_.Debug("No MAVLink configurations available for auto-connect");
    return base::Ok();
  }
  const auto& [row, strategy] = *best;
  logger_.WithFields({{"config", row.Name}, {"address", row.Address}, {"strategy", strategy}})
      .Info("Attempting auto-connect to MAVLink device");
  if (auto st = connectWithRetries(ctx, manager, dbConfigToConnectionConfig(row), row.Name); !st) return st;
  if (strategy != "selected") setAsSelectedConfig(ctx, *querier, row);
  return base::Ok();
}

base::Result<std::pair<corvanedb::MavlinkConfig, ConfigSelectionStrategy>> AutoConnectService::findBestConfig(
    const base::Context& ctx, corvanedb::Querier& querier) {
  auto selected = querier.GetSelectedMavlinkConfig(ctx);
  if (selected) {
    logger_.WithField("config", selected->Name).Debug("Using user-configured selected configuration");
    return std::pair{*selected, ConfigSelectionStrategy("selected")};
  }
  if (!base::Is(selected.error(), corvanedb::ErrNoRows())) {
    logger_.WithError(selected.error())
        .Debug("Error checking for selected config, falling back to auto-selection");
  }
  return findBestConfigByHeuristics(ctx, querier);
}

base::Result<std::pair<corvanedb::MavlinkConfig, ConfigSelectionStrategy>>
AutoConnectService::findBestConfigByHeuristics(const base::Context& ctx, corvanedb::Querier& querier) {
  auto rows = querier.ListMavlinkConfigs(ctx);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail("no MAVLink configurations found");
  for (const auto& row : *rows) {
    if (row.Protocol == "serial" && isDiscoveredFlightController(row.Name)) {
      logger_.WithField("config", row.Name).Debug("Selected discovered flight controller");
      return std::pair{row, ConfigSelectionStrategy("discovered_flight_controller")};
    }
  }
  for (const auto& row : *rows) {
    if (row.Protocol == "serial") {
      logger_.WithField("config", row.Name).Debug("Selected serial configuration");
      return std::pair{row, ConfigSelectionStrategy("first_serial")};
    }
  }
  logger_.WithField("config", rows->front().Name).Debug("Selected first available configuration");
  return std::pair{rows->front(), ConfigSelectionStrategy("first_available")};
}

bool AutoConnectService::isDiscoveredFlightController(const std::string& name) {
  return name.rfind("Flight Controller", 0) == 0;
}

base::Status AutoConnectService::connectWithRetries(const base::Context& ctx, ConnectionManager& manager,
                                                    const ConnectionConfig& config, const std::string& name) {
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const auto log = logger_.WithFields({{"attempt", attempt}, {"config", name}});
    log.Debug("Attempting MAVLink connection");
    base::Result<std::shared_ptr<Connection>> link = base::Fail("not attempted");
    if (auto safe = CheckConnectionConfig(config); !safe) {
      link = base::Fail(safe.error());
    } else {
      auto [limited, release] = base::Context::WithTimeout(ctx, options_.attempt_limit);
      link = manager.OpenConnection(limited, config);
      release();
    }
    if (link && *link) {
      logger_.WithFields({{"connection_id", (*link)->ID()}, {"config", name}})
          .Info("MAVLink auto-connect successful");
      return base::Ok();
    }
    const std::string error = link ? std::string("no connection") : link.error().Message();
    log.WithField("error", error).Debug("MAVLink connection attempt failed");
    if (attempt == kAttempts) break;
    const auto delay = options_.retry_step * attempt;
    logger_.WithField("delay", delay).Debug("Waiting before retry");
    if (!options_.clock->WaitUntil(ctx, options_.clock->MonotonicNow() + delay) || ctx.Done()) {
      return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
    }
  }
  return base::Fail(ErrAllAttemptsFailed());
}

void AutoConnectService::setAsSelectedConfig(const base::Context& ctx, corvanedb::Querier& querier,
                                             const corvanedb::MavlinkConfig& row) {
  if (auto st = querier.SetSelectedMavlinkConfigId(ctx, row.ID); !st) {
    logger_.WithError(st.error()).Debug("Failed to set successful connection as selected config");
    return;
  }
  logger_.WithField("config", row.Name).Debug("Set successful auto-connect config as selected");
}

}  // namespace corvane::mavlink
