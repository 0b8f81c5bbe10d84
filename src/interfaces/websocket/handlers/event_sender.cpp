#include "interfaces/websocket/handlers/event_sender.h"

#include "infrastructure/di/keys.h"
#include "message/client.h"

namespace corvane::handlers {

namespace {

// The client published now, or nullptr.
std::shared_ptr<message::Client> CurrentClient(const std::weak_ptr<di::Container>& weak) {
  auto container = weak.lock();
  if (!container) return nullptr;
  auto found = container->Get(di::kMessageClient);
  return found ? *found : nullptr;
}

}  // namespace

base::Status EventSender::SendEvent(const std::string& action, std::optional<message::Json> payload,
                                    const std::string& session_id) const {
  logger_.WithFields({{"type", "event"}, {"action", action}, {"session_id", session_id}})
      .Infof("Sending {} event", action);
  if (!payload) payload.emplace(nullptr);
  base::Status st = base::Fail("client connection is closed");
  if (auto client = CurrentClient(container_)) st = client->SendEvent(action, std::move(payload), session_id);
  if (!st) {
    logger_.WithError(st.error())
        .WithFields({{"action", action}, {"session_id", session_id}})
        .Errorf("Failed to send {} event", action);
  }
  return st;
}

}  // namespace corvane::handlers
