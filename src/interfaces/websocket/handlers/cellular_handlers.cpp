// The Cellular family. Actions, in registration order:
//   "network.cellular.modems.list", ".modem.info", ".connect", ".disconnect", ".status",
//   ".config.test"
#include <cstdint>
#include <string>

#include "infrastructure/di/keys.h"
#include "infrastructure/network/cellular_manager.h"
#include "infrastructure/validation/record.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kNotAvailable = "NETWORK_NOT_AVAILABLE";
constexpr const char* kConfigFailed = "NETWORK_CONFIG_FAILED";
constexpr const char* kInvalidConfig = "NETWORK_INVALID_CONFIG";
constexpr const char* kManagerMissing = "cellular manager not available";

struct CellularModemInfoParams {
  std::string modem_path;
  static auto Describe() {
    using P = CellularModemInfoParams;
    return validation::Record<P>("CellularModemInfoParams", validation::Field(&P::modem_path, "modem_path"));
  }
};

// User name, password and PIN are never logged or echoed.
struct CellularConnectParams {
  std::string apn;
  std::string username;
  std::string password;
  std::string pin;
  std::string modem_path;
  bool auto_connect = false;
  static auto Describe() {
    using P = CellularConnectParams;
    return validation::Record<P>(
        "CellularConnectParams", validation::Field(&P::apn, "apn"),
        validation::Field(&P::username, "username"), validation::Field(&P::password, "password"),
        validation::Field(&P::pin, "pin"), validation::Field(&P::modem_path, "modem_path"),
        validation::Field(&P::auto_connect, "auto_connect"));
  }
};

struct CellularConfigTestParams {
  std::string apn;
  std::string username;
  std::string password;
  std::string pin;
  std::string modem_path;
  std::int64_t test_timeout = 0;  // accepted; the manager's own limits apply
  static auto Describe() {
    using P = CellularConfigTestParams;
    return validation::Record<P>(
        "CellularConfigTestParams", validation::Field(&P::apn, "apn"),
        validation::Field(&P::username, "username"), validation::Field(&P::password, "password"),
        validation::Field(&P::pin, "pin"), validation::Field(&P::modem_path, "modem_path"),
        validation::Field(&P::test_timeout, "test_timeout"));
  }
};

// The modems in the manager's order; `modems` is null when there is none.
struct CellularModemsResponse {
  std::vector<network::ModemInfo> modems;

  message::Json ToJSON() const {
    message::Json list = nullptr;
    for (const auto& m : modems) list.push_back(m);
    return message::Json{{"modems", std::move(list)}, {"count", modems.size()}};
  }
};

// The manager's status; all but "connected" left out when empty or zero.
message::Json CellularStatusResponse(const network::ModemStatus& status) {
  message::Json j = {{"connected", status.Connected}};
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("connection_name", status.ConnectionName);
  text("apn", status.APN);
  text("interface", status.Interface);
  text("ip_address", status.IPAddress);
  if (status.SignalStrength != 0) j["signal_strength"] = status.SignalStrength;
  text("modem_path", status.ModemPath);
  text("technology", status.Technology);
  return j;
}

struct CellularHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  base::Status HandleCellularModemsList(const base::Context&, const relay::Request& request,
                                        const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Listing cellular modems");
    auto cellular = Lookup(di::kCellularManager);
    if (!cellular) return response.SendError(kNotAvailable, kManagerMissing);
    auto modems = (*cellular)->GetAvailableModems();
    if (!modems) {
      logger.WithError(modems.error()).Error("Failed to list cellular modems");
      return response.SendError(kNotAvailable, modems.error().Message());
    }
    return response.SendSuccess(CellularModemsResponse{.modems = std::move(*modems)}.ToJSON());
  }

  base::Status HandleCellularModemInfo(const base::Context&, const relay::Request& request,
                                       const relay::Response& response) {
    CellularModemInfoParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"modem_path", params.modem_path}})
        .Info("Getting cellular modem info");
    auto cellular = Lookup(di::kCellularManager);
    if (!cellular) return response.SendError(kNotAvailable, kManagerMissing);
    auto modems = (*cellular)->GetAvailableModems();
    if (!modems) {
      logger.WithError(modems.error()).Error("Failed to get modem info");
      return response.SendError(kNotAvailable, modems.error().Message());
    }
    const network::ModemInfo* chosen = nullptr;
    if (params.modem_path.empty()) {
      if (modems->empty()) return response.SendError(kNotAvailable, "no modems available");
      chosen = &modems->front();
    } else {
      for (const auto& m : *modems) {
        if (m.Path == params.modem_path) {
          chosen = &m;
          break;
        }
      }
      if (chosen == nullptr) return response.SendError(kNotAvailable, "modem not found");
    }
    return response.SendSuccess(message::Json{{"modem", *chosen}});
  }

  base::Status HandleCellularConnect(const base::Context&, const relay::Request& request,
                                     const relay::Response& response) {
    CellularConnectParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger
        .WithFields(
            {{"session_id", request.SessionID}, {"apn", params.apn}, {"modem_path", params.modem_path}})
        .Info("Connecting to cellular network");
    if (params.apn.empty())
      return response.SendError(kInvalidConfig, "APN is required for cellular connection");
    auto cellular = Lookup(di::kCellularManager);
    if (!cellular) return response.SendError(kNotAvailable, kManagerMissing);
    const network::ModemConfig config{params.apn, params.username,   params.password,
                                      params.pin, params.modem_path, params.auto_connect};
    if (auto st = (*cellular)->Connect(config); !st) {
      logger.WithError(st.error())
          .WithField("apn", params.apn)
          .Error("Failed to connect to cellular network");
      return response.SendError(kConfigFailed, st.error().Message());
    }
    logger.WithField("apn", params.apn).Info("Successfully connected to cellular network");
    return response.SendSuccess(message::Json{{"message", "Successfully connected to cellular network"},
                                              {"apn", params.apn},
                                              {"modem_path", params.modem_path},
                                              {"auto_connect", params.auto_connect}});
  }

  base::Status HandleCellularDisconnect(const base::Context&, const relay::Request& request,
                                        const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Disconnecting from cellular network");
    auto cellular = Lookup(di::kCellularManager);
    if (!cellular) return response.SendError(kNotAvailable, kManagerMissing);
    if (auto st = (*cellular)->Disconnect(); !st) {
      logger.WithError(st.error()).Error("Failed to disconnect from cellular network");
      return response.SendError(kConfigFailed, st.error().Message());
    }
    logger.Info("Successfully disconnected from cellular network");
    return response.SendSuccess(
        message::Json{{"message", "Successfully disconnected from cellular network"}});
  }

  base::Status HandleCellularStatus(const base::Context&, const relay::Request& request,
                                    const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting cellular connection status");
    auto cellular = Lookup(di::kCellularManager);
    if (!cellular) return response.SendError(kNotAvailable, kManagerMissing);
    auto [status, st] = (*cellular)->GetStatus();
    if (!st) {
      logger.WithError(st.error()).Debug("Failed to get cellular status");
      return response.SendSuccess(message::Json{{"cellular", {{"connected", false}}}});
    }
    return response.SendSuccess(message::Json{{"cellular", CellularStatusResponse(status)}});
  }

  // A trial that really connects, reads the status and disconnects every cellular connection;
  // every outcome after the look-up is a success reply naming the result.
  base::Status HandleCellularConfigTest(const base::Context&, const relay::Request& request,
                                        const relay::Response& response) {
    CellularConfigTestParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"apn", params.apn}})
        .Info("Testing cellular configuration");
    if (params.apn.empty())
      return response.SendError(kInvalidConfig, "APN is required for cellular configuration test");
    auto cellular = Lookup(di::kCellularManager);
    if (!cellular) return response.SendError(kNotAvailable, kManagerMissing);

    const network::ModemConfig config{params.apn, params.username,   params.password,
                                      params.pin, params.modem_path, false};
    if (auto st = (*cellular)->Connect(config); !st) {
      logger.WithError(st.error()).WithField("apn", params.apn).Warn("Cellular configuration test failed");
      return response.SendSuccess(
          message::Json{{"test_result", "failed"}, {"error", st.error().Message()}, {"apn", params.apn}});
    }
    auto [status, status_read] = (*cellular)->GetStatus();
    if (auto st = (*cellular)->Disconnect(); !st)
      logger.WithError(st.error()).Warn("Failed to disconnect after cellular config test");
    if (status_read && status.Connected) {
      logger.WithField("apn", params.apn).Info("Cellular configuration test successful");
      return response.SendSuccess(message::Json{{"test_result", "success"},
                                                {"message", "Cellular configuration test successful"},
                                                {"apn", params.apn},
                                                {"ip_address", status.IPAddress},
                                                {"signal_strength", status.SignalStrength},
                                                {"technology", status.Technology}});
    }
    return response.SendSuccess(message::Json{{"test_result", "failed"},
                                              {"error", "connection established but status check failed"},
                                              {"apn", params.apn}});
  }
};

}  // namespace

void registerCellularHandlers(MessageRouter& router) {
  auto family = std::make_shared<CellularHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("network.cellular.modems.list", &CellularHandlers::HandleCellularModemsList);
  bind("network.cellular.modem.info", &CellularHandlers::HandleCellularModemInfo);
  bind("network.cellular.connect", &CellularHandlers::HandleCellularConnect);
  bind("network.cellular.disconnect", &CellularHandlers::HandleCellularDisconnect);
  bind("network.cellular.status", &CellularHandlers::HandleCellularStatus);
  bind("network.cellular.config.test", &CellularHandlers::HandleCellularConfigTest);
  router.Logger().Trace("Cellular handlers registered");
}

}  // namespace corvane::handlers
