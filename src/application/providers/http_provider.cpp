#include "application/providers/http_provider.h"

#include "application/providers/registration.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/service_impl.h"

namespace corvane::providers {

std::string HttpListenAddress(const config::Config& config, const logging::Logger& logger) {
  const std::int64_t port = config.GetEnv().GetInt("HTTP_PORT");
  if (port >= 1 && port <= 65535) {
    logger.Debugf("Using HTTP port from configuration: {}", port);
    return ":" + std::to_string(port);
  }
  return http::DefaultServerConfig().Address;
}

HttpProvider::HttpProvider(logging::Logger logger, std::shared_ptr<config::Config> config,
                           HttpProviderOptions options)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      https_redirect_(std::make_shared<http::HTTPSRedirectService>(logger_, options.redirect_address)) {}

void HttpProvider::Register(di::Container& container) {
  logger_.Trace("Registering HTTP services");
  auto config = config_;
  auto logger = logger_;
  ReportRegistration(logger_, di::kHttp.Name(),
                     container.Register(di::kHttp, [config, logger]() -> std::shared_ptr<http::Service> {
                       http::ServerConfig server_config = http::DefaultServerConfig();
                       if (config) server_config.Address = HttpListenAddress(*config, logger);
                       return http::NewHttpServer(server_config, logger);
                     }));
  registerLifecycleHooks(container);
  logger_.Trace("HTTP services registered successfully");
}

void HttpProvider::registerLifecycleHooks(di::Container& container) {
  logger_.Trace("Registering HTTP lifecycle hooks");
  std::weak_ptr<HttpProvider> weak = weak_from_this();
  ReportRegistration(logger_, "the app.stopping hook",
                     container.RegisterHook("app.stopping", [weak](di::Container& c) -> base::Status {
                       auto self = weak.lock();
                       if (!self) return base::Ok();
                       return self->stopHook(c);
                     }));
}

void HttpProvider::Boot(const base::Context& ctx, di::Container& container) {
  logger_.Trace("Booting HTTP services");
  auto service = container.Get(di::kHttp);
  if (!service || !*service) {
    logger_.Error("HTTP service not found during boot");
    return;
  }
  if (auto st = (*service)->Start(ctx); !st) logger_.Errorf("HTTP server error: {}", st.error().Message());
  if ((*service)->GetAddress() == ":80") {
    if (auto st = https_redirect_->Start(ctx); !st) {
      logger_.WithError(st.error()).Debug("HTTPS redirect server not started");
    }
  } else {
    logger_.Debug("Skipping HTTPS redirect server (HTTP not on port 80)");
  }
}

base::Status HttpProvider::stopHook(di::Container& container) {
  logger_.Info("HTTP server stopping");
  (void)https_redirect_->Stop();  // always succeeds: a failed shutdown is logged and forced
  auto service = container.Get(di::kHttp);
  if (service && *service) {
    if (auto st = (*service)->Stop(); !st) {
      logger_.Errorf("Error stopping HTTP server: {}", st.error().Message());
      return st;
    }
  }
  return base::Ok();
}

std::shared_ptr<HttpProvider> NewHttpProvider(logging::Logger logger, std::shared_ptr<config::Config> config,
                                              HttpProviderOptions options) {
  return std::make_shared<HttpProvider>(std::move(logger), std::move(config), std::move(options));
}

}  // namespace corvane::providers
