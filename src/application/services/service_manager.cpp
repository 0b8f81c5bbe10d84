#include "application/services/service_manager.h"

#include <fmt/format.h>

#include <chrono>

#include "base/time_text.h"

namespace corvane::services {

std::string ServiceStateText(ServiceState state) {
  switch (state) {
    case ServiceState::kRegistered:
      return "registered";
    case ServiceState::kStarting:
      return "starting";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kStopping:
      return "stopping";
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kError:
      return "error";
  }
  return "unknown";
}

namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  return fmt::format("[{}]", fmt::join(names, " "));
}

}  // namespace

ServiceManager::ServiceManager(logging::Logger logger, di::Container& container)
    : logger_(logger.WithField("component", "ServiceManager")), container_(&container) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  auto [done, fire] = base::Context::WithCancel(base::Context::Background());
  shutdown_done_ = done;
  fire_shutdown_ = fire;
}

base::Status ServiceManager::Register(std::shared_ptr<ManagedService> service) {
  if (!service) return base::Fail("service must not be null");
  std::string name = service->Name();
  {
    std::unique_lock lock(mu_);
    if (services_.contains(name)) return base::Fail(fmt::format("service {} already registered", name));
    services_[name] = std::move(service);
    states_[name] = ServiceState::kRegistered;
  }
  logger_.WithField("service", name).Debug("Managed service registered");
  return base::Ok();
}

base::Status ServiceManager::visitLocked(const std::string& name, std::map<std::string, bool>& visiting,
                                         std::map<std::string, bool>& visited,
                                         std::vector<std::string>& order) const {
  if (visiting[name])
    return base::Fail(fmt::format("circular dependency detected involving service: {}", name));
  if (visited[name]) return base::Ok();
  auto it = services_.find(name);
  if (it == services_.end()) return base::Fail(fmt::format("service not found: {}", name));
  visiting[name] = true;
  for (const auto& dep : it->second->Dependencies()) {
    if (auto st = visitLocked(dep, visiting, visited, order); !st) return st;
  }
  visiting[name] = false;
  visited[name] = true;
  order.push_back(name);
  return base::Ok();
}

base::Result<std::vector<std::string>> ServiceManager::startOrderLocked() const {
  std::map<std::string, bool> visiting;
  std::map<std::string, bool> visited;
  std::vector<std::string> order;
  for (const auto& [name, service] : services_) {
    if (auto st = visitLocked(name, visiting, visited, order); !st) return base::Fail(st.error());
  }
  return order;
}

void ServiceManager::setState(const std::string& name, ServiceState state) {
  std::unique_lock lock(mu_);
  states_[name] = state;
}

bool ServiceManager::acquireOp(const base::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lock(op_mu_); }
    op_cv_.notify_all();
  });
  bool acquired = false;
  {
    std::unique_lock lock(op_mu_);
    op_cv_.wait(lock, [&] { return !op_busy_ || ctx.Done(); });
    if (!op_busy_ && !ctx.Done()) {
      op_busy_ = true;
      acquired = true;
    }
  }
  ctx.RemoveOnDone(wake);
  return acquired;
}

void ServiceManager::releaseOp() {
  {
    std::lock_guard lock(op_mu_);
    op_busy_ = false;
  }
  op_cv_.notify_all();
}

base::Status ServiceManager::RunExclusive(const base::Context& ctx,
                                          const std::function<base::Status()>& body) {
  if (!acquireOp(ctx)) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  struct Release {
    ServiceManager* self;
    ~Release() { self->releaseOp(); }
  } release{this};
  return body();
}

base::Status ServiceManager::StartAll() {
  return RunExclusive(base::Context::Background(), [this] { return startAllExclusive(); });
}

base::Status ServiceManager::startAllExclusive() {
  base::Result<std::vector<std::string>> order;
  {
    std::shared_lock lock(mu_);
    order = startOrderLocked();
  }
  if (!order) return base::Fail(base::Wrap(order.error(), "failed to calculate start order"));
  logger_.WithField("order", JoinNames(*order)).Debug("Starting managed services in order");
  for (const auto& name : *order) {
    if (auto st = startService(name); !st) {
      logger_.WithError(st.error()).WithField("service", name).Error("Failed to start managed service");
      return base::Fail(base::Wrap(st.error(), fmt::format("failed to start service {}", name)));
    }
  }
  logger_.Info("All managed services started successfully");
  return base::Ok();
}

base::Status ServiceManager::StopAll() {
  return RunExclusive(base::Context::Background(), [this] { return stopAllExclusive(); });
}

base::Status ServiceManager::stopAllExclusive() {
  base::Result<std::vector<std::string>> order;
  base::Context::CancelFunc cancel;
  {
    std::shared_lock lock(mu_);
    order = startOrderLocked();
    cancel = cancel_;
  }
  if (!order) return base::Fail(base::Wrap(order.error(), "failed to calculate stop order"));
  std::vector<std::string> reversed(order->rbegin(), order->rend());
  logger_.WithField("order", JoinNames(reversed)).Debug("Stopping services in reverse order");

  // Everything started under the scope begins to end at once, before the first Stop.
  cancel();
  for (const auto& name : reversed) {
    if (auto st = stopService(name); !st) {
      logger_.WithError(st.error()).WithField("service", name).Warn("⚠️ Error stopping managed service");
    }
  }

  base::Context::CancelFunc fire;
  {
    std::unique_lock lock(mu_);
    auto [ctx, next_cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = next_cancel;
    fire = fire_shutdown_;
    auto [done, next_fire] = base::Context::WithCancel(base::Context::Background());
    shutdown_done_ = done;
    fire_shutdown_ = next_fire;
  }
  fire();
  logger_.Info("All managed services stopped and reset");
  return base::Ok();
}

base::Status ServiceManager::startService(const std::string& name) {
  std::shared_ptr<ManagedService> service;
  std::vector<std::string> dependencies;
  base::Context ctx = base::Context::Background();
  {
    std::unique_lock lock(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) return base::Fail(fmt::format("service not found: {}", name));
    if (states_[name] == ServiceState::kRunning) {
      lock.unlock();
      logger_.WithField("service", name).Debug("Service already running, skipping");
      return base::Ok();
    }
    states_[name] = ServiceState::kStarting;
    service = it->second;
    ctx = ctx_;
  }
  auto log = logger_.WithField("service", name);
  log.Debug("Starting managed service...");
  dependencies = service->Dependencies();
  for (const auto& dep : dependencies) {
    if (GetServiceState(dep) != ServiceState::kRunning) {
      auto err = base::Error(fmt::format("dependency {} is not running for service {}", dep, name));
      std::unique_lock lock(mu_);
      states_[name] = ServiceState::kError;
      errors_.insert_or_assign(name, err);
      return base::Fail(err);
    }
  }

  auto started = std::chrono::steady_clock::now();
  auto st = service->Start(ctx, *container_);
  auto took = std::chrono::steady_clock::now() - started;
  if (!st) {
    std::unique_lock lock(mu_);
    states_[name] = ServiceState::kError;
    errors_.insert_or_assign(name, st.error());
    return base::Fail(base::Wrap(st.error(), fmt::format("service {} failed to start", name)));
  }
  setState(name, ServiceState::kRunning);
  log.WithField("duration", took).Debug("Managed service ready");
  return base::Ok();
}

base::Status ServiceManager::stopService(const std::string& name) {
  std::shared_ptr<ManagedService> service;
  {
    std::unique_lock lock(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) return base::Fail(fmt::format("service not found: {}", name));
    ServiceState state = states_[name];
    if (state != ServiceState::kRunning && state != ServiceState::kStarting) {
      lock.unlock();
      logger_.WithFields({{"service", name}, {"state", ServiceStateText(state)}})
          .Debug("Service not running, skipping stop");
      return base::Ok();
    }
    states_[name] = ServiceState::kStopping;
    service = it->second;
  }
  auto log = logger_.WithField("service", name);
  log.Debug("Stopping managed service...");
  if (auto st = service->Stop(); !st) {
    setState(name, ServiceState::kError);
    return base::Fail(base::Wrap(st.error(), fmt::format("service {} failed to stop cleanly", name)));
  }
  setState(name, ServiceState::kStopped);
  log.Debug("Managed service stopped");
  return base::Ok();
}

ServiceState ServiceManager::GetServiceState(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = states_.find(name);
  return it == states_.end() ? ServiceState::kRegistered : it->second;
}

std::map<std::string, ServiceState> ServiceManager::ListServices() const {
  std::shared_lock lock(mu_);
  return states_;
}

void ServiceManager::WaitForShutdown() const {
  base::Context done = base::Context::Background();
  {
    std::shared_lock lock(mu_);
    done = shutdown_done_;
  }
  done.Wait();
}

std::shared_ptr<ServiceManager> NewServiceManager(logging::Logger logger, di::Container& container) {
  return std::make_shared<ServiceManager>(std::move(logger), container);
}

}  // namespace corvane::services
