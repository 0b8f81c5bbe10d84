// Publishes the camera discovery ("cameraDiscovery") and the camera monitor ("cameraMonitor"),
// starts the monitor in the background at boot and stops it when the container shuts down.
#pragma once

#include <memory>
#include <mutex>

#include "base/task.h"
#include "domain/media/camera/camera_discovery.h"
#include "domain/media/camera/camera_monitor.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

struct CameraProviderOptions {
  media::CameraDiscoveryOptions discovery;
  media::CameraMonitorOptions monitor;
};

class CameraProvider : public di::ServiceProvider {
 public:
  explicit CameraProvider(logging::Logger logger, CameraProviderOptions options = {});
  ~CameraProvider() override;

  // "cameraDiscovery" and "cameraMonitor", without dependencies, and the shutdown hook.
  void Register(di::Container& container) override;
  // Starts the monitor on a task of its own; a failure is logged.
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "CameraProvider"; }

  const std::shared_ptr<media::CameraDiscovery>& Discovery() const { return discovery_; }
  const std::shared_ptr<media::CameraMonitor>& Monitor() const { return monitor_; }

 private:
  void registerLifecycleHooks(di::Container& container);

  const logging::Logger logger_;
  const std::shared_ptr<media::CameraDiscovery> discovery_;
  const std::shared_ptr<media::CameraMonitor> monitor_;
  const bool enabled_ = true;
  base::TaskGroup tasks_{"camera-provider"};
};

std::shared_ptr<CameraProvider> NewCameraProvider(logging::Logger logger, CameraProviderOptions options = {});

}  // namespace corvane::providers
