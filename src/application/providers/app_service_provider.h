// Publishes the application's own services: the configuration and the application scope.
#pragma once

#include <memory>

#include "infrastructure/config/config.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

class AppServiceProvider : public di::ServiceProvider {
 public:
  AppServiceProvider(logging::Logger logger, std::shared_ptr<config::Config> config)
      : logger_(std::move(logger)), config_(std::move(config)) {}

  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "AppServiceProvider"; }

 private:
  logging::Logger logger_;
  std::shared_ptr<config::Config> config_;
};

}  // namespace corvane::providers
