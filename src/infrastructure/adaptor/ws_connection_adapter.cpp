#include "infrastructure/adaptor/ws_connection_adapter.h"

namespace corvane::adaptor {

base::Status WsConnectionAdapter::Close() {
  if (!service_) return base::Ok();
  return service_->Close();
}

bool WsConnectionAdapter::IsClosed() const { return !service_ || service_->IsClosed(); }

// The link's queue is base's channel, which is the message client's Receiver as it is.
std::shared_ptr<message::Receiver<std::string>> WsConnectionAdapter::ReadMessage() {
  std::shared_ptr<websocket::PayloadQueue> queue = service_ ? service_->ReadMessage() : nullptr;
  if (!queue) {
    // No link: a queue that has already ended.
    queue = std::make_shared<websocket::PayloadQueue>(1);
    queue->Close();
  }
  return queue;
}

base::Status WsConnectionAdapter::SendTextMessage(const std::string& bytes) {
  if (!service_) return base::Fail(websocket::ErrConnectionClosed());
  return service_->SendMessage(websocket::MessageType::kText, bytes);
}

base::Status WsConnectionAdapter::WriteTextMessage(const std::string& bytes, message::WriteDone done) {
  if (!service_) return base::Fail(websocket::ErrConnectionClosed());
  return service_->SendMessage(websocket::MessageType::kText, bytes, std::move(done));
}

bool WsConnectionAdapter::PushFrames(base::Taker<std::string> taker, std::function<void()> ended) {
  if (!service_) {
    if (ended) ended();  // no link: frames that have already ended
    return true;
  }
  (void)service_->AddPayloadConsumer(std::move(taker), std::move(ended));  // it stays for the link's life
  return true;
}

std::unique_ptr<WsConnectionAdapter> NewWebsocketConnectionAdapter(
    std::shared_ptr<websocket::Service> service) {
  return std::make_unique<WsConnectionAdapter>(std::move(service));
}

}  // namespace corvane::adaptor
