// Publishes the local HTTP server (`http`), starts it at boot with the HTTPS redirect when it
// listens on port 80, and stops both when the application stops.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/service_provider.h"
#include "infrastructure/http/https_redirect.h"
#include "infrastructure/http/server.h"
#include "infrastructure/logging/logger.h"

namespace corvane::providers {

struct HttpProviderOptions {
  std::string redirect_address = ":443";  // tests only
};

// The listen address for the setting HTTP_PORT: ":<port>" for 1..65535, else ":80".
std::string HttpListenAddress(const config::Config& config, const logging::Logger& logger);

// Create with std::make_shared: the stop hook holds the provider weakly.
class HttpProvider : public di::ServiceProvider, public std::enable_shared_from_this<HttpProvider> {
 public:
  HttpProvider(logging::Logger logger, std::shared_ptr<config::Config> config,
               HttpProviderOptions options = {});

  void Register(di::Container& container) override;
  void Boot(const base::Context& ctx, di::Container& container) override;
  std::string TypeName() const override { return "HttpProvider"; }

 private:
  void registerLifecycleHooks(di::Container& container);
  base::Status stopHook(di::Container& container);

  logging::Logger logger_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<http::HTTPSRedirectService> https_redirect_;
};

std::shared_ptr<HttpProvider> NewHttpProvider(logging::Logger logger, std::shared_ptr<config::Config> config,
                                              HttpProviderOptions options = {});

}  // namespace corvane::providers
