// The cloud's end of an in-process link to the device's message client, for the benchmarks that
// drive the real router without a socket: frames pushed here are what the device receives; every
// frame the device sends that parses as a JSON object is handed to Sort.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "message/client.h"

namespace corvane::bench {

class InProcessCloudEnd : public message::Connection {
 public:
  base::Status Close() override {
    closed_ = true;
    frames_->Close();
    return base::Ok();
  }
  bool IsClosed() const override { return closed_; }
  std::shared_ptr<base::Receiver<std::string>> ReadMessage() override { return frames_; }
  base::Status SendTextMessage(const std::string& bytes) override {
    nlohmann::json m = nlohmann::json::parse(bytes, nullptr, false);
    if (m.is_object()) Sort(std::move(m));
    return base::Ok();
  }
  // A frame from the cloud, waiting while the device's queue is full.
  void Push(const nlohmann::json& envelope) {
    (void)frames_->Send(base::Context::Background(), envelope.dump());  // only a closed link refuses
  }

 protected:
  // Called on the sender's thread with each envelope the device sent.
  virtual void Sort(nlohmann::json envelope) = 0;

 private:
  std::shared_ptr<base::Channel<std::string>> frames_ = std::make_shared<base::Channel<std::string>>(100);
  std::atomic<bool> closed_{false};
};

}  // namespace corvane::bench
