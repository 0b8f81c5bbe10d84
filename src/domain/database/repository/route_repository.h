// Routes with their source and destination rows, checked for use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "domain/database/corvane/querier.h"
#include "infrastructure/logging/logger.h"

namespace corvane::repository {

// A route row with its whole source and destination rows.
struct EnabledRoute {
  std::string ID;
  std::string SourceID;
  std::string DestinationID;
  std::int64_t Enabled = 0;
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
  std::string SourceType;
  std::string DestinationType;
  std::string SourceName;
  std::string DestinationName;
  corvanedb::MediaSource Source;
  corvanedb::MediaDestination Destination;
};

// Keys "id", "source_id", ..., "destination_name", then "Source" and "Destination" in their own forms.
void to_json(nlohmann::ordered_json& j, const EnabledRoute& v);

// Read-only; every error is a database::DatabaseError (database_error.h). Keeps nothing between
// calls. Thread-safe.
class RouteRepository {
 public:
  // `logger` carries the field component "route_repository".
  RouteRepository(logging::Logger logger, std::shared_ptr<corvanedb::Querier> querier)
      : logger_(std::move(logger)), querier_(std::move(querier)) {}

  // The route `id` when it is enabled and its source and destination exist.
  base::Result<EnabledRoute> GetEnabledRoute(const base::Context& ctx, const std::string& id);
  // Every enabled route by creation time; routes whose source or destination cannot be read are
  // left out with a warning.
  base::Result<std::vector<EnabledRoute>> ListEnabledRoutes(const base::Context& ctx);
  // Both rows exist.
  base::Status ValidateRouteComponents(const base::Context& ctx, const std::string& source_id,
                                       const std::string& destination_id);

 private:
  logging::Logger logger_;
  std::shared_ptr<corvanedb::Querier> querier_;
};

}  // namespace corvane::repository
