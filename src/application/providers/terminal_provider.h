// Publishes the registry of remote shells as "terminalSessionManager", and ends every shell when
// the device logs out and when the agent shuts down.
#pragma once

#include <memory>
#include <string>

#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::terminal {
class DefaultSessionManager;
}

namespace corvane::providers {

class TerminalProvider : public di::ServiceProvider {
 public:
  explicit TerminalProvider(logging::Logger logger);

  // "terminalSessionManager": a std::shared_ptr<terminal::SessionManager> holding a
  // DefaultSessionManager, built at its first look-up. The hooks of `auth.logout` and of the
  // shutdown phase end the shells of the registry once it was built (they build none).
  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "TerminalProvider"; }

  struct Built;

 private:
  logging::Logger logger_;
  std::shared_ptr<Built> built_;
};

}  // namespace corvane::providers
