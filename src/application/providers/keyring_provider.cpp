#include "application/providers/keyring_provider.h"

#include "infrastructure/di/keys.h"

#include <fmt/format.h>

namespace corvane::providers {

base::Result<std::shared_ptr<keyring::Keyring>> LoadKeyring(const config::Config& config) {
  return keyring::Keyring::Load(config.SecretsDir);
}

void KeyringProvider::Register(di::Container& container) {
  logger_.Trace("Registering keyring services");
  auto st = container.Register(
      di::kKeyring, [config = config_]() -> base::Result<std::shared_ptr<keyring::Keyring>> {
        auto ring = LoadKeyring(*config);
        if (!ring) {
          return base::Fail(base::Error::WithCause(
              fmt::format("failed to initialize keyring: {}", ring.error().Message()), ring.error()));
        }
        return *ring;
      });
  if (!st) logger_.WithError(st.error()).Error("Failed to register keyring service");
}

void KeyringProvider::Boot(const base::Context&, di::Container& container) {
  logger_.Trace("Booting keyring service");
  auto ring = container.Get(di::kKeyring);
  if (ring && *ring) {
    logger_.Trace("Keyring service initialized successfully");
  } else {
    auto log = ring ? logger_ : logger_.WithError(ring.error());
    log.Error("Keyring service not found during boot");
  }
}

std::shared_ptr<KeyringProvider> NewKeyringProvider(logging::Logger logger,
                                                    std::shared_ptr<config::Config> config) {
  return std::make_shared<KeyringProvider>(std::move(logger), std::move(config));
}

}  // namespace corvane::providers
