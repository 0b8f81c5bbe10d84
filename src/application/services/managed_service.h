// The contract of a service whose start and stop the service manager orders by dependency, and
// the states the manager keeps for each.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "infrastructure/di/container.h"

namespace corvane::services {

enum class ServiceState : int {
  kRegistered = 0,
  kStarting = 1,
  kRunning = 2,
  kStopping = 3,
  kStopped = 4,
  kError = 5,
};

// "registered", "starting", "running", "stopping", "stopped", "error"; "unknown" for any other value.
std::string ServiceStateText(ServiceState state);

// Start must return quickly: long work runs on tasks the service starts, which end when the start
// context ends or when Stop runs. The manager never calls Start and Stop of one service at once.
class ManagedService {
 public:
  virtual ~ManagedService() = default;

  // Names of the services that must be running before this one starts.
  virtual std::vector<std::string> Dependencies() const = 0;
  // Success when healthy.
  virtual base::Status HealthCheck() const = 0;
  // Unique among the services of one manager.
  virtual std::string Name() const = 0;
  // `container` outlives the service and every task it starts.
  virtual base::Status Start(const base::Context& ctx, di::Container& container) = 0;
  virtual base::Status Stop() = 0;
};

}  // namespace corvane::services
