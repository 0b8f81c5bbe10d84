#include "application/providers/webui_provider.h"

#include "application/providers/registration.h"

#include <cstdlib>

#include "application/providers/network_provider.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/server.h"

namespace corvane::providers {

void WebUIProvider::Register(di::Container& container) {
  logger_.Trace("Registering web UI services");
  di::Container* owner = &container;  // the container owns the router and outlives it
  auto logger = logger_;
  auto options = options_;
  if (!options.hotspot_passphrase) {
    // The same setting the connectivity supervisor starts the set-up hotspot with.
    options.hotspot_passphrase = [owner]() -> std::string {
      auto config = owner->Get(di::kConfig);
      return HotspotPassphrase(config && *config ? config->get() : nullptr);
    };
  }
  ReportRegistration(
      logger_, di::kWebUIRouter.Name(),
      container.Register(di::kWebUIRouter, [owner, logger, options]() -> std::shared_ptr<webui::Router> {
        return webui::NewRouter(*owner, logger, options);
      }));
  std::weak_ptr<WebUIProvider> weak = weak_from_this();
  ReportRegistration(logger_, "the shutting_down hook",
                     container.RegisterShutdownHook([weak](di::Container&) -> base::Status {
                       if (auto self = weak.lock()) {
                         if (auto router = self->router_.lock()) router->Shutdown();
                       }
                       return base::Ok();
                     }));
  logger_.Trace("Web UI services registered successfully");
}

void WebUIProvider::Boot(const base::Context&, di::Container& container) {
  logger_.Trace("Booting web UI services");
  auto router = container.Get(di::kWebUIRouter);
  if (!router || !*router) {
    logger_.Error("Web UI router not found during boot");
    return;
  }
  auto service = container.Get(di::kHttp);
  if (!service || !*service) {
    logger_.Error("HTTP service not found during boot");
    return;
  }
  router_ = *router;
  (*service)->SetHandler((*router)->CreateHandler());
  logger_.Debug("WebUI router successfully bound to HTTP service");
  logger_.Trace("Web UI services booted successfully");
}

std::shared_ptr<WebUIProvider> NewWebUIProvider(logging::Logger logger, webui::RouterOptions options) {
  return std::make_shared<WebUIProvider>(std::move(logger), std::move(options));
}

}  // namespace corvane::providers
