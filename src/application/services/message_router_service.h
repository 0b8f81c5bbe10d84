// The `message_router` managed service: a new MessageRouter over the current message client, fed
// by the link's I/O thread through the client, with no thread of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/services/managed_service.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/websocket/handlers/message_router.h"
#include "message/client.h"

namespace corvane::services {

inline constexpr const char* kMessageRouterServiceName = "message_router";

// Thread-safe. Each Start builds a router with a fresh action table and publishes it as
// `messageRouter`. The client hands each envelope it decodes to the router, in order, on the
// thread that decoded it (message::Client::SetTaker): the listener is that hand-over, not a task.
// Envelopes that came while no router took them are queued, and the next router gets them first.
// The hand-over never waits: while the router has no room among its requests in flight the link
// stops reading until it has. Requests run concurrently, bounded by the router; a fault escaping
// one dispatch is logged and the next envelope goes on. The listener ends with the scope or the
// client. Stop ends the scope (the client lets go of the taker and queues later envelopes; the requests still
// running are settled) without waiting for any handler. The router itself is not closed (its shells stay
// open).
class MessageRouterManagedService final : public ManagedService {
 public:
  explicit MessageRouterManagedService(logging::Logger logger,
                                       handlers::MessageRouterOptions router_options = {})
      : logger_(std::move(logger)), router_options_(router_options) {}
  ~MessageRouterManagedService() override;

  std::vector<std::string> Dependencies() const override { return {"message_client"}; }
  base::Status HealthCheck() const override;
  std::string Name() const override { return kMessageRouterServiceName; }
  base::Status Start(const base::Context& ctx, di::Container& container) override;
  base::Status Stop() override;

  std::shared_ptr<handlers::MessageRouter> Router() const;

 private:
  const logging::Logger logger_;
  const handlers::MessageRouterOptions router_options_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<handlers::MessageRouter> router_;
  std::shared_ptr<message::Client> client_;
  base::Context::CancelFunc cancel_;
};

}  // namespace corvane::services
