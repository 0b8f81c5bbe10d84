// Publishes the registry of web sessions as "webSessionManager".
#pragma once

#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

class WebSessionProvider : public di::ServiceProvider {
 public:
  explicit WebSessionProvider(logging::Logger logger) : logger_(std::move(logger)) {}

  // "webSessionManager": a std::shared_ptr<session::WebSessionManager> holding a
  // DefaultWebSessionManager, built at its first look-up.
  void Register(di::Container& container) override;
  // Installs the registry's in-use check: a client with a stream ("streamManager") or a shell
  // ("terminalSessionManager") is never released as idle.
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "WebSessionProvider"; }

 private:
  logging::Logger logger_;
};

}  // namespace corvane::providers
