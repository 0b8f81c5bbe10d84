// Publishes the validator of request payloads and stored configurations.
#pragma once

#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

class ValidatorProvider : public di::ServiceProvider {
 public:
  explicit ValidatorProvider(logging::Logger logger) : logger_(std::move(logger)) {}

  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "ValidatorProvider"; }

 private:
  logging::Logger logger_;
};

}  // namespace corvane::providers
