#include "application/providers/terminal_provider.h"

#include "application/providers/registration.h"

#include <mutex>

#include "domain/terminal/session_manager.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {

// The registry once the container's factory has built it.
struct TerminalProvider::Built {
  std::shared_ptr<terminal::DefaultSessionManager> Get() const {
    std::lock_guard lock(mu);
    return manager.lock();
  }
  void Set(const std::shared_ptr<terminal::DefaultSessionManager>& m) {
    std::lock_guard lock(mu);
    manager = m;
  }

  mutable std::mutex mu;
  std::weak_ptr<terminal::DefaultSessionManager> manager;
};

TerminalProvider::TerminalProvider(logging::Logger logger)
    : logger_(std::move(logger)), built_(std::make_shared<Built>()) {}

void TerminalProvider::Register(di::Container& container) {
  logger_.Debug("Registering terminal services");
  auto log = logger_;
  auto built = built_;
  auto st = container.Register(di::kTerminalSessionManager,
                               [log, built]() -> std::shared_ptr<terminal::SessionManager> {
                                 auto manager = terminal::NewSessionManager(log);
                                 built->Set(manager);
                                 return manager;
                               });
  if (!st) logger_.WithError(st.error()).Fatal("Failed to register terminal session manager");
  // A shell runs as the agent's user: none outlives the login that opened it, or the agent.
  ReportRegistration(logger_, "the auth.logout hook",
                     container.RegisterHook("auth.logout", [log, built](di::Container&) -> base::Status {
                       if (auto manager = built->Get()) {
                         log.Info("Auth logout - ending terminal sessions");
                         manager->CleanupAllSessions();
                       }
                       return base::Ok();
                     }));
  ReportRegistration(logger_, "the shutting_down hook",
                     container.RegisterShutdownHook([built](di::Container&) -> base::Status {
                       if (auto manager = built->Get()) manager->Shutdown();
                       return base::Ok();
                     }));
  logger_.Debug("Terminal services registered");
}

void TerminalProvider::Boot(const base::Context&, di::Container&) {
  logger_.Debug("Booting terminal services");
}

}  // namespace corvane::providers
