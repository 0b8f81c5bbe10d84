// The `message_client` managed service: the message client over the current cloud link.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/services/managed_service.h"
#include "infrastructure/logging/logger.h"
#include "message/client.h"

namespace corvane::services {

inline constexpr const char* kMessageClientServiceName = "message_client";

// Time the service waits after starting the client's listener before it reports itself ready.
inline constexpr std::chrono::milliseconds kMessageClientReadyWait{100};

// Thread-safe. Start publishes the client as `messageClient` and makes it listen on the link's own
// I/O thread (message::Client::ListenOnConnection: no task of its own); Stop ends that scope and
// closes the client (and with it the link under it).
class MessageClientManagedService final : public ManagedService {
 public:
  explicit MessageClientManagedService(logging::Logger logger,
                                       std::chrono::nanoseconds ready_wait = kMessageClientReadyWait)
      : logger_(std::move(logger)), ready_wait_(ready_wait) {}
  ~MessageClientManagedService() override;

  std::vector<std::string> Dependencies() const override { return {"websocket"}; }
  base::Status HealthCheck() const override;
  std::string Name() const override { return kMessageClientServiceName; }
  base::Status Start(const base::Context& ctx, di::Container& container) override;
  base::Status Stop() override;

 private:
  const logging::Logger logger_;
  const std::chrono::nanoseconds ready_wait_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<message::Client> client_;
  base::Context::CancelFunc cancel_;
};

}  // namespace corvane::services
