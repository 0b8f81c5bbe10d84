// The agent's service providers, in the order in which they are registered and booted.
#pragma once

#include <memory>
#include <vector>

#include "infrastructure/config/config.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

std::vector<std::shared_ptr<di::ServiceProvider>> MakeAgentProviders(const logging::Logger& logger,
                                                                     std::shared_ptr<config::Config> config);

}  // namespace corvane::providers
