#include "application/providers/web_session_provider.h"

#include "application/providers/registration.h"

#include <algorithm>

#include "domain/media/stream/stream_manager.h"
#include "domain/session/web_session.h"
#include "domain/terminal/session_manager.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {

void WebSessionProvider::Register(di::Container& container) {
  logger_.Trace("Registering web session manager");
  auto log = logger_;
  ReportRegistration(
      logger_, di::kWebSessionManager.Name(),
      container.Register(di::kWebSessionManager, [log]() -> std::shared_ptr<session::WebSessionManager> {
        return std::make_shared<session::DefaultWebSessionManager>(log);
      }));
}

// Tells the registry what else belongs to a client, so that an idle web session whose browser
// still holds a stream or a shell is kept. The services are held weakly: the check finds nothing
// once they are gone.
void WebSessionProvider::Boot(const base::Context&, di::Container& container) {
  auto registry = container.Get(di::kWebSessionManager);
  auto sessions =
      registry ? std::dynamic_pointer_cast<session::DefaultWebSessionManager>(*registry) : nullptr;
  if (!sessions) return;
  std::weak_ptr<media::stream::StreamManager> streams;
  if (container.Has(di::kStreamManager)) {
    if (auto found = container.Get(di::kStreamManager); found) streams = *found;
  }
  std::weak_ptr<terminal::SessionManager> shells;
  if (container.Has(di::kTerminalSessionManager)) {
    if (auto found = container.Get(di::kTerminalSessionManager); found) shells = *found;
  }
  sessions->SetInUse([streams, shells](const std::string& id) {
    if (auto registry = shells.lock(); registry && registry->GetSession(id)) return true;
    if (auto live = streams.lock()) {
      // A stream session's id is the media stream's id and the web session's, joined by "_".
      const std::string suffix = "_" + id;
      for (const auto& stream : live->List()) {
        if (stream.size() > suffix.size() && stream.ends_with(suffix)) return true;
      }
    }
    return false;
  });
}

}  // namespace corvane::providers
