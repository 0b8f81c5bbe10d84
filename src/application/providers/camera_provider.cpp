#include "application/providers/camera_provider.h"

#include "application/providers/registration.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {

CameraProvider::CameraProvider(logging::Logger logger, CameraProviderOptions options)
    : logger_(logger),
      discovery_(media::NewCameraDiscovery(logger, options.discovery)),
      monitor_(media::NewCameraMonitor(logger, discovery_, options.monitor)) {}

CameraProvider::~CameraProvider() { tasks_.Stop(std::chrono::seconds(5)); }

void CameraProvider::Register(di::Container& container) {
  logger_.Trace("Registering camera services");
  auto discovery = discovery_;
  auto monitor = monitor_;
  ReportRegistration(logger_, di::kCameraDiscovery.Name(),
                     container.Register(di::kCameraDiscovery, [discovery] { return discovery; }));
  ReportRegistration(logger_, di::kCameraMonitor.Name(),
                     container.Register(di::kCameraMonitor, [monitor] { return monitor; }));
  registerLifecycleHooks(container);
}

void CameraProvider::registerLifecycleHooks(di::Container& container) {
  logger_.Trace("Registering camera lifecycle hooks");
  const bool enabled = enabled_;
  const auto log = logger_;
  const std::weak_ptr<media::CameraMonitor> weak = monitor_;
  ReportRegistration(logger_, "the shutting_down hook",
                     container.RegisterShutdownHook([enabled, log, weak](di::Container&) -> base::Status {
                       if (!enabled) return base::Ok();
                       log.Info("Shutting down camera services");
                       if (auto monitor = weak.lock()) monitor->Stop();
                       return base::Ok();
                     }));
}

void CameraProvider::Boot(const base::Context& ctx, di::Container& container) {
  if (!enabled_) return;
  logger_.Debug("Booting camera services");
  di::Container* owner = &container;
  const auto log = logger_;
  const auto monitor = monitor_;
  tasks_.Start("camera-monitor-start", [ctx, owner, log, monitor](const base::Context&) {
    // The store is open by now: its provider boots earlier.
    if (auto st = monitor->Start(ctx, owner->Get(di::kQuerier)); !st)
      log.WithError(st.error()).Error("Failed to start camera monitor");
  });
  logger_.Debug("Camera services initialized");
}

std::shared_ptr<CameraProvider> NewCameraProvider(logging::Logger logger, CameraProviderOptions options) {
  return std::make_shared<CameraProvider>(std::move(logger), std::move(options));
}

}  // namespace corvane::providers
