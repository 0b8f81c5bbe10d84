#include "infrastructure/adaptor/ws_connection_adapter.h"

namespace corvane::adaptor {

namespace {

// A queue of the link read through the message client's interface.
class PayloadReceiver final : public message::Receiver<std::string> {
 public:
  explicit PayloadReceiver(std::shared_ptr<websocket::PayloadQueue> queue) : queue_(std::move(queue)) {}

  std::optional<std::string> Receive(const base::Context& ctx) override {
    if (!queue_) return std::nullopt;
    return queue_->Receive(ctx);
  }

 private:
  std::shared_ptr<websocket::PayloadQueue> queue_;
};

}  // namespace

base::Status WsConnectionAdapter::Close() {
  if (!service_) return base::Ok();
  return service_->Close();
}

bool WsConnectionAdapter::IsClosed() const { return !service_ || service_->IsClosed(); }

std::shared_ptr<message::Receiver<std::string>> WsConnectionAdapter::ReadMessage() {
  return std::make_shared<PayloadReceiver>(service_ ? service_->ReadMessage() : nullptr);
}

base::Status WsConnectionAdapter::SendTextMessage(const std::string& bytes) {
  if (!service_) return base::Fail(websocket::ErrConnectionClosed());
  return service_->SendMessage(websocket::MessageType::kText, bytes);
}

std::shared_ptr<WsConnectionAdapter> NewWebsocketConnectionAdapter(
    std::shared_ptr<websocket::Service> service) {
  return std::make_shared<WsConnectionAdapter>(std::move(service));
}

}  // namespace corvane::adaptor
