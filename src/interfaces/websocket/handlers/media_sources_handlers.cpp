// The MediaSource family. Actions, in registration order:
//   "media.sources.all", ".get", ".create", ".update", ".delete"
#include <string>
#include <vector>

#include "base/random.h"
#include "domain/database/corvane/querier.h"
#include "domain/media/config.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/validation/validator.h"
#include "interfaces/websocket/handlers/catalog_common.h"
#include "interfaces/websocket/handlers/catalog_payloads.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kDbFailed = "DATABASE_OPERATION_FAILED";
constexpr const char* kInvalidConfig = "SOURCE_INVALID_CONFIG";

struct MediaSourcesGetParams {
  std::string id;
  static auto Describe() {
    using P = MediaSourcesGetParams;
    return validation::Record<P>("MediaSourcesGetParams", validation::Field(&P::id, "id"));
  }
};

struct CreateSourceParams {
  std::string name;
  std::string type;
  nlohmann::ordered_json config;  // null when absent or null
  static auto Describe() {
    using P = CreateSourceParams;
    return validation::Record<P>("CreateSourceParams", validation::Field(&P::name, "name"),
                                 validation::Field(&P::type, "type"),
                                 validation::Field(&P::config, "config"));
  }
};

struct UpdateSourceParams {
  std::string id;
  std::string name;
  nlohmann::ordered_json config;
  static auto Describe() {
    using P = UpdateSourceParams;
    return validation::Record<P>("UpdateSourceParams", validation::Field(&P::id, "id"),
                                 validation::Field(&P::name, "name"),
                                 validation::Field(&P::config, "config"));
  }
};

// The validated source types with their labels in messages.
struct SourceKind {
  const char* type;
  const char* label;
  base::Result<std::string> (*normalise)(const validation::Validator&, const std::string&);
};

template <class C>
base::Result<std::string> NormaliseAs(const validation::Validator& validator, const std::string& text) {
  C record;
  if (auto st = validator.ValidateJSON(text, &record); !st) return base::Fail(st.error());
  return validation::ToJSON(record).dump();
}

constexpr SourceKind kKinds[] = {
    {"udp", "UDP", &NormaliseAs<media::UDPSourceConfig>},
    {"rtsp", "RTSP", &NormaliseAs<media::RTSPSourceConfig>},
    {"raspberrypi", "Raspberry Pi", &NormaliseAs<media::RaspberryPiSourceConfig>},
};

const SourceKind* FindKind(const std::string& type) {
  for (const auto& kind : kKinds) {
    if (type == kind.type) return &kind;
  }
  return nullptr;
}

struct MediaSourceHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  // The reply record of one row; camera passwords are masked.
  message::Json SourceJSON(const corvanedb::MediaSource& row) const {
    std::string why;
    auto config = unmarshalConfig(row.Config, &why);
    if (!why.empty()) logger.WithError(base::Error(why)).Warn("Unable to unmarshal config; using empty map");
    return message::Json{{"id", row.ID},
                         {"name", row.Name},
                         {"type", row.Type},
                         {"config", MaskSourceConfig(std::move(config))},
                         {"created_at", TimeText(row.CreatedAt)},
                         {"updated_at", TimeText(row.UpdatedAt)},
                         {"enabled", false}};
  }

  message::Json TableJSON(const std::vector<corvanedb::MediaSource>& rows, bool empty_as_null) const {
    if (rows.empty() && empty_as_null) return nullptr;
    message::Json out = message::Json::array();
    for (const auto& row : rows) out.push_back(SourceJSON(row));
    return out;
  }

  base::Status HandleMediaSourcesAll(const base::Context& ctx, const relay::Request& request,
                                     const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Listing all media sources");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto rows = (*querier)->ListSources(ctx);
    if (!rows) {
      logger.WithError(rows.error()).Error("Failed to list media sources");
      return response.SendError(kDbFailed, "Failed to list media sources");
    }
    return response.SendSuccess(TableJSON(*rows, false));
  }

  base::Status HandleMediaSourcesGet(const base::Context& ctx, const relay::Request& request,
                                     const relay::Response& response) {
    MediaSourcesGetParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"source_id", params.id}})
        .Info("Getting media source");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto row = (*querier)->GetSource(ctx, params.id);
    if (!row) {
      if (IsNoRows(row.error())) return response.SendError("SOURCE_NOT_FOUND", "Source not found");
      logger.WithError(row.error()).Error("Failed to get media source");
      return response.SendError(kDbFailed, "Failed to get media source");
    }
    return response.SendSuccess(SourceJSON(*row));
  }

  base::Status HandleMediaSourcesCreate(const base::Context& ctx, const relay::Request& request,
                                        const relay::Response& response) {
    CreateSourceParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (!ObjectOrNull(params.config, "CreateSourceParams", response, replied)) return replied;
    logger
        .WithFields(
            {{"session_id", request.SessionID}, {"source_name", params.name}, {"source_type", params.type}})
        .Info("Creating media source");

    auto text = CompactJSON(params.config);
    if (!text) {
      logger.WithError(text.error()).Error("Failed to marshal source config");
      return response.SendError(kInvalidConfig, "Failed to process source configuration");
    }
    auto validator = Lookup(di::kValidator);
    if (!validator) return response.SendError("SERVICE_UNAVAILABLE", validator.error().Message());
    std::string config = *text;
    if (const auto* kind = FindKind(params.type)) {
      auto normalised = kind->normalise(**validator, config);
      if (!normalised) {
        logger.WithError(normalised.error())
            .Error(fmt::format("Invalid {} source configuration", kind->label));
        return response.SendError(kInvalidConfig, fmt::format("Invalid {} source configuration: {}",
                                                              kind->label, normalised.error().Message()));
      }
      config = std::move(*normalised);
    }

    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto existing = (*querier)->ListSources(ctx);
    if (!existing) {
      logger.WithError(existing.error()).Error("Failed to list sources to check for duplicates");
      return response.SendError(kDbFailed, "Failed to check for duplicates");
    }
    for (const auto& row : *existing) {
      if (row.Name == params.name)
        return response.SendError("SOURCE_ALREADY_EXISTS", "A source with this name already exists");
    }

    const auto now = std::chrono::system_clock::now();
    corvanedb::CreateSourceParams insert{base::NewUUID(), params.name, params.type, config, now, now};
    if (auto st = (*querier)->CreateSource(ctx, insert); !st)
      return response.SendError(kDbFailed, "Failed to create media source");
    auto rows = (*querier)->ListSources(ctx);
    if (!rows) return response.SendError(kDbFailed, "Source created but failed to retrieve updated list");
    return response.SendSuccess(TableJSON(*rows, true));
  }

  base::Status HandleMediaSourcesUpdate(const base::Context& ctx, const relay::Request& request,
                                        const relay::Response& response) {
    UpdateSourceParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (!ObjectOrNull(params.config, "UpdateSourceParams", response, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"source_id", params.id}})
        .Info("Updating media source");

    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto row = (*querier)->GetSource(ctx, params.id);
    if (!row) {
      if (IsNoRows(row.error())) return response.SendError("SOURCE_NOT_FOUND", "Source not found");
      return response.SendError(kDbFailed, "Failed to get media source");
    }
    const auto now = std::chrono::system_clock::now();

    std::string config = row->Config;
    if (!params.config.is_null()) {
      // A URL sent back with its password masked keeps the stored password.
      RestoreMaskedPassword(params.config, row->Config);
      auto text = CompactJSON(params.config);
      if (!text) return response.SendError(kInvalidConfig, "Failed to marshal updated config");
      auto validator = Lookup(di::kValidator);
      if (!validator) return response.SendError("SERVICE_UNAVAILABLE", validator.error().Message());
      config = *text;
      if (const auto* kind = FindKind(row->Type)) {
        auto normalised = kind->normalise(**validator, config);
        if (!normalised)
          return response.SendError(kInvalidConfig, fmt::format("Invalid {} source configuration: {}",
                                                                kind->label, normalised.error().Message()));
        config = std::move(*normalised);
      }
    }

    corvanedb::UpdateSourceParams update{params.name, config, now, params.id};
    if (auto st = (*querier)->UpdateSource(ctx, update); !st)
      return response.SendError(kDbFailed, "Failed to update media source");
    auto rows = (*querier)->ListSources(ctx);
    if (!rows) return response.SendError(kDbFailed, "Source updated but failed to retrieve updated list");
    return response.SendSuccess(TableJSON(*rows, true));
  }

  base::Status HandleMediaSourcesDelete(const base::Context& ctx, const relay::Request& request,
                                        const relay::Response& response) {
    MediaSourcesGetParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"source_id", params.id}})
        .Info("Deleting media source");

    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto row = (*querier)->GetSource(ctx, params.id);
    if (!row) {
      if (IsNoRows(row.error())) return response.SendError("SOURCE_NOT_FOUND", "Source not found");
      return response.SendError(kDbFailed, "Failed to check media source");
    }
    auto routes = (*querier)->ListRoutesBySource(ctx, params.id);
    if (!routes) return response.SendError(kDbFailed, "Failed to check if source is used in routes");
    for (const auto& route : *routes) {
      if (route.Enabled == 1)
        return response.SendError(
            "SOURCE_IN_USE",
            "Cannot delete source that is currently streaming. Please disable the route first.");
    }

    // The source and its routes go together or not at all.
    std::string failed_route;
    bool routes_failed = false;
    auto deleted =
        RunInTransaction(ctx, container.lock(), **querier, [&](corvanedb::Querier& q) -> base::Status {
          for (const auto& route : *routes) {
            if (auto st = q.DeleteRoute(ctx, route.ID); !st) {
              routes_failed = true;
              failed_route = route.ID;
              return st;
            }
          }
          return q.DeleteSource(ctx, params.id);
        });
    if (!deleted) {
      if (routes_failed) {
        logger.WithError(deleted.error()).WithField("route_id", failed_route).Error("Failed to delete route");
        return response.SendError(kDbFailed, "Failed to delete associated routes");
      }
      logger.WithError(deleted.error()).Error("Failed to delete media source");
      return response.SendError(kDbFailed, "Failed to delete media source");
    }

    auto rows = (*querier)->ListSources(ctx);
    if (!rows) {
      logger.WithError(rows.error()).Error("Failed to list media sources after deletion");
      return response.SendError(kDbFailed, "Source deleted but failed to retrieve updated list");
    }
    return response.SendSuccess(TableJSON(*rows, true));
  }
};

}  // namespace

void registerMediaSourceHandlers(MessageRouter& router) {
  auto family = std::make_shared<MediaSourceHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("media.sources.all", &MediaSourceHandlers::HandleMediaSourcesAll);
  bind("media.sources.get", &MediaSourceHandlers::HandleMediaSourcesGet);
  bind("media.sources.create", &MediaSourceHandlers::HandleMediaSourcesCreate);
  bind("media.sources.update", &MediaSourceHandlers::HandleMediaSourcesUpdate);
  bind("media.sources.delete", &MediaSourceHandlers::HandleMediaSourcesDelete);
}

}  // namespace corvane::handlers
