// The MAVLinkConfig family. Actions, in registration order:
//   "mavlink.config.create", ".update", ".get", ".list", ".delete"
#include <string>

#include "base/random.h"
#include "domain/database/corvane/querier.h"
#include "infrastructure/di/keys.h"
#include "interfaces/websocket/handlers/catalog_common.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kNotFound = "configuration not found";

// The editable fields of a configuration.
struct ConfigParams {
  std::string Name;
  std::string Protocol;
  std::string Address;
  std::string Dialect;

  void applyDefaults() {
    if (Dialect.empty()) Dialect = "common";
  }
  corvanedb::CreateMavlinkConfigParams createConfigParams(const std::string& id) const {
    const auto now = std::chrono::system_clock::now();
    return {id, Name, Protocol, Address, Dialect, now, now};
  }
};

struct MAVLinkConfigCreateParams {
  std::string name, protocol, address, dialect;
  static auto Describe() {
    using P = MAVLinkConfigCreateParams;
    return validation::Record<P>("MAVLinkConfigCreateParams", validation::Field(&P::name, "name"),
                                 validation::Field(&P::protocol, "protocol"),
                                 validation::Field(&P::address, "address"),
                                 validation::Field(&P::dialect, "dialect"));
  }
  ConfigParams Config() const { return {name, protocol, address, dialect}; }
};

struct MAVLinkConfigUpdateParams {
  std::string id, name, protocol, address, dialect;
  static auto Describe() {
    using P = MAVLinkConfigUpdateParams;
    return validation::Record<P>(
        "MAVLinkConfigUpdateParams", validation::Field(&P::id, "id"), validation::Field(&P::name, "name"),
        validation::Field(&P::protocol, "protocol"), validation::Field(&P::address, "address"),
        validation::Field(&P::dialect, "dialect"));
  }
  ConfigParams Config() const { return {name, protocol, address, dialect}; }
};

struct MAVLinkConfigIDParams {
  std::string id;
  static auto Describe() {
    using P = MAVLinkConfigIDParams;
    return validation::Record<P>("MAVLinkConfigIDParams", validation::Field(&P::id, "id"));
  }
};

message::Json ConfigsJSON(const std::vector<corvanedb::MavlinkConfig>& rows) {
  message::Json out = message::Json::array();
  for (const auto& row : rows) out.push_back(MAVLinkConfigResponse(row));
  return out;
}

struct MAVLinkConfigHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  // The failure of ensureConfigExists as its reply.
  static base::Status Missing(const relay::Response& response, const base::Error& err) {
    if (err.Message() == kNotFound) return response.SendError("NOT_FOUND", kNotFound);
    return response.SendError("INTERNAL_ERROR", "error checking configuration");
  }

  base::Status HandleMAVLinkConfigCreate(const base::Context& ctx, const relay::Request& request,
                                         const relay::Response& response) {
    MAVLinkConfigCreateParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied, "INVALID_REQUEST")) return replied;
    ConfigParams config = params.Config();
    config.applyDefaults();
    logger.WithFields({{"session_id", request.SessionID}, {"name", config.Name}})
        .Info("Creating MAVLink configuration");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    const std::string id = base::NewUUID();
    if (auto st = (*querier)->CreateMavlinkConfig(ctx, config.createConfigParams(id)); !st) {
      logger.WithError(st.error()).Error("CreateMavlinkConfig failed");
      return response.SendError("INTERNAL_ERROR", "failed to create configuration");
    }
    auto row = (*querier)->GetMavlinkConfig(ctx, id);
    if (!row) return response.SendError("INTERNAL_ERROR", "created but failed to fetch");
    return response.SendSuccess(MAVLinkConfigResponse(*row));
  }

  base::Status HandleMAVLinkConfigUpdate(const base::Context& ctx, const relay::Request& request,
                                         const relay::Response& response) {
    MAVLinkConfigUpdateParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied, "INVALID_REQUEST")) return replied;
    ConfigParams config = params.Config();
    config.applyDefaults();
    logger.WithFields({{"session_id", request.SessionID}, {"id", params.id}})
        .Info("Updating MAVLink configuration");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto stored = ensureConfigExists(ctx, **querier, params.id);
    if (!stored) return Missing(response, stored.error());

    corvanedb::UpdateMavlinkConfigParams update;
    update.NULLIF = config.Name;
    update.Protocol = config.Protocol.empty() ? stored->Protocol : config.Protocol;
    update.Address = config.Address.empty() ? stored->Address : config.Address;
    update.Dialect = config.Dialect;
    update.UpdatedAt = std::chrono::system_clock::now();
    update.ID = params.id;
    if (auto st = (*querier)->UpdateMavlinkConfig(ctx, update); !st) {
      logger.WithError(st.error()).Error("UpdateMavlinkConfig failed");
      return response.SendError("INTERNAL_ERROR", "failed to update configuration");
    }
    auto row = (*querier)->GetMavlinkConfig(ctx, params.id);
    if (!row) return response.SendError("INTERNAL_ERROR", "updated but failed to fetch");
    return response.SendSuccess(MAVLinkConfigResponse(*row));
  }

  base::Status HandleMAVLinkConfigGet(const base::Context& ctx, const relay::Request& request,
                                      const relay::Response& response) {
    MAVLinkConfigIDParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied, "INVALID_REQUEST")) return replied;
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto row = (*querier)->GetMavlinkConfig(ctx, params.id);
    if (!row) {
      if (IsNoRows(row.error())) return response.SendError("NOT_FOUND", kNotFound);
      return response.SendError("INTERNAL_ERROR", "failed to retrieve configuration");
    }
    return response.SendSuccess(MAVLinkConfigResponse(*row));
  }

  base::Status HandleMAVLinkConfigList(const base::Context& ctx, const relay::Request&,
                                       const relay::Response& response) {
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto rows = (*querier)->ListMavlinkConfigs(ctx);
    if (!rows) return response.SendError("INTERNAL_ERROR", "failed to list configurations");
    return response.SendSuccess(ConfigsJSON(*rows));
  }

  base::Status HandleMAVLinkConfigDelete(const base::Context& ctx, const relay::Request& request,
                                         const relay::Response& response) {
    MAVLinkConfigIDParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied, "INVALID_REQUEST")) return replied;
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    if (auto stored = ensureConfigExists(ctx, **querier, params.id); !stored)
      return Missing(response, stored.error());
    if (auto st = (*querier)->DeleteMavlinkConfig(ctx, params.id); !st)
      return response.SendError("INTERNAL_ERROR", "failed to delete configuration");
    auto rows = (*querier)->ListMavlinkConfigs(ctx);
    if (!rows) return response.SendError("INTERNAL_ERROR", "deleted but failed to list remaining");
    return response.SendSuccess(ConfigsJSON(*rows));
  }
};

}  // namespace

void registerMAVLinkConfigHandlers(MessageRouter& router) {
  auto family = std::make_shared<MAVLinkConfigHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("mavlink.config.create", &MAVLinkConfigHandlers::HandleMAVLinkConfigCreate);
  bind("mavlink.config.update", &MAVLinkConfigHandlers::HandleMAVLinkConfigUpdate);
  bind("mavlink.config.get", &MAVLinkConfigHandlers::HandleMAVLinkConfigGet);
  bind("mavlink.config.list", &MAVLinkConfigHandlers::HandleMAVLinkConfigList);
  bind("mavlink.config.delete", &MAVLinkConfigHandlers::HandleMAVLinkConfigDelete);
}

}  // namespace corvane::handlers
