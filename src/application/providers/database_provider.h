// Publishes the store: the database service, its statements and the two repositories; migrates,
// checks and completes the store while the container boots.
#pragma once

#include <memory>
#include <string>

#include "domain/database/default_destination.h"
#include "domain/database/recovery.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

struct DatabaseProviderOptions {
  database::RecoveryOptions recovery;  // the built-in migrations unless replaced
  database::DefaultDestinationOptions default_destination;
};

// Container names: "database" (database::Service), "querier" (corvanedb::Querier),
// "mavlinkRepository" (repository::MavlinkRepository), "routeRepository"
// (repository::RouteRepository). Ends the process with status 1 when the store's path cannot be
// resolved, the store cannot be opened, stays locked, full or failing past the retry bound, the
// migrations fail (after one recovery when the store was damaged), or a critical table is missing.
class DatabaseProvider : public di::ServiceProvider {
 public:
  DatabaseProvider(logging::Logger logger, std::shared_ptr<config::Config> config,
                   DatabaseProviderOptions options = {})
      : logger_(std::move(logger)), config_(std::move(config)), options_(std::move(options)) {}

  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "DatabaseProvider"; }

  // The store's path, resolved by Register.
  const std::string& DBPath() const { return db_path_; }

 private:
  logging::Logger logger_;
  std::shared_ptr<config::Config> config_;
  DatabaseProviderOptions options_;
  std::string db_path_;
};

}  // namespace corvane::providers
