// The `message_router` managed service: a new MessageRouter over the current message client, fed
// by the client's own receive task (and a listener task for what that task queued).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/services/managed_service.h"
#include "base/task.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/websocket/handlers/message_router.h"
#include "message/client.h"

namespace corvane::services {

inline constexpr const char* kMessageRouterServiceName = "message_router";

// Thread-safe. Each Start builds a router with a fresh action table and publishes it as
// `messageRouter`. The client's receive task hands each envelope it decodes to the router, in
// order, without a thread between them (message::Client::SetConsumer); envelopes that came while
// no router took them are queued, and the next router gets them first. Requests run concurrently,
// bounded by the router; a fault escaping one dispatch is logged and the next envelope goes on.
// The listener task reads the client's queue until the scope or the client ends. Stop ends the
// scope (later envelopes are queued) and the listener without waiting for it, since a dispatch
// may wait for room among the requests in flight for up to a request's deadline; ended
// listeners are joined at the next start or stop once they have finished, and by the destructor.
// The router itself is not closed (its shells stay open).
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
  struct Listener {
    base::Task task;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // REQUIRES: mu_ held. Joins the ended listeners that have finished.
  void reapLocked();

  const logging::Logger logger_;
  const handlers::MessageRouterOptions router_options_;

  mutable std::mutex mu_;  // guards the fields below
  // The router holds the container weakly; this handle (which owns nothing) keeps that reference
  // valid for as long as the service lives.
  std::shared_ptr<di::Container> container_handle_;
  std::shared_ptr<handlers::MessageRouter> router_;
  std::shared_ptr<message::Client> client_;
  base::Context::CancelFunc cancel_;
  std::vector<Listener> listeners_;
};

}  // namespace corvane::services
