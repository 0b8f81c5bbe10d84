#include "application/providers/media_provider.h"

#include "domain/media/media_factory.h"
#include "domain/media/source_manager.h"
#include "domain/media/stream_service.h"
#include "domain/media/web_session_manager.h"
#include "domain/session/web_session.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/validation/validator.h"

namespace corvane::providers {

void MediaProvider::Register(di::Container& container) {
  logger_.Trace("Registering media services");
  auto log = logger_;
  auto report = [log](const base::Status& st) {
    if (!st) log.WithError(st.error()).Error("Failed to register media service");
  };
  report(container.Register(
      di::kMediaFactory,
      [log](
          std::shared_ptr<validation::Validator> validator,
          std::shared_ptr<session::WebSessionManager> web_sessions) -> std::shared_ptr<media::MediaFactory> {
        return media::NewMediaFactory(log, std::move(validator),
                                      media::NewWebSessionManagerView(std::move(web_sessions)));
      },
      di::kValidator, di::kWebSessionManager));
  report(container.Register(di::kSourceManager, [log]() -> std::shared_ptr<media::SourceManager> {
    return media::NewSourceManager(log);
  }));
  auto options = options_;
  report(container.Register(
      di::kMediaStreamService,
      [log, options](
          std::shared_ptr<media::MediaFactory> factory, std::shared_ptr<media::stream::StreamManager> streams,
          std::shared_ptr<media::SourceManager> sources) -> std::shared_ptr<media::MediaStreamService> {
        return media::NewMediaStreamService(log, std::move(factory), std::move(streams), std::move(sources),
                                            options);
      },
      di::kMediaFactory, di::kStreamManager, di::kSourceManager));
}

// A client that can no longer watch leaves its stream sessions, so that nobody's camera keeps
// running.
void MediaProvider::Boot(const base::Context&, di::Container& container) {
  logger_.Trace("Media services initialized");
  if (!container.Has(di::kWebSessionManager) || !container.Has(di::kMediaStreamService)) return;
  auto registry = container.Get(di::kWebSessionManager);
  auto sessions =
      registry ? std::dynamic_pointer_cast<session::DefaultWebSessionManager>(*registry) : nullptr;
  auto service = container.Get(di::kMediaStreamService);
  if (!sessions || !service) return;
  media::LeaveStreamsWhenViewersGo(*sessions, *service,
                                   logger_.WithField("component", "media_stream_service"));
}

}  // namespace corvane::providers
