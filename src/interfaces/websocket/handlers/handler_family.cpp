#include "interfaces/websocket/handlers/handler_family.h"

#include <algorithm>

#include "domain/session/web_session.h"

namespace corvane::handlers {

const std::vector<std::string_view>& DeviceChangingActions() {
  static const std::vector<std::string_view> actions = {
      "auth.logout",
      "media.sources.create",
      "media.sources.update",
      "media.sources.delete",
      "media.destinations.create",
      "media.destinations.update",
      "media.destinations.delete",
      "media.routes.create",
      "media.routes.update",
      "media.routes.delete",
      "mavlink.config.create",
      "mavlink.config.update",
      "mavlink.config.delete",
      "mavlink.connection.select",
      "mavlink.connection.disconnect",
      "network.ethernet.configure",
      "network.ethernet.switch_to_dhcp",
      "network.ethernet.switch_to_static",
      "network.wifi.connect",
      "network.wifi.disconnect",
      "network.cellular.connect",
      "network.cellular.disconnect",
      "network.cellular.config.test",
      "system.restart",
      "system.package.update",
  };
  return actions;
}

bool ChangesDevice(std::string_view action) {
  const auto& actions = DeviceChangingActions();
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

bool RefusedForReadOnlyRole(const logging::Logger& logger, const base::Context& ctx, std::string_view action,
                            const std::string& session_id) {
  if (session_id.empty()) return false;  // the cloud's own
  // A web session the registry does not hold (never announced, or released and forgotten) is a
  // viewer, as the registry's own look-up makes it.
  auto web_session = SessionFromContext(ctx);
  const std::string role = web_session ? web_session->GetUserRole() : std::string(session::kViewerRole);
  if (role != session::kViewerRole) return false;
  logger
      .WithFields({{"session_id", session_id},
                   {"action", std::string(action)},
                   {"user_role", role},
                   {"known", web_session != nullptr},
                   {"error", kReadOnlyRoleMessage}})
      .Warn("Action refused for read-only role");
  return true;
}

void BindUnavailable(MessageRouter& router, std::initializer_list<ActionName> actions) {
  for (const ActionName& a : actions) {
    const std::string text = fmt::format("action {} is not available on this device", a.name);
    if (a.event) {
      router.Relay().HandleEvent(a.name, [text](const base::Context&, const relay::EventRequest&) {
        return base::Status(base::Fail(text));
      });
      continue;
    }
    auto st = router.Relay().HandleRequest(
        a.name, [text](const base::Context&, const relay::Request&, const relay::Response& response) {
          return response.SendError("SERVICE_UNAVAILABLE", text);
        });
    if (!st)
      router.Logger().WithError(st.error()).WithField("action", a.name).Error("Failed to register action");
  }
}

}  // namespace corvane::handlers
