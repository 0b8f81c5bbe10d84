// Publishes the MAVLink bridge: the connection registry, serial discovery, the start-up
// configuration pass and auto-connect. At boot it starts discovery, auto-connect and the hot-plug
// monitor; at shutdown it stops them (waiting for their tasks within a bound) and closes every
// link.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/task.h"
#include "domain/mavlink/auto_connect.h"
#include "domain/mavlink/config_service.h"
#include "domain/mavlink/connection_manager.h"
#include "domain/mavlink/discovery.h"
#include "domain/mavlink/hotplug_monitor.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

struct MAVLinkProviderOptions {
  mavlink::DiscoveryOptions discovery;
  mavlink::ConfigServiceOptions config;
  mavlink::AutoConnectOptions auto_connect;
  mavlink::HotplugOptions hotplug;
  // Replaces the registry (tests); null: NewConnectionManager.
  std::shared_ptr<mavlink::ConnectionManager> connection_manager;
  // How long shutdown waits for the start-up and hot-plug tasks.
  std::chrono::steady_clock::duration stop_bound = std::chrono::seconds(5);
};

class MAVLinkProvider : public di::ServiceProvider, public std::enable_shared_from_this<MAVLinkProvider> {
 public:
  explicit MAVLinkProvider(const logging::Logger& logger, MAVLinkProviderOptions options = {});
  ~MAVLinkProvider() override;

  // "mavlinkConnectionManager", "mavlinkDiscovery", "mavlinkConfigService", "mavlinkAutoConnect",
  // each always the same instance, and the shutting_down hook.
  void Register(di::Container& container) override;
  // Needs "querier"; without it only the registry serves (links opened on request).
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "MAVLinkProvider"; }

  const std::shared_ptr<mavlink::HotplugMonitor>& HotplugMonitor() const { return hotplug_monitor_; }
  // Start-up tasks not yet ended.
  std::size_t RunningTasks() const;

 private:
  void registerLifecycleHooks(di::Container& container);
  void shutdown();

  logging::Logger logger_;
  std::shared_ptr<mavlink::ConnectionManager> connection_manager_;
  std::shared_ptr<mavlink::MavlinkDiscovery> discovery_;
  std::shared_ptr<mavlink::ConfigService> config_service_;
  std::shared_ptr<mavlink::AutoConnectService> auto_connect_;
  std::shared_ptr<mavlink::HotplugMonitor> hotplug_monitor_;
  std::chrono::steady_clock::duration stop_bound_;
  mutable std::mutex mu_;
  std::unique_ptr<base::TaskGroup> tasks_;  // made at Boot, under the application scope
};

std::shared_ptr<MAVLinkProvider> NewMAVLinkProvider(const logging::Logger& logger,
                                                    MAVLinkProviderOptions options = {});

}  // namespace corvane::providers
