// The MAVLinkConnection family. Actions, in registration order:
//   "mavlink.connection.select", ".status", ".disconnect"
#include <optional>
#include <string>
#include <vector>

#include "domain/database/corvane/querier.h"
#include "domain/database/repository/mavlink_repository.h"
#include "domain/mavlink/connection_manager.h"
#include "infrastructure/di/keys.h"
#include "interfaces/websocket/handlers/catalog_common.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

struct MAVLinkConnectionSelectParams {
  std::string ConfigID;
  static auto Describe() {
    using P = MAVLinkConnectionSelectParams;
    return validation::Record<P>("MAVLinkConnectionSelectParams",
                                 validation::Field(&P::ConfigID, "config_id"));
  }
};

// The outcome of opening a link; only the id is filled.
struct ConnectionResult {
  std::string ConnectionID;
  bool AlreadyExists = false;
  std::string Error;
};

// The reply of "mavlink.connection.status". `connections` is null when there is no link;
// `last_error` is left out when empty.
struct MAVLinkConnectionStatusResponse {
  message::Json selected_config;  // the selected configuration as MAVLinkConfigResponse, or null
  std::optional<mavlink::ConnectionInfo> active_connection;
  std::vector<mavlink::ConnectionInfo> connections;
  std::string status;
  std::string last_error;

  message::Json ToJSON() const {
    message::Json list = nullptr;
    for (const auto& c : connections) list.push_back(c.ToJSON());
    message::Json out{
        {"selected_config", selected_config},
        {"active_connection", active_connection ? active_connection->ToJSON() : message::Json()},
        {"connections", std::move(list)},
        {"status", status}};
    if (!last_error.empty()) out["last_error"] = last_error;
    return out;
  }
};

struct MAVLinkConnectionHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  base::Result<std::shared_ptr<mavlink::ConnectionManager>> getConnectionManager() const {
    return Lookup(di::kMavlinkConnectionManager);
  }
  base::Result<std::shared_ptr<repository::MavlinkRepository>> getMavlinkRepository() const {
    return Lookup(di::kMavlinkRepository);
  }

  base::Result<ConnectionResult> createConnection(const base::Context& ctx,
                                                  mavlink::ConnectionManager& manager,
                                                  const repository::MavlinkConnectionConfig& config) const {
    logger
        .WithFields({{"protocol", config.Protocol}, {"address", config.Address}, {"dialect", config.Dialect}})
        .Info("Creating new MAVLink connection");
    auto opened = manager.OpenConnection(
        ctx, mavlink::ConnectionConfig{config.Protocol, config.Address, config.Dialect});
    if (!opened) {
      logger.WithError(opened.error()).Error("Failed to open MAVLink connection");
      return base::Fail(opened.error());
    }
    return ConnectionResult{(*opened)->ID(), false, ""};
  }

  base::Result<ConnectionResult> createConnectionFromDatabaseConfig(const base::Context& ctx,
                                                                    mavlink::ConnectionManager& manager,
                                                                    const std::string& id) const {
    auto repository = getMavlinkRepository();
    if (!repository) return base::Fail(repository.error());
    auto config = (*repository)->GetSavedConfig(ctx, id);
    if (!config) {
      if (IsNoRows(config.error())) return base::Fail("MAVLink config not found");
      return base::Fail("failed to load MAVLink config");
    }
    return createConnection(ctx, manager, *config);
  }

  base::Status HandleMAVLinkSelect(const base::Context& ctx, const relay::Request& request,
                                   const relay::Response& response) {
    MAVLinkConnectionSelectParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied, "INVALID_REQUEST")) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"config_id", params.ConfigID}})
        .Info("Selecting MAVLink configuration");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    if (auto stored = ensureConfigExists(ctx, **querier, params.ConfigID); !stored) {
      if (stored.error().Message() == "configuration not found")
        return response.SendError("NOT_FOUND", "configuration not found");
      return response.SendError("INTERNAL_ERROR", "error checking configuration");
    }
    if (auto st = (*querier)->SetSelectedMavlinkConfigId(ctx, params.ConfigID); !st) {
      logger.WithError(st.error()).Error("Failed to set selected MAVLink config");
      return response.SendError("INTERNAL_ERROR", "failed to set selected configuration");
    }

    auto manager = getConnectionManager();
    if (!manager) return response.SendError("SERVICE_UNAVAILABLE", manager.error().Message());
    for (const auto& link : (*manager)->ListConnections()) {
      if (auto st = (*manager)->CloseConnection(link->ID()); !st)
        logger.WithError(st.error()).Warn("Failed to close existing connection during select");
    }

    auto repository = getMavlinkRepository();
    if (!repository) return response.SendError("SERVICE_UNAVAILABLE", repository.error().Message());
    auto result = createConnectionFromDatabaseConfig(ctx, **manager, params.ConfigID);
    if (!result) {
      logger.WithError(result.error()).Error("Failed to open connection with selected config");
      return response.SendSuccess(
          message::Json{{"selected", true}, {"connected", false}, {"error", result.error().Message()}});
    }
    logger.WithField("connection_id", result->ConnectionID)
        .Info("Successfully selected config and established connection");
    return response.SendSuccess(
        message::Json{{"selected", true}, {"connected", true}, {"connection_id", result->ConnectionID}});
  }

  base::Status HandleMAVLinkStatus(const base::Context& ctx, const relay::Request& request,
                                   const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Debug("Getting MAVLink status");
    auto querier = Lookup(di::kQuerier);
    if (!querier) return response.SendError("SERVICE_UNAVAILABLE", querier.error().Message());
    auto manager = getConnectionManager();
    if (!manager) return response.SendError("SERVICE_UNAVAILABLE", manager.error().Message());

    MAVLinkConnectionStatusResponse reply;
    if (auto row = (*querier)->GetSelectedMavlinkConfig(ctx))
      reply.selected_config = MAVLinkConfigResponse(*row);
    for (const auto& link : (*manager)->ListConnections()) reply.connections.push_back(link->Info());
    if (!reply.connections.empty()) reply.active_connection = reply.connections.front();
    reply.status = reply.connections.empty() ? "disconnected" : "connected";
    return response.SendSuccess(reply.ToJSON());
  }

  base::Status HandleMAVLinkDisconnect(const base::Context&, const relay::Request& request,
                                       const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Disconnecting all MAVLink connections");
    auto manager = getConnectionManager();
    if (!manager) return response.SendError("SERVICE_UNAVAILABLE", manager.error().Message());
    const auto links = (*manager)->ListConnections();
    int closed = 0;
    for (const auto& link : links) {
      const auto id = link->ID();
      if (auto st = (*manager)->CloseConnection(id); !st) {
        logger.WithError(st.error())
            .WithField("connection_id", id)
            .Warn("Failed to close connection during disconnect");
        continue;
      }
      ++closed;
    }
    return response.SendSuccess(
        message::Json{{"disconnected", closed}, {"total", static_cast<std::int64_t>(links.size())}});
  }
};

}  // namespace

void registerMAVLinkConnectionHandlers(MessageRouter& router) {
  auto family = std::make_shared<MAVLinkConnectionHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("mavlink.connection.select", &MAVLinkConnectionHandlers::HandleMAVLinkSelect);
  bind("mavlink.connection.status", &MAVLinkConnectionHandlers::HandleMAVLinkStatus);
  bind("mavlink.connection.disconnect", &MAVLinkConnectionHandlers::HandleMAVLinkDisconnect);
}

}  // namespace corvane::handlers
