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

base::Status SendEventThrough(const logging::Logger& logger, message::Client* client,
                              const std::string& action, std::optional<message::Json> payload,
                              const std::string& session_id) {
  logger.WithFields({{"type", "event"}, {"action", action}, {"session_id", session_id}})
      .Infof("Sending {} event", action);
  if (!payload) payload.emplace(nullptr);
  base::Status st = base::Fail("client connection is closed");
  if (client) st = client->SendEvent(action, std::move(payload), session_id);
  if (!st) {
    logger.WithError(st.error())
        .WithFields({{"action", action}, {"session_id", session_id}})
        .Errorf("Failed to send {} event", action);
  }
  return st;
}

base::Status EventSender::SendEvent(const std::string& action, std::optional<message::Json> payload,
                                    const std::string& session_id) const {
  auto client = CurrentClient(container_);
  return SendEventThrough(logger_, client.get(), action, std::move(payload), session_id);
}

}  // namespace corvane::handlers
