// The MediaDestination family. Actions, in registration order:
//   "media.destinations.all", ".get", ".create", ".update", ".delete"
#include <array>
#include <string>
#include <vector>

#include "base/random.h"
#include "domain/database/corvane/querier.h"
#include "domain/session/webrtc_config.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/validation/validator.h"
#include "interfaces/websocket/handlers/catalog_common.h"
#include "interfaces/websocket/handlers/catalog_payloads.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kDbFailed = "DATABASE_OPERATION_FAILED";
constexpr const char* kInvalidConfig = "DESTINATION_INVALID_CONFIG";
constexpr std::array<const char*, 6> kTypes = {"rtmp", "hls", "http", "file", "webrtc", "rtsp"};

struct MediaDestinationsGetParams {
  std::string id;
  static auto Describe() {
    using P = MediaDestinationsGetParams;
    return validation::Record<P>("MediaDestinationsGetParams", validation::Field(&P::id, "id"));
  }
};

struct CreateDestinationParams {
  std::string name;
  std::string type;
  nlohmann::ordered_json config;
  static auto Describe() {
    using P = CreateDestinationParams;
    return validation::Record<P>("CreateDestinationParams", validation::Field(&P::name, "name"),
                                 validation::Field(&P::type, "type"),
                                 validation::Field(&P::config, "config"));
  }
};

struct UpdateDestinationParams {
  std::string id;
  std::optional<std::string> name;
  nlohmann::ordered_json config;
  static auto Describe() {
    using P = UpdateDestinationParams;
    return validation::Record<P>("UpdateDestinationParams", validation::Field(&P::id, "id"),
                                 validation::Field(&P::name, "name"),
                                 validation::Field(&P::config, "config"));
  }
};

struct MediaDestinationHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  static message::Json DestinationJSON(const corvanedb::MediaDestination& row) {
    return message::Json{{"id", row.ID},
                         {"name", row.Name},
                         {"type", row.Type},
                         {"config", unmarshalConfig(row.Config)},
                         {"created_at", TimeText(row.CreatedAt)},
                         {"updated_at", TimeText(row.UpdatedAt)},
                         {"enabled", false}};
  }

  static message::Json TableJSON(const std::vector<corvanedb::MediaDestination>& rows) {
    message::Json out = message::Json::array();
    for (const auto& row : rows) out.push_back(DestinationJSON(row));
    return out;
  }

  // The "webrtc" configuration in its stored form, or the reply for a failure (sent).
  std::optional<std::string> NormaliseWebRTC(const std::string& text, const relay::Response& response,
                                             base::Status& replied) const {
    auto validator = Lookup(di::kValidator);
    if (!validator) {
      replied = response.SendError("SERVICE_UNAVAILABLE", validator.error().Message());
      return std::nullopt;
    }
    session::WebRTCConfig record;
    if (auto st = (*validator)->ValidateJSON(text, &record); !st) {
      logger.WithError(st.error()).Error("Invalid WebRTC destination configuration");
      replied = response.SendError(kInvalidConfig,
                                   "Invalid WebRTC destination configuration: " + st.error().Message());
      return std::nullopt;
    }
    return validation::ToJSON(record).dump();
  }

  base::Status HandleMediaDestinationsAll(const base::Context& ctx, const relay::Request& request,
                                          const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Listing all media destinations");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto rows = (*querier)->ListDestinations(ctx);
    if (!rows) return response.SendError("INTERNAL_ERROR", "Failed to list media destinations");
    return response.SendSuccess(TableJSON(*rows));
  }

  base::Status HandleMediaDestinationsGet(const base::Context& ctx, const relay::Request& request,
                                          const relay::Response& response) {
    MediaDestinationsGetParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"destination_id", params.id}})
        .Info("Getting media destination");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto row = (*querier)->GetDestination(ctx, params.id);
    if (!row) {
      if (IsNoRows(row.error())) return response.SendError("DESTINATION_NOT_FOUND", "Destination not found");
      logger.WithError(row.error()).Error("Failed to get media destination");
      return response.SendError(kDbFailed, "Failed to get media destination");
    }
    return response.SendSuccess(DestinationJSON(*row));
  }

  base::Status HandleMediaDestinationsCreate(const base::Context& ctx, const relay::Request& request,
                                             const relay::Response& response) {
    CreateDestinationParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (!ObjectOrNull(params.config, "CreateDestinationParams", response, replied)) return replied;
    logger
        .WithFields({{"session_id", request.SessionID},
                     {"destination_name", params.name},
                     {"destination_type", params.type}})
        .Info("Creating media destination");

    bool known = false;
    for (const char* type : kTypes) known = known || params.type == type;
    if (!known)
      return response.SendError(
          "DESTINATION_INVALID_TYPE",
          "Invalid destination type. Must be one of: rtmp, hls, http, file, webrtc, rtsp");
    auto text = CompactJSON(params.config);
    if (!text) return response.SendError(kInvalidConfig, "Failed to process destination configuration");

    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto existing = (*querier)->ListDestinations(ctx);
    if (!existing) return response.SendError(kDbFailed, "Failed to check for duplicates");
    for (const auto& row : *existing) {
      if (row.Name == params.name)
        return response.SendError("DESTINATION_ALREADY_EXISTS",
                                  "A destination with this name already exists");
    }

    std::string config = *text;
    if (params.type == "webrtc") {
      auto normalised = NormaliseWebRTC(config, response, replied);
      if (!normalised) return replied;
      config = std::move(*normalised);
    }

    const auto now = std::chrono::system_clock::now();
    corvanedb::CreateDestinationParams insert{base::NewUUID(), params.name, params.type, config, now, now};
    if (auto st = (*querier)->CreateDestination(ctx, insert); !st)
      return response.SendError(kDbFailed, "Failed to create media destination");
    auto rows = (*querier)->ListDestinations(ctx);
    if (!rows)
      return response.SendError(kDbFailed, "Destination created but failed to retrieve updated list");
    return response.SendSuccess(TableJSON(*rows));
  }

  base::Status HandleMediaDestinationsUpdate(const base::Context& ctx, const relay::Request& request,
                                             const relay::Response& response) {
    UpdateDestinationParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (!ObjectOrNull(params.config, "UpdateDestinationParams", response, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"destination_id", params.id}})
        .Info("Updating media destination");

    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto row = (*querier)->GetDestination(ctx, params.id);
    if (!row) {
      if (IsNoRows(row.error())) return response.SendError("DESTINATION_NOT_FOUND", "Destination not found");
      return response.SendError(kDbFailed, "Failed to get media destination");
    }
    const auto now = std::chrono::system_clock::now();

    if (params.name) {
      auto existing = (*querier)->ListDestinations(ctx);
      if (!existing) return response.SendError(kDbFailed, "Failed to check for duplicates");
      for (const auto& other : *existing) {
        if (other.ID != row->ID && other.Name == *params.name)
          return response.SendError("DESTINATION_ALREADY_EXISTS",
                                    "Another destination with this name already exists");
      }
    }

    std::string config = row->Config;
    if (!params.config.is_null()) {
      auto text = CompactJSON(params.config);
      if (!text)
        return response.SendError(kInvalidConfig, "Failed to process updated destination configuration");
      config = *text;
      if (row->Type == "webrtc") {
        auto normalised = NormaliseWebRTC(config, response, replied);
        if (!normalised) return replied;
        config = std::move(*normalised);
      }
    }

    corvanedb::UpdateDestinationParams update{params.name.value_or(""), config, now, params.id};
    if (auto st = (*querier)->UpdateDestination(ctx, update); !st)
      return response.SendError(kDbFailed, "Failed to update media destination");
    auto rows = (*querier)->ListDestinations(ctx);
    if (!rows)
      return response.SendError(kDbFailed, "Destination updated but failed to retrieve updated list");
    return response.SendSuccess(TableJSON(*rows));
  }

  base::Status HandleMediaDestinationsDelete(const base::Context& ctx, const relay::Request& request,
                                             const relay::Response& response) {
    const message::Json* id_value = PayloadKey(request, "id");
    if (id_value == nullptr) return response.SendError("INVALID_PAYLOAD", "Destination ID is required");
    if (!id_value->is_string() || id_value->get_ref<const std::string&>().empty())
      return response.SendError("INVALID_ID", "Destination ID must be a non-empty string");
    const std::string id = id_value->get<std::string>();
    logger.WithFields({{"session_id", request.SessionID}, {"destination_id", id}})
        .Info("Deleting media destination");

    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto row = (*querier)->GetDestination(ctx, id);
    if (!row) {
      if (IsNoRows(row.error())) return response.SendError("DESTINATION_NOT_FOUND", "Destination not found");
      return response.SendError(kDbFailed, "Failed to check media destination");
    }
    auto routes = (*querier)->ListRoutesByDestination(ctx, id);
    if (!routes) return response.SendError(kDbFailed, "Failed to check if destination is used in routes");
    if (!routes->empty())
      return response.SendError("DESTINATION_IN_USE", "Cannot delete destination that is used in routes");
    if (auto st = (*querier)->DeleteDestination(ctx, id); !st)
      return response.SendError(kDbFailed, "Failed to delete media destination");
    auto rows = (*querier)->ListDestinations(ctx);
    if (!rows)
      return response.SendError(kDbFailed, "Destination deleted but failed to retrieve updated list");
    return response.SendSuccess(TableJSON(*rows));
  }
};

}  // namespace

void registerMediaDestinationHandlers(MessageRouter& router) {
  auto family = std::make_shared<MediaDestinationHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("media.destinations.all", &MediaDestinationHandlers::HandleMediaDestinationsAll);
  bind("media.destinations.get", &MediaDestinationHandlers::HandleMediaDestinationsGet);
  bind("media.destinations.create", &MediaDestinationHandlers::HandleMediaDestinationsCreate);
  bind("media.destinations.update", &MediaDestinationHandlers::HandleMediaDestinationsUpdate);
  bind("media.destinations.delete", &MediaDestinationHandlers::HandleMediaDestinationsDelete);
}

}  // namespace corvane::handlers
