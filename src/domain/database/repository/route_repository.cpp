#include "domain/database/repository/route_repository.h"

#include "domain/database/corvane/db.h"
#include "domain/database/database_error.h"

namespace corvane::repository {

namespace {

using database::NewDatabaseError;

EnabledRoute Build(const corvanedb::RouteRow& route, corvanedb::MediaSource source,
                   corvanedb::MediaDestination destination) {
  return EnabledRoute{route.ID,         route.SourceID,        route.DestinationID, route.Enabled,
                      route.CreatedAt,  route.UpdatedAt,       route.SourceType,    route.DestinationType,
                      route.SourceName, route.DestinationName, std::move(source),   std::move(destination)};
}

bool IsNoRows(const base::Error& err) { return base::Is(err, corvanedb::ErrNoRows()); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const EnabledRoute& v) {
  j = nlohmann::ordered_json{{"id", v.ID},
                             {"source_id", v.SourceID},
                             {"destination_id", v.DestinationID},
                             {"enabled", v.Enabled},
                             {"created_at", base::FormatRFC3339(v.CreatedAt)},
                             {"updated_at", base::FormatRFC3339(v.UpdatedAt)},
                             {"source_type", v.SourceType},
                             {"destination_type", v.DestinationType},
                             {"source_name", v.SourceName},
                             {"destination_name", v.DestinationName},
                             {"Source", v.Source},
                             {"Destination", v.Destination}};
}

base::Result<EnabledRoute> RouteRepository::GetEnabledRoute(const base::Context& ctx, const std::string& id) {
  auto route = querier_->GetRoute(ctx, id);
  if (!route) {
    if (IsNoRows(route.error())) {
      return base::Fail(NewDatabaseError(database::ROUTE_NOT_FOUND, base::Error("route not found")));
    }
    logger_.WithError(route.error()).Error("Failed to get route");
    return base::Fail(NewDatabaseError(database::DATABASE_OPERATION, route.error()));
  }
  if (route->Enabled != 1) {
    return base::Fail(NewDatabaseError(database::ROUTE_DISABLED, base::Error("cannot use disabled route")));
  }
  auto source = querier_->GetSource(ctx, route->SourceID);
  if (!source) {
    if (IsNoRows(source.error())) {
      return base::Fail(NewDatabaseError(database::ROUTE_INVALID_SOURCE,
                                         base::Error("source specified in route does not exist")));
    }
    logger_.WithError(source.error()).Error("Failed to check source");
    return base::Fail(NewDatabaseError(database::DATABASE_OPERATION, source.error()));
  }
  auto destination = querier_->GetDestination(ctx, route->DestinationID);
  if (!destination) {
    if (IsNoRows(destination.error())) {
      return base::Fail(NewDatabaseError(database::ROUTE_INVALID_DESTINATION,
                                         base::Error("destination specified in route does not exist")));
    }
    logger_.WithError(destination.error()).Error("Failed to check destination");
    return base::Fail(NewDatabaseError(database::DATABASE_OPERATION, destination.error()));
  }
  return Build(*route, std::move(*source), std::move(*destination));
}

base::Result<std::vector<EnabledRoute>> RouteRepository::ListEnabledRoutes(const base::Context& ctx) {
  auto routes = querier_->ListEnabledRoutes(ctx);
  if (!routes) {
    logger_.WithError(routes.error()).Error("Failed to list enabled routes");
    return base::Fail(NewDatabaseError(database::DATABASE_OPERATION, routes.error()));
  }
  std::vector<EnabledRoute> out;
  for (const auto& route : *routes) {
    auto source = querier_->GetSource(ctx, route.SourceID);
    if (!source) {
      logger_.WithError(source.error())
          .WithField("source_id", route.SourceID)
          .Warn("Skipping route with invalid source");
      continue;
    }
    auto destination = querier_->GetDestination(ctx, route.DestinationID);
    if (!destination) {
      logger_.WithError(destination.error())
          .WithField("destination_id", route.DestinationID)
          .Warn("Skipping route with invalid destination");
      continue;
    }
    out.push_back(Build(route, std::move(*source), std::move(*destination)));
  }
  return out;
}

base::Status RouteRepository::ValidateRouteComponents(const base::Context& ctx, const std::string& source_id,
                                                      const std::string& destination_id) {
  auto source = querier_->GetSource(ctx, source_id);
  if (!source) {
    if (IsNoRows(source.error())) {
      return base::Fail(
          NewDatabaseError(database::ROUTE_INVALID_SOURCE, base::Error("source does not exist")));
    }
    return base::Fail(NewDatabaseError(database::DATABASE_OPERATION, source.error()));
  }
  auto destination = querier_->GetDestination(ctx, destination_id);
  if (!destination) {
    if (IsNoRows(destination.error())) {
      return base::Fail(
          NewDatabaseError(database::ROUTE_INVALID_DESTINATION, base::Error("destination does not exist")));
    }
    return base::Fail(NewDatabaseError(database::DATABASE_OPERATION, destination.error()));
  }
  return base::Ok();
}

}  // namespace corvane::repository
