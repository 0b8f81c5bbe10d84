// The Camera family. Actions, in registration order:
//   "network.camera.check_reachability"
// and "network.suggest_configuration", which the router binds outside any family.
#include <chrono>
#include <cstdint>
#include <string>

#include "infrastructure/validation/record.h"
#include "interfaces/websocket/handlers/camera_network.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr int kDefaultCameraPort = 554;

struct CameraReachabilityParams {
  std::string ip;
  std::int64_t port = 0;
  static auto Describe() {
    using P = CameraReachabilityParams;
    return validation::Record<P>("CameraReachabilityParams", validation::Field(&P::ip, "ip"),
                                 validation::Field(&P::port, "port"));
  }
};

struct NetworkSuggestionParams {
  std::string camera_ip;
  static auto Describe() {
    using P = NetworkSuggestionParams;
    return validation::Record<P>("NetworkSuggestionParams", validation::Field(&P::camera_ip, "camera_ip"));
  }
};

struct CameraHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  CameraReachabilityResponse testCameraReachability(const std::string& ip, int port) const {
    const auto start = std::chrono::steady_clock::now();
    auto dialed = DialTCP(ip, port, kReachabilityLimit);
    CameraReachabilityResponse out;
    out.response_time_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    out.network_route = analyzeNetworkRoute(ip, ListInterfaceAddresses());
    if (!dialed) {
      logger.WithFields({{"error", dialed.error()}, {"ip", ip}, {"port", port}})
          .Debug("Camera not reachable");
      out.error = dialed.error().Message();
      return out;
    }
    out.reachable = true;
    logger.WithFields({{"ip", ip}, {"port", port}, {"response_time", out.response_time_ms}})
        .Info("Camera is reachable");
    return out;
  }

  base::Status HandleCheckCameraReachability(const base::Context&, const relay::Request& request,
                                             const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Checking camera reachability");
    CameraReachabilityParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (params.ip.empty()) return response.SendError("INVALID_PAYLOAD", "ip address is required");
    const int port =
        params.port >= 1 && params.port <= 65535 ? static_cast<int>(params.port) : kDefaultCameraPort;
    return response.SendSuccess(
        message::Json{{"camera_reachability", testCameraReachability(params.ip, port).ToJSON()}});
  }

  base::Status HandleSuggestNetworkConfiguration(const base::Context&, const relay::Request& request,
                                                 const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Suggesting network configuration");
    NetworkSuggestionParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (params.camera_ip.empty()) return response.SendError("INVALID_PAYLOAD", "camera_ip is required");
    return response.SendSuccess(
        message::Json{{"network_suggestion", generateNetworkSuggestion(params.camera_ip).ToJSON()}});
  }
};

}  // namespace

void registerCameraHandlers(MessageRouter& router) {
  auto family = std::make_shared<CameraHandlers>(router);
  RequestBinder(router.Relay(), router.Logger(), family)("network.camera.check_reachability",
                                                         &CameraHandlers::HandleCheckCameraReachability);
  router.Logger().Trace("Camera handlers registered");
}

void BindSuggestNetworkConfiguration(MessageRouter& router) {
  RequestBinder(router.Relay(), router.Logger(), std::make_shared<CameraHandlers>(router))(
      "network.suggest_configuration", &CameraHandlers::HandleSuggestNetworkConfiguration);
}

}  // namespace corvane::handlers
