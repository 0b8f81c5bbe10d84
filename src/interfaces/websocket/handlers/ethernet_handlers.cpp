// The Ethernet family. Actions, in registration order:
//   "network.ethernet.configure", ".status", ".switch_to_dhcp", ".switch_to_static"
#include <string>

#include "infrastructure/di/keys.h"
#include "infrastructure/network/ethernet_manager.h"
#include "infrastructure/validation/record.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kNotAvailable = "NETWORK_NOT_AVAILABLE";
constexpr const char* kConfigFailed = "NETWORK_CONFIG_FAILED";
constexpr const char* kInvalidConfig = "NETWORK_INVALID_CONFIG";
constexpr const char* kManagerMissing = "ethernet manager not available";

struct EthernetConfigParams {
  std::string interface;
  std::string method;
  std::string ip_address;
  std::string netmask;
  std::string gateway;
  std::string dns1;
  std::string dns2;
  bool auto_connect = false;
  static auto Describe() {
    using P = EthernetConfigParams;
    return validation::Record<P>(
        "EthernetConfigParams", validation::Field(&P::interface, "interface"),
        validation::Field(&P::method, "method"), validation::Field(&P::ip_address, "ip_address"),
        validation::Field(&P::netmask, "netmask"), validation::Field(&P::gateway, "gateway"),
        validation::Field(&P::dns1, "dns1"), validation::Field(&P::dns2, "dns2"),
        validation::Field(&P::auto_connect, "auto_connect"));
  }
};

struct EthernetInterfaceParams {
  std::string interface;
  static auto Describe() {
    using P = EthernetInterfaceParams;
    return validation::Record<P>("EthernetInterfaceParams", validation::Field(&P::interface, "interface"));
  }
};

struct StaticIPParams {
  std::string interface;
  std::string ip_address;
  std::string netmask;
  std::string gateway;
  std::string dns1;
  std::string dns2;
  static auto Describe() {
    using P = StaticIPParams;
    return validation::Record<P>("StaticIPParams", validation::Field(&P::interface, "interface"),
                                 validation::Field(&P::ip_address, "ip_address"),
                                 validation::Field(&P::netmask, "netmask"),
                                 validation::Field(&P::gateway, "gateway"),
                                 validation::Field(&P::dns1, "dns1"), validation::Field(&P::dns2, "dns2"));
  }
};

struct EthernetHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  // The method and the static fields are checked before the look-up; the addresses' form is the
  // daemon's to judge.
  base::Status HandleEthernetConfigure(const base::Context&, const relay::Request& request,
                                       const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Configuring ethernet connection");
    EthernetConfigParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (params.method != "dhcp" && params.method != "static")
      return response.SendError(kInvalidConfig, "method must be 'dhcp' or 'static'");
    if (params.method == "static" && (params.ip_address.empty() || params.netmask.empty()))
      return response.SendError(kInvalidConfig, "ip_address and netmask required for static configuration");
    auto ethernet = Lookup(di::kEthernetManager);
    if (!ethernet) return response.SendError(kNotAvailable, kManagerMissing);
    const network::EthernetConfig config{params.interface, params.method,      params.ip_address,
                                         params.netmask,   params.gateway,     params.dns1,
                                         params.dns2,      params.auto_connect};
    if (auto st = (*ethernet)->Configure(config); !st) {
      logger.WithError(st.error()).Error("Failed to configure ethernet");
      return response.SendError(kConfigFailed, st.error().Message());
    }
    return response.SendSuccess(message::Json{{"message", "Ethernet configured successfully"},
                                              {"method", params.method},
                                              {"interface", params.interface}});
  }

  base::Status HandleEthernetStatus(const base::Context&, const relay::Request& request,
                                    const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Getting ethernet status");
    EthernetInterfaceParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    auto ethernet = Lookup(di::kEthernetManager);
    if (!ethernet) return response.SendError(kNotAvailable, kManagerMissing);
    auto [status, st] = (*ethernet)->GetStatus(params.interface);
    if (!st) {
      logger.WithError(st.error()).Error("Failed to get ethernet status");
      return response.SendError(kNotAvailable, st.error().Message());
    }
    return response.SendSuccess(message::Json{{"ethernet", status}});
  }

  base::Status HandleEthernetSwitchToDHCP(const base::Context&, const relay::Request& request,
                                          const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Switching ethernet to DHCP");
    EthernetInterfaceParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    auto ethernet = Lookup(di::kEthernetManager);
    if (!ethernet) return response.SendError(kNotAvailable, kManagerMissing);
    if (auto st = (*ethernet)->SwitchToDHCP(params.interface); !st) {
      logger.WithError(st.error()).Error("Failed to switch ethernet to DHCP");
      return response.SendError(kConfigFailed, st.error().Message());
    }
    return response.SendSuccess(message::Json{
        {"message", "Switched to DHCP successfully"}, {"interface", params.interface}, {"method", "dhcp"}});
  }

  base::Status HandleEthernetSwitchToStatic(const base::Context&, const relay::Request& request,
                                            const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("Switching ethernet to static IP");
    StaticIPParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    if (params.ip_address.empty() || params.netmask.empty())
      return response.SendError(kInvalidConfig, "ip_address and netmask are required");
    auto ethernet = Lookup(di::kEthernetManager);
    if (!ethernet) return response.SendError(kNotAvailable, kManagerMissing);
    const network::StaticIPConfig config{params.interface, params.ip_address, params.netmask,
                                         params.gateway,   params.dns1,       params.dns2};
    if (auto st = (*ethernet)->SwitchToStatic(config); !st) {
      logger.WithError(st.error()).Error("Failed to switch ethernet to static IP");
      return response.SendError(kConfigFailed, st.error().Message());
    }
    return response.SendSuccess(message::Json{{"message", "Switched to static IP successfully"},
                                              {"interface", params.interface},
                                              {"method", "static"},
                                              {"ip_address", params.ip_address}});
  }
};

}  // namespace

void registerEthernetHandlers(MessageRouter& router) {
  auto family = std::make_shared<EthernetHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("network.ethernet.configure", &EthernetHandlers::HandleEthernetConfigure);
  bind("network.ethernet.status", &EthernetHandlers::HandleEthernetStatus);
  bind("network.ethernet.switch_to_dhcp", &EthernetHandlers::HandleEthernetSwitchToDHCP);
  bind("network.ethernet.switch_to_static", &EthernetHandlers::HandleEthernetSwitchToStatic);
  router.Logger().Trace("Ethernet handlers registered");
}

}  // namespace corvane::handlers
