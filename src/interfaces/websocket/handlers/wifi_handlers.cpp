// The WiFi family. Actions, in registration order:
//   "network.wifi.scan", ".scan.fresh", ".connect", ".disconnect", ".status", ".current"
#include <string>
#include <vector>

#include "infrastructure/di/keys.h"
#include "infrastructure/network/wifi_manager.h"
#include "infrastructure/validation/record.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kNotAvailable = "NETWORK_NOT_AVAILABLE";
constexpr const char* kConfigFailed = "NETWORK_CONFIG_FAILED";
constexpr const char* kManagerMissing = "WiFi manager not available";

// The password is never logged or echoed.
struct WiFiConnectParams {
  std::string ssid;
  std::string password;
  static auto Describe() {
    using P = WiFiConnectParams;
    return validation::Record<P>("WiFiConnectParams", validation::Field(&P::ssid, "ssid"),
                                 validation::Field(&P::password, "password"));
  }
};

// The Wi-Fi status without the connection type; empty texts and a zero strength left out.
message::Json WiFiStatusResponse(const network::NetworkStatus& status) {
  message::Json j = {{"connected", status.Connected}};
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("ssid", status.SSID);
  text("connection_name", status.ConnectionName);
  if (status.SignalStrength != 0) j["signal_strength"] = status.SignalStrength;
  text("ip_address", status.IPAddress);
  text("interface", status.Interface);
  return j;
}

message::Json WiFiScanResponse(const std::vector<std::string>& networks) {
  message::Json list = nullptr;
  for (const auto& ssid : networks) list.push_back(ssid);
  return message::Json{{"networks", std::move(list)}, {"count", networks.size()}};
}

struct WiFiHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  base::Status HandleWiFiScan(const base::Context&, const relay::Request& request,
                              const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Scanning for WiFi networks");
    auto wifi = Lookup(di::kWiFiManager);
    if (!wifi) return response.SendError(kNotAvailable, kManagerMissing);
    auto networks = (*wifi)->GetAvailableNetworks();
    if (!networks) {
      logger.WithError(networks.error()).Error("Failed to scan WiFi networks");
      return response.SendError(kNotAvailable, networks.error().Message());
    }
    return response.SendSuccess(WiFiScanResponse(*networks));
  }

  base::Status HandleWiFiScanFresh(const base::Context&, const relay::Request& request,
                                   const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Performing fresh WiFi scan");
    auto wifi = Lookup(di::kWiFiManager);
    if (!wifi) return response.SendError(kNotAvailable, kManagerMissing);
    auto networks = (*wifi)->GetAvailableNetworksFresh();
    if (!networks) {
      logger.WithError(networks.error()).Error("Failed to perform fresh WiFi scan");
      return response.SendError(kNotAvailable, networks.error().Message());
    }
    return response.SendSuccess(WiFiScanResponse(*networks));
  }

  base::Status HandleWiFiConnect(const base::Context&, const relay::Request& request,
                                 const relay::Response& response) {
    WiFiConnectParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"ssid", params.ssid}})
        .Info("Connecting to WiFi network");
    auto wifi = Lookup(di::kWiFiManager);
    if (!wifi) return response.SendError(kNotAvailable, kManagerMissing);
    if (auto st = (*wifi)->Connect(params.ssid, params.password); !st) {
      logger.WithError(st.error()).WithField("ssid", params.ssid).Error("Failed to connect to WiFi network");
      return response.SendError(kConfigFailed, st.error().Message());
    }
    logger.WithField("ssid", params.ssid).Info("Successfully connected to WiFi network");
    return response.SendSuccess(
        message::Json{{"message", "Successfully connected to WiFi network"}, {"ssid", params.ssid}});
  }

  base::Status HandleWiFiDisconnect(const base::Context&, const relay::Request& request,
                                    const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Disconnecting from WiFi network");
    auto wifi = Lookup(di::kWiFiManager);
    if (!wifi) return response.SendError(kNotAvailable, kManagerMissing);
    if (auto st = (*wifi)->Disconnect(); !st) {
      logger.WithError(st.error()).Error("Failed to disconnect from WiFi network");
      return response.SendError(kConfigFailed, st.error().Message());
    }
    logger.Info("Successfully disconnected from WiFi network");
    return response.SendSuccess(message::Json{{"message", "Successfully disconnected from WiFi network"}});
  }

  // No Wi-Fi connection is an error of the manager, answered as "not connected".
  base::Status HandleWiFiStatus(const base::Context&, const relay::Request& request,
                                const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting WiFi connection status");
    auto wifi = Lookup(di::kWiFiManager);
    if (!wifi) return response.SendError(kNotAvailable, kManagerMissing);
    auto status = (*wifi)->GetConnectionStatus();
    if (!status) {
      logger.WithError(status.error()).Debug("No active WiFi connection found");
      return response.SendSuccess(message::Json{{"wifi", {{"connected", false}}}});
    }
    return response.SendSuccess(message::Json{{"wifi", WiFiStatusResponse(*status)}});
  }

  base::Status HandleWiFiCurrent(const base::Context&, const relay::Request& request,
                                 const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting current WiFi SSID");
    auto wifi = Lookup(di::kWiFiManager);
    if (!wifi) return response.SendError(kNotAvailable, kManagerMissing);
    const std::string ssid = (*wifi)->GetCurrentSSID();
    return response.SendSuccess(message::Json{{"ssid", ssid}, {"connected", !ssid.empty()}});
  }
};

}  // namespace

void registerWiFiHandlers(MessageRouter& router) {
  auto family = std::make_shared<WiFiHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("network.wifi.scan", &WiFiHandlers::HandleWiFiScan);
  bind("network.wifi.scan.fresh", &WiFiHandlers::HandleWiFiScanFresh);
  bind("network.wifi.connect", &WiFiHandlers::HandleWiFiConnect);
  bind("network.wifi.disconnect", &WiFiHandlers::HandleWiFiDisconnect);
  bind("network.wifi.status", &WiFiHandlers::HandleWiFiStatus);
  bind("network.wifi.current", &WiFiHandlers::HandleWiFiCurrent);
  router.Logger().Trace("WiFi handlers registered");
}

}  // namespace corvane::handlers
