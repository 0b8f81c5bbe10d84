// Connection settings of stored MAVLink configurations.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/database/corvane/querier.h"
#include "infrastructure/logging/logger.h"

namespace corvane::repository {

struct MavlinkConnectionConfig {
  std::string Protocol;
  std::string Address;
  std::string Dialect;
};

// Read-only; logs nothing; keeps nothing between calls. Thread-safe.
class MavlinkRepository {
 public:
  MavlinkRepository(logging::Logger logger, std::shared_ptr<corvanedb::Querier> querier)
      : logger_(std::move(logger)), querier_(std::move(querier)) {}

  // The configuration with `id`; the statement's errors (ErrNoRows included) come back unchanged.
  base::Result<MavlinkConnectionConfig> GetSavedConfig(const base::Context& ctx, const std::string& id);
  // The operator's selected configuration, with errors as GetSavedConfig.
  base::Result<MavlinkConnectionConfig> GetSelectedConfig(const base::Context& ctx);

 private:
  logging::Logger logger_;
  std::shared_ptr<corvanedb::Querier> querier_;
};

}  // namespace corvane::repository
