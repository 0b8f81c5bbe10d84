// The cloud link presented to the message client as its Connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "infrastructure/websocket/service.h"
#include "message/channel.h"
#include "message/client.h"

namespace corvane::adaptor {

// Each operation is the link's own, with the link's result unchanged: Close closes the link,
// ReadMessage hands out a new queue of the link's (room for 100, full means dropped), and
// SendTextMessage writes one text message; PushFrames makes the taker a payload consumer of the
// link (its connections' I/O threads call it; it ends when the link is closed). Thread-safe as
// the link is.
class WsConnectionAdapter final : public message::Connection {
 public:
  explicit WsConnectionAdapter(std::shared_ptr<websocket::Service> service) : service_(std::move(service)) {}

  base::Status Close() override;
  bool IsClosed() const override;
  std::shared_ptr<message::Receiver<std::string>> ReadMessage() override;
  base::Status SendTextMessage(const std::string& bytes) override;
  // The link's SendMessage with `done`: told whether the queued frame was written.
  base::Status WriteTextMessage(const std::string& bytes, message::WriteDone done) override;
  bool PushFrames(base::Taker<std::string> taker, std::function<void()> ended) override;

 private:
  const std::shared_ptr<websocket::Service> service_;
};

std::unique_ptr<WsConnectionAdapter> NewWebsocketConnectionAdapter(
    std::shared_ptr<websocket::Service> service);

}  // namespace corvane::adaptor
