// Starts the managed services in dependency order under the manager's own cancellation scope and
// stops them in reverse; one service can also be stopped or started alone.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "application/services/managed_service.h"
#include "base/context.h"
#include "base/error.h"
#include "infrastructure/di/container.h"
#include "infrastructure/logging/logger.h"

namespace corvane::services {

// Thread-safe. `mu_` guards the maps, the scope and the shutdown signal; no service's Start or
// Stop runs under it. StartAll, StopAll and RunExclusive are serialised by a separate operation
// lock, so two of them never interleave: a StartAll never sees a scope that a StopAll has just
// cancelled, and a relink never overlaps a start or a stop of the whole set. Nothing that a
// service's background task waits for needs that lock, except RunExclusive, whose wait ends with
// its context.
class ServiceManager {
 public:
  // `container` must outlive the manager and every task its services start.
  ServiceManager(logging::Logger logger, di::Container& container);
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // "service <name> already registered" for a name already present.
  base::Status Register(std::shared_ptr<ManagedService> service);

  // Starts every service not yet running, dependencies first; stops at the first failure, leaving
  // what started running.
  base::Status StartAll();
  // Cancels the scope, stops every running or starting service in reverse order (failures are
  // logged), then puts a fresh scope in place and fires the shutdown signal. Fails only when the
  // order cannot be computed.
  base::Status StopAll();

  // One service, with the state checks of StartAll and StopAll but without the operation lock.
  base::Status startService(const std::string& name);
  base::Status stopService(const std::string& name);

  // Runs `body` under the operation lock. Waiting for the lock ends with `ctx`, which then fails
  // with the context's error and does not run `body`. `body` must not call StartAll, StopAll or
  // RunExclusive.
  base::Status RunExclusive(const base::Context& ctx, const std::function<base::Status()>& body);

  // "registered" for a name never registered.
  ServiceState GetServiceState(const std::string& name) const;
  std::map<std::string, ServiceState> ListServices() const;
  // Blocks until the end of the next StopAll.
  void WaitForShutdown() const;

 private:
  // Depth-first over the registered names. REQUIRES: mu_ held (shared or exclusive).
  base::Result<std::vector<std::string>> startOrderLocked() const;
  base::Status visitLocked(const std::string& name, std::map<std::string, bool>& visiting,
                           std::map<std::string, bool>& visited, std::vector<std::string>& order) const;
  void setState(const std::string& name, ServiceState state);

  // REQUIRES: the operation lock is held.
  base::Status startAllExclusive();
  base::Status stopAllExclusive();

  // The operation lock; Acquire returns false when `ctx` ended first.
  bool acquireOp(const base::Context& ctx);
  void releaseOp();

  const logging::Logger logger_;
  di::Container* const container_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ManagedService>> services_;
  std::map<std::string, ServiceState> states_;
  std::map<std::string, base::Error> errors_;
  base::Context ctx_ = base::Context::Background();
  base::Context::CancelFunc cancel_;
  base::Context shutdown_done_ = base::Context::Background();
  base::Context::CancelFunc fire_shutdown_;

  std::mutex op_mu_;
  std::condition_variable op_cv_;
  bool op_busy_ = false;
};

std::shared_ptr<ServiceManager> NewServiceManager(logging::Logger logger, di::Container& container);

}  // namespace corvane::services
