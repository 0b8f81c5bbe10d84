#include "application/providers/mavlink_provider.h"

#include "application/providers/registration.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {

MAVLinkProvider::MAVLinkProvider(const logging::Logger& logger, MAVLinkProviderOptions options)
    : connection_manager_(options.connection_manager ? options.connection_manager
                                                     : mavlink::NewConnectionManager(logger)),
      discovery_(
          mavlink::NewMavlinkDiscovery(logger.WithField("component", "MavlinkDiscovery"), options.discovery)),
      stop_bound_(options.stop_bound) {
  auto_connect_ = mavlink::NewAutoConnectService(logger.WithField("component", "MavlinkAutoconnectService"),
                                                 options.auto_connect);
  logger_ = logger.WithField("provider", "MAVLinkProvider");
  config_service_ =
      mavlink::NewConfigService(logger.WithField("component", "MavlinkConfigService"), options.config);
  hotplug_monitor_ =
      mavlink::NewHotplugMonitor(logger, discovery_, auto_connect_, connection_manager_, options.hotplug);
}

MAVLinkProvider::~MAVLinkProvider() {
  std::unique_ptr<base::TaskGroup> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = std::move(tasks_);
  }
  tasks.reset();  // cancels and joins
}

std::shared_ptr<MAVLinkProvider> NewMAVLinkProvider(const logging::Logger& logger,
                                                    MAVLinkProviderOptions options) {
  return std::make_shared<MAVLinkProvider>(logger, std::move(options));
}

void MAVLinkProvider::Register(di::Container& container) {
  logger_.Trace("Registering MAVLink services");
  ReportRegistration(
      logger_, di::kMavlinkConnectionManager.Name(),
      container.Register(di::kMavlinkConnectionManager, [m = connection_manager_] { return m; }));
  ReportRegistration(logger_, di::kMavlinkDiscovery.Name(),
                     container.Register(di::kMavlinkDiscovery, [d = discovery_] { return d; }));
  ReportRegistration(logger_, di::kMavlinkConfigService.Name(),
                     container.Register(di::kMavlinkConfigService, [c = config_service_] { return c; }));
  ReportRegistration(logger_, di::kMavlinkAutoConnect.Name(),
                     container.Register(di::kMavlinkAutoConnect, [a = auto_connect_] { return a; }));
  registerLifecycleHooks(container);
}

void MAVLinkProvider::registerLifecycleHooks(di::Container& container) {
  logger_.Trace("Registering MAVLink lifecycle hooks");
  auto weak = weak_from_this();
  ReportRegistration(logger_, "the shutting_down hook",
                     container.RegisterShutdownHook([weak](di::Container&) -> base::Status {
                       if (auto self = weak.lock()) self->shutdown();
                       return base::Ok();
                     }));
}

void MAVLinkProvider::Boot(const base::Context& ctx, di::Container& container) {
  logger_.Debug("Booting MAVLink services");
  auto querier = container.Get(di::kQuerier);
  if (!querier || !*querier) {
    logger_.WithField("error", querier ? base::Error("querier is not available") : querier.error())
        .Error("Failed to get querier during MAVLink boot");
    return;
  }
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    if (!tasks_) tasks_ = std::make_unique<base::TaskGroup>("mavlink", ctx);
    tasks_->Start("mavlink discovery", [self, q = *querier](const base::Context& task_ctx) {
      if (auto st = self->config_service_->DiscoverAndCreateConfigs(task_ctx, q, *self->discovery_); !st) {
        if (task_ctx.Done()) {
          self->logger_.WithError(st.error()).Info("Discovery stopped");  // the stop, not a fault
        } else {
          self->logger_.WithError(st.error())
              .Error("Discovery failed, auto-connect will use existing configs");
        }
      }
    });
    tasks_->Start("mavlink auto-connect", [self, q = *querier](const base::Context& task_ctx) {
      if (auto st = self->auto_connect_->Start(task_ctx, q, *self->connection_manager_); !st) {
        if (task_ctx.Done()) {
          self->logger_.WithError(st.error()).Info("Auto-connect stopped");  // the stop, not a fault
        } else {
          self->logger_.WithError(st.error()).Error("Auto-connect failed");
        }
      }
    });
  }
  if (auto st = hotplug_monitor_->Start(ctx, *querier); !st) {
    logger_.WithError(st.error()).Error("Failed to start USB hotplug monitor");
  }
  logger_.Debug("MAVLink services initialized");
}

void MAVLinkProvider::shutdown() {
  logger_.Info("Shutting down MAVLink services");
  hotplug_monitor_->Stop();
  // Nothing may open a link once the links below are closed: the start-up and device tasks end first.
  base::TaskGroup* tasks = nullptr;  // lives as long as this provider
  {
    std::lock_guard lock(mu_);
    tasks = tasks_.get();
  }
  if (tasks != nullptr && !tasks->Stop(stop_bound_)) {
    logger_.Warn("MAVLink start-up tasks did not stop in time");
    tasks->Abandon();
  }
  (void)hotplug_monitor_->Shutdown(stop_bound_);  // logs the tasks it had to leave behind
  for (const auto& link : connection_manager_->ListConnections()) {
    if (auto st = connection_manager_->CloseConnection(link->ID()); !st) {
      logger_.WithFields({{"connection_id", link->ID()}, {"error", st.error()}})
          .Error("Error closing connection");
    }
  }
}

std::size_t MAVLinkProvider::RunningTasks() const {
  std::lock_guard lock(mu_);
  return tasks_ ? tasks_->Running() : 0;
}

}  // namespace corvane::providers
