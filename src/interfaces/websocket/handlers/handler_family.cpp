#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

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
