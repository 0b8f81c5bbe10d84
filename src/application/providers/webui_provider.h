// Publishes the web UI's router (`webui_router`) and, at boot, hands its route table to the HTTP
// server that is already serving.
#pragma once

#include <memory>

#include "infrastructure/di/service_provider.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/webui/router.h"

namespace corvane::providers {

// Create with std::make_shared: the shutting_down hook holds the provider weakly.
class WebUIProvider : public di::ServiceProvider, public std::enable_shared_from_this<WebUIProvider> {
 public:
  // `options` replaces the reachability probes and the command runner in tests.
  explicit WebUIProvider(logging::Logger logger, webui::RouterOptions options = {})
      : logger_(std::move(logger)), options_(std::move(options)) {}

  // The router's factory and the shutting_down hook that ends the router's background tasks.
  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "WebUIProvider"; }

 private:
  logging::Logger logger_;
  webui::RouterOptions options_;
  std::weak_ptr<webui::Router> router_;  // the one bound at boot
};

std::shared_ptr<WebUIProvider> NewWebUIProvider(logging::Logger logger, webui::RouterOptions options = {});

}  // namespace corvane::providers
