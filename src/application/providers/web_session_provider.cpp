#include "application/providers/web_session_provider.h"

#include "domain/session/web_session.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {

void WebSessionProvider::Register(di::Container& container) {
  logger_.Trace("Registering web session manager");
  auto log = logger_;
  (void)container.Register(di::kWebSessionManager, [log]() -> std::shared_ptr<session::WebSessionManager> {
    return std::make_shared<session::DefaultWebSessionManager>(log);
  });
}

void WebSessionProvider::Boot(const base::Context&, di::Container&) {}

}  // namespace corvane::providers
