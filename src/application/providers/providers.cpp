#include "application/providers/providers.h"

#include "application/providers/app_service_provider.h"
#include "application/providers/auth_provider.h"
#include "application/providers/camera_provider.h"
#include "application/providers/database_provider.h"
#include "application/providers/http_provider.h"
#include "application/providers/keyring_provider.h"
#include "application/providers/mavlink_provider.h"
#include "application/providers/media_provider.h"
#include "application/providers/modem_provider.h"
#include "application/providers/network_provider.h"
#include "application/providers/service_manager_provider.h"
#include "application/providers/stream_provider.h"
#include "application/providers/terminal_provider.h"
#include "application/providers/validator_provider.h"
#include "application/providers/web_session_provider.h"
#include "application/providers/webui_provider.h"

namespace corvane::providers {

namespace {

// A provider whose subsystem publishes nothing in this build yet; it keeps the provider's place in
// the fixed order and its name in the boot log.
class IdleProvider : public di::ServiceProvider {
 public:
  explicit IdleProvider(std::string type_name) : type_name_(std::move(type_name)) {}
  void Register(di::Container&) override {}
  void Boot(const base::Context&, di::Container&) override {}
  std::string TypeName() const override { return type_name_; }

 private:
  std::string type_name_;
};

}  // namespace

std::vector<std::shared_ptr<di::ServiceProvider>> MakeAgentProviders(const logging::Logger& logger,
                                                                     std::shared_ptr<config::Config> config) {
  auto with = [&](const char* field) { return logger.WithField("provider", field); };
  std::vector<std::shared_ptr<di::ServiceProvider>> p;
  p.push_back(std::make_shared<AppServiceProvider>(with("AppServiceProvider"), config));
  p.push_back(std::make_shared<KeyringProvider>(with("KeyringProvider"), config));
  p.push_back(std::make_shared<AuthProvider>(with("AuthProvider"), config));
  p.push_back(std::make_shared<ModemProvider>(with("ModemProvider")));
  p.push_back(std::make_shared<NetworkProvider>(with("NetworkProvider"), config));
  p.push_back(NewHttpProvider(with("HttpProvider"), config));
  p.push_back(NewWebUIProvider(with("WebUIProvider")));
  p.push_back(std::make_shared<DatabaseProvider>(with("DatabaseProvider"), config));
  p.push_back(std::make_shared<ValidatorProvider>(with("ValidatorProvider")));
  p.push_back(std::make_shared<ServiceManagerProvider>(with("ServiceManagerProvider"), config));
  p.push_back(NewStreamProvider(with("NewStreamProvider")));
  p.push_back(std::make_shared<MediaProvider>(with("MediaProvider")));
  p.push_back(std::make_shared<WebSessionProvider>(with("WebSessionProvider")));
  p.push_back(NewMAVLinkProvider(logger));
  p.push_back(NewCameraProvider(with("CameraProvider")));
  p.push_back(std::make_shared<TerminalProvider>(with("terminal")));
  return p;
}

}  // namespace corvane::providers
