// Publishes the ModemManager client (`modem_manager`, made at its first look-up and made again at
// each look-up while that fails), checks once at boot whether ModemManager answers, and ends the
// client's signal monitors at shutdown.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

class ModemProvider : public di::ServiceProvider, public std::enable_shared_from_this<ModemProvider> {
 public:
  explicit ModemProvider(logging::Logger logger, std::shared_ptr<base::Clock> clock = base::SystemClock(),
                         std::chrono::steady_clock::duration stop_bound = std::chrono::seconds(5))
      : logger_(std::move(logger)), clock_(std::move(clock)), stop_bound_(stop_bound) {}

  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "ModemProvider"; }

 private:
  logging::Logger logger_;
  std::shared_ptr<base::Clock> clock_;
  std::chrono::steady_clock::duration stop_bound_;
};

}  // namespace corvane::providers
