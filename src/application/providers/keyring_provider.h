// Publishes the device's keyring (`keyring`) over the files of the secrets directory.
#pragma once

#include <memory>

#include "base/error.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

// The keyring of the configuration's secrets directory, creating missing files.
base::Result<std::shared_ptr<keyring::Keyring>> LoadKeyring(const config::Config& config);

// Container name "keyring" (keyring::Keyring), built at its first look-up; a failure reads
// "failed to initialize keyring: <cause>". Boot looks it up so that the files exist from start-up.
class KeyringProvider : public di::ServiceProvider {
 public:
  KeyringProvider(logging::Logger logger, std::shared_ptr<config::Config> config)
      : logger_(std::move(logger)), config_(std::move(config)) {}

  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "KeyringProvider"; }

 private:
  logging::Logger logger_;
  std::shared_ptr<config::Config> config_;
};

std::shared_ptr<KeyringProvider> NewKeyringProvider(logging::Logger logger,
                                                    std::shared_ptr<config::Config> config);

}  // namespace corvane::providers
