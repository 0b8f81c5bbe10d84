// The Network family. Actions, in registration order:
//   "network.status.get", "network.interfaces.list"; then the Ethernet, Wi-Fi and cellular
//   families, in that order
#include <memory>
#include <optional>

#include "base/channel.h"
#include "base/task.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/network/network_status.h"
#include "interfaces/websocket/handlers/handler_families.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kNotAvailable = "NETWORK_NOT_AVAILABLE";

// The reply record of a status: the status without its signal strength, empty texts left out.
message::Json NetworkStatusResponse(const network::NetworkStatus& status) {
  message::Json j = {{"connected", status.Connected}};
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("connection_type", status.ConnectionType);
  text("ssid", status.SSID);
  text("connection_name", status.ConnectionName);
  text("ip_address", status.IPAddress);
  text("interface", status.Interface);
  return j;
}

struct NetworkHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  // A status read that outlives its request finishes on its own; the family waits for it only
  // up to the bound.
  ~NetworkHandlers() {
    if (!reads_.Stop(kHandlerJoinBound)) reads_.Abandon();
  }

  using Outcome = base::Result<network::NetworkStatus>;

  base::Status HandleNetworkStatus(const base::Context& ctx, const relay::Request& request,
                                   const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting network status");
    auto nm = Lookup(di::kNetworkManager);
    if (!nm) return response.SendError(kNotAvailable, "network manager not available");

    // One place, so the read never blocks on a handler that stopped waiting.
    auto outcome = std::make_shared<base::Channel<Outcome>>(1);
    const bool started = reads_.Start("network-status-read", [nm = *nm, outcome](const base::Context&) {
      (void)outcome->TrySend(nm->GetCurrentNetwork());  // one slot, one send
    });
    if (!started) {
      logger.Error("Failed to start network status read");
      return response.SendError(kNotAvailable, "network manager not available");
    }
    std::optional<Outcome> got = outcome->Receive(ctx);
    if (!got) {
      logger.Warn("Network status request timed out or cancelled");
      return response.SendError("TIMEOUT", "Network status request timed out");
    }
    if (!*got) {
      logger.WithError(got->error()).Error("Failed to get network status");
      return response.SendError(kNotAvailable, got->error().Message());
    }
    return response.SendSuccess(message::Json{{"network", NetworkStatusResponse(**got)}});
  }

  base::Status HandleNetworkInterfaces(const base::Context&, const relay::Request& request,
                                       const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting network interfaces");
    auto nm = Lookup(di::kNetworkManager);
    if (!nm) return response.SendError(kNotAvailable, "network manager not available");
    auto list = (*nm)->GetNetworkInterfaces();
    if (!list) {
      logger.WithError(list.error()).Error("Failed to get network interfaces");
      return response.SendError(kNotAvailable, list.error().Message());
    }
    message::Json interfaces = nullptr;
    for (const auto& iface : *list) interfaces.push_back(iface);
    return response.SendSuccess(
        message::Json{{"interfaces", std::move(interfaces)}, {"count", list->size()}});
  }

 private:
  base::TaskGroup reads_{"network-status"};
};

}  // namespace

void registerNetworkHandlers(MessageRouter& router) {
  auto family = std::make_shared<NetworkHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("network.status.get", &NetworkHandlers::HandleNetworkStatus);
  bind("network.interfaces.list", &NetworkHandlers::HandleNetworkInterfaces);
  registerEthernetHandlers(router);
  registerWiFiHandlers(router);
  registerCellularHandlers(router);
  router.Logger().Trace("Network handlers registered");
}

}  // namespace corvane::handlers
