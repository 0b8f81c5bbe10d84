#include "application/providers/stream_provider.h"

#include "application/providers/registration.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {

StreamProvider::StreamProvider(logging::Logger logger)
    : logger_(std::move(logger)),
      stream_manager_(media::stream::NewStreamManager(logger_.WithField("component", "stream_manager"))) {}

std::shared_ptr<StreamProvider> NewStreamProvider(logging::Logger logger) {
  return std::make_shared<StreamProvider>(std::move(logger));
}

void StreamProvider::Register(di::Container& container) {
  logger_.Trace("Registering media services");
  auto manager = stream_manager_;
  ReportRegistration(
      logger_, di::kStreamManager.Name(),
      container.Register(di::kStreamManager,
                         [manager]() -> std::shared_ptr<media::stream::StreamManager> { return manager; }));
  registerLifecycleHooks(container);
}

void StreamProvider::registerLifecycleHooks(di::Container& container) {
  logger_.Trace("Registering media lifecycle hooks");
  auto manager = stream_manager_;
  auto log = logger_;
  ReportRegistration(logger_, "the shutting_down hook",
                     container.RegisterShutdownHook([manager, log](di::Container&) {
                       log.Trace("Media service shutting down");
                       log.Trace("Stopping all media streams via manager");
                       if (auto st = manager->RemoveAll(); !st)
                         log.WithError(st.error()).Error("MediaError stopping streams");
                       return base::Ok();
                     }));
}

void StreamProvider::Boot(const base::Context&, di::Container&) {
  logger_.Trace("Stream services initialized");
}

}  // namespace corvane::providers
