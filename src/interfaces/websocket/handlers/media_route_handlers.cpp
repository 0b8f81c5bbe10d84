// The MediaRoute family. Actions, in registration order:
//   "media.routes.all", ".get", ".create", ".update", ".delete", ".by_source", ".by_destination",
//   ".enabled"
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/random.h"
#include "domain/database/corvane/querier.h"
#include "infrastructure/di/keys.h"
#include "interfaces/websocket/handlers/catalog_common.h"
#include "interfaces/websocket/handlers/catalog_payloads.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kDbFailed = "DATABASE_OPERATION_FAILED";

// A required id key: the failure's code and message, or the id.
struct IdRule {
  const char* key;
  const char* missing;  // absent or null
  const char* wrong;    // not a string, or empty
};
constexpr IdRule kRouteId{"id", "Route ID is required", "Route ID must be a non-empty string"};
constexpr IdRule kSourceId{"source_id", "Source ID is required", "Source ID must be a non-empty string"};
constexpr IdRule kDestinationId{"destination_id", "Destination ID is required",
                                "Destination ID must be a non-empty string"};

struct Refusal {
  const char* code;
  const char* message;
};

template <class T>
using Checked = std::variant<T, Refusal>;

Checked<std::string> RequiredId(const relay::Request& request, const IdRule& rule) {
  const auto* value = PayloadKey(request, rule.key);
  if (value == nullptr) return Refusal{"INVALID_PAYLOAD", rule.missing};
  if (!value->is_string() || value->get_ref<const std::string&>().empty())
    return Refusal{"INVALID_ID", rule.wrong};
  return value->get<std::string>();
}

// An optional end of an update: "" when absent, null or empty.
Checked<std::string> OptionalId(const relay::Request& request, const char* key, const char* wrong) {
  const auto* value = PayloadKey(request, key);
  if (value == nullptr) return std::string();
  if (!value->is_string()) return Refusal{"INVALID_PAYLOAD", wrong};
  return value->get<std::string>();
}

Checked<std::optional<bool>> OptionalEnabled(const relay::Request& request) {
  const auto* value = PayloadKey(request, "enabled");
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) return Refusal{"INVALID_PAYLOAD", "Enabled must be a boolean"};
  return std::optional<bool>(value->get<bool>());
}

message::Json RouteJSON(const corvanedb::RouteRow& row) {
  return message::Json{{"id", row.ID},
                       {"source_id", row.SourceID},
                       {"destination_id", row.DestinationID},
                       {"enabled", row.Enabled == 1},
                       {"created_at", TimeText(row.CreatedAt)},
                       {"updated_at", TimeText(row.UpdatedAt)},
                       {"source_type", row.SourceType},
                       {"destination_type", row.DestinationType},
                       {"source_name", row.SourceName},
                       {"destination_name", row.DestinationName}};
}

message::Json RoutesJSON(const std::vector<corvanedb::RouteRow>& rows) {
  message::Json out = message::Json::array();
  for (const auto& row : rows) out.push_back(RouteJSON(row));
  return out;
}

struct MediaRouteHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  base::Status DbFailure(const relay::Response& response, const base::Error& err, const char* text) const {
    logger.WithError(err).Error(text);
    return response.SendError(kDbFailed, text);
  }

  // The list after a change, or its failure logged and answered.
  base::Status AnswerWithRoutes(const base::Context& ctx, corvanedb::Querier& q,
                                const relay::Response& response, const char* log_text,
                                const char* message) const {
    auto rows = q.ListRoutes(ctx);
    if (!rows) {
      logger.WithError(rows.error()).Error(log_text);
      return response.SendError(kDbFailed, message);
    }
    return response.SendSuccess(RoutesJSON(*rows));
  }

  base::Status HandleMediaRoutesAll(const base::Context& ctx, const relay::Request& request,
                                    const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Listing all media routes");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    return AnswerWithRoutes(ctx, **querier, response, "Failed to list media routes",
                            "Failed to list media routes");
  }

  base::Status HandleMediaRoutesGet(const base::Context& ctx, const relay::Request& request,
                                    const relay::Response& response) {
    auto id = RequiredId(request, kRouteId);
    if (auto* r = std::get_if<Refusal>(&id)) return response.SendError(r->code, r->message);
    const auto& route_id = std::get<std::string>(id);
    logger.WithFields({{"session_id", request.SessionID}, {"route_id", route_id}})
        .Info("Getting media route");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto row = (*querier)->GetRoute(ctx, route_id);
    if (!row) {
      if (IsNoRows(row.error())) return response.SendError("ROUTE_NOT_FOUND", "Route not found");
      return DbFailure(response, row.error(), "Failed to get media route");
    }
    return response.SendSuccess(RouteJSON(*row));
  }

  // Tests that `source_id` and `destination_id` name rows; nothing when both do, else the reply sent.
  std::optional<base::Status> CheckEnds(const base::Context& ctx, corvanedb::Querier& q,
                                        const relay::Response& response, const std::string& source_id,
                                        const std::string& destination_id) const {
    if (!source_id.empty()) {
      if (auto s = q.GetSource(ctx, source_id); !s) {
        if (IsNoRows(s.error())) return response.SendError("ROUTE_INVALID_SOURCE", "Source does not exist");
        return DbFailure(response, s.error(), "Failed to check source");
      }
    }
    if (!destination_id.empty()) {
      if (auto d = q.GetDestination(ctx, destination_id); !d) {
        if (IsNoRows(d.error()))
          return response.SendError("ROUTE_INVALID_DESTINATION", "Destination does not exist");
        return DbFailure(response, d.error(), "Failed to check destination");
      }
    }
    return std::nullopt;
  }

  std::optional<base::Status> CheckPairFree(const base::Context& ctx, corvanedb::Querier& q,
                                            const relay::Response& response, const std::string& source_id,
                                            const std::string& destination_id) const {
    auto existing = q.GetRouteBySourceAndDestination(ctx, {source_id, destination_id});
    if (existing)
      return response.SendError("ROUTE_ALREADY_EXISTS",
                                "A route already exists between this source and destination");
    if (!IsNoRows(existing.error()))
      return DbFailure(response, existing.error(), "Failed to check for existing route");
    return std::nullopt;
  }

  base::Status HandleMediaRoutesCreate(const base::Context& ctx, const relay::Request& request,
                                       const relay::Response& response) {
    auto source = RequiredId(request, kSourceId);
    if (auto* r = std::get_if<Refusal>(&source)) return response.SendError(r->code, r->message);
    auto destination = RequiredId(request, kDestinationId);
    if (auto* r = std::get_if<Refusal>(&destination)) return response.SendError(r->code, r->message);
    auto enabled = OptionalEnabled(request);
    if (auto* r = std::get_if<Refusal>(&enabled)) return response.SendError(r->code, r->message);
    const auto& source_id = std::get<std::string>(source);
    const auto& destination_id = std::get<std::string>(destination);
    logger
        .WithFields(
            {{"session_id", request.SessionID}, {"source_id", source_id}, {"destination_id", destination_id}})
        .Info("Creating media route");

    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    if (auto sent = CheckEnds(ctx, **querier, response, source_id, destination_id)) return *sent;
    if (auto sent = CheckPairFree(ctx, **querier, response, source_id, destination_id)) return *sent;

    const auto now = std::chrono::system_clock::now();
    const bool on = std::get<std::optional<bool>>(enabled).value_or(true);
    corvanedb::CreateRouteParams insert{base::NewUUID(), source_id, destination_id, on ? 1 : 0, now, now};
    if (auto st = (*querier)->CreateRoute(ctx, insert); !st)
      return DbFailure(response, st.error(), "Failed to create media route");
    return AnswerWithRoutes(ctx, **querier, response, "Failed to list media routes after creation",
                            "Route created but failed to retrieve updated list");
  }

  base::Status HandleMediaRoutesUpdate(const base::Context& ctx, const relay::Request& request,
                                       const relay::Response& response) {
    auto id = RequiredId(request, kRouteId);
    if (auto* r = std::get_if<Refusal>(&id)) return response.SendError(r->code, r->message);
    auto source = OptionalId(request, "source_id", "Source ID must be a string");
    if (auto* r = std::get_if<Refusal>(&source)) return response.SendError(r->code, r->message);
    auto destination = OptionalId(request, "destination_id", "Destination ID must be a string");
    if (auto* r = std::get_if<Refusal>(&destination)) return response.SendError(r->code, r->message);
    auto enabled = OptionalEnabled(request);
    if (auto* r = std::get_if<Refusal>(&enabled)) return response.SendError(r->code, r->message);
    const auto& route_id = std::get<std::string>(id);
    const auto& source_id = std::get<std::string>(source);
    const auto& destination_id = std::get<std::string>(destination);
    logger.WithFields({{"session_id", request.SessionID}, {"route_id", route_id}})
        .Info("Updating media route");

    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto route = (*querier)->GetRoute(ctx, route_id);
    if (!route) {
      if (IsNoRows(route.error())) return response.SendError("ROUTE_NOT_FOUND", "Route not found");
      return DbFailure(response, route.error(), "Failed to get media route");
    }
    const std::string new_source = source_id.empty() ? route->SourceID : source_id;
    const std::string new_destination = destination_id.empty() ? route->DestinationID : destination_id;
    if (auto sent = CheckEnds(ctx, **querier, response, new_source != route->SourceID ? new_source : "",
                              new_destination != route->DestinationID ? new_destination : ""))
      return *sent;
    if (new_source != route->SourceID || new_destination != route->DestinationID) {
      if (auto sent = CheckPairFree(ctx, **querier, response, new_source, new_destination)) return *sent;
    }

    const bool on = std::get<std::optional<bool>>(enabled).value_or(route->Enabled == 1);
    corvanedb::UpdateRouteParams update;
    if (!source_id.empty()) update.SourceID = source_id;
    if (!destination_id.empty()) update.DestinationID = destination_id;
    update.Enabled = on ? 1 : 0;
    update.UpdatedAt = std::chrono::system_clock::now();
    update.ID = route_id;
    if (auto st = (*querier)->UpdateRoute(ctx, update); !st)
      return DbFailure(response, st.error(), "Failed to update media route");
    return AnswerWithRoutes(ctx, **querier, response, "Failed to list media routes after update",
                            "Route updated but failed to retrieve updated list");
  }

  base::Status HandleMediaRoutesDelete(const base::Context& ctx, const relay::Request& request,
                                       const relay::Response& response) {
    auto id = RequiredId(request, kRouteId);
    if (auto* r = std::get_if<Refusal>(&id)) return response.SendError(r->code, r->message);
    const auto& route_id = std::get<std::string>(id);
    logger.WithFields({{"session_id", request.SessionID}, {"route_id", route_id}})
        .Info("Deleting media route");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    if (auto row = (*querier)->GetRoute(ctx, route_id); !row) {
      if (IsNoRows(row.error())) return response.SendError("ROUTE_NOT_FOUND", "Route not found");
      return DbFailure(response, row.error(), "Failed to check media route");
    }
    if (auto st = (*querier)->DeleteRoute(ctx, route_id); !st)
      return DbFailure(response, st.error(), "Failed to delete media route");
    return AnswerWithRoutes(ctx, **querier, response, "Failed to list media routes after deletion",
                            "Route deleted but failed to retrieve updated list");
  }

  base::Status HandleMediaRoutesBySource(const base::Context& ctx, const relay::Request& request,
                                         const relay::Response& response) {
    auto id = RequiredId(request, kSourceId);
    if (auto* r = std::get_if<Refusal>(&id)) return response.SendError(r->code, r->message);
    const auto& source_id = std::get<std::string>(id);
    logger.WithFields({{"session_id", request.SessionID}, {"source_id", source_id}})
        .Info("Listing routes by source");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    if (auto s = (*querier)->GetSource(ctx, source_id); !s) {
      if (IsNoRows(s.error())) return response.SendError("SOURCE_NOT_FOUND", "Source not found");
      return DbFailure(response, s.error(), "Failed to check source");
    }
    auto rows = (*querier)->ListRoutesBySource(ctx, source_id);
    if (!rows) return DbFailure(response, rows.error(), "Failed to list routes by source");
    return response.SendSuccess(RoutesJSON(*rows));
  }

  base::Status HandleMediaRoutesByDestination(const base::Context& ctx, const relay::Request& request,
                                              const relay::Response& response) {
    auto id = RequiredId(request, kDestinationId);
    if (auto* r = std::get_if<Refusal>(&id)) return response.SendError(r->code, r->message);
    const auto& destination_id = std::get<std::string>(id);
    logger.WithFields({{"session_id", request.SessionID}, {"destination_id", destination_id}})
        .Info("Listing routes by destination");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    if (auto d = (*querier)->GetDestination(ctx, destination_id); !d) {
      if (IsNoRows(d.error())) return response.SendError("DESTINATION_NOT_FOUND", "Destination not found");
      return DbFailure(response, d.error(), "Failed to check destination");
    }
    auto rows = (*querier)->ListRoutesByDestination(ctx, destination_id);
    if (!rows) return DbFailure(response, rows.error(), "Failed to list routes by destination");
    return response.SendSuccess(RoutesJSON(*rows));
  }

  base::Status HandleMediaRoutesEnabled(const base::Context& ctx, const relay::Request& request,
                                        const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Trace("Listing enabled media routes");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto rows = (*querier)->ListEnabledRoutes(ctx);
    if (!rows) return DbFailure(response, rows.error(), "Failed to list enabled media routes");
    return response.SendSuccess(RoutesJSON(*rows));
  }
};

}  // namespace

void registerMediaRouteHandlers(MessageRouter& router) {
  auto family = std::make_shared<MediaRouteHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("media.routes.all", &MediaRouteHandlers::HandleMediaRoutesAll);
  bind("media.routes.get", &MediaRouteHandlers::HandleMediaRoutesGet);
  bind("media.routes.create", &MediaRouteHandlers::HandleMediaRoutesCreate);
  bind("media.routes.update", &MediaRouteHandlers::HandleMediaRoutesUpdate);
  bind("media.routes.delete", &MediaRouteHandlers::HandleMediaRoutesDelete);
  bind("media.routes.by_source", &MediaRouteHandlers::HandleMediaRoutesBySource);
  bind("media.routes.by_destination", &MediaRouteHandlers::HandleMediaRoutesByDestination);
  bind("media.routes.enabled", &MediaRouteHandlers::HandleMediaRoutesEnabled);
}

}  // namespace corvane::handlers
