#include "application/providers/app_service_provider.h"

#include "application/providers/registration.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {

void AppServiceProvider::Register(di::Container& container) {
  logger_.Trace("Registering application services");
  auto cfg = config_;
  ReportRegistration(
      logger_, di::kConfig.Name(),
      container.Register(di::kConfig,
                         [cfg]() -> base::Result<std::shared_ptr<config::Config>> { return cfg; }));
  ReportRegistration(
      logger_, di::kAppContext.Name(),
      container.Register(di::kAppContext, []() -> base::Result<std::shared_ptr<base::Context>> {
        return std::make_shared<base::Context>(base::Context::Background());
      }));
  auto log = logger_;
  ReportRegistration(logger_, "the app.initialized hook",
                     container.RegisterHook("app.initialized", [log](di::Container&) {
                       log.Trace("Application initialized");
                       return base::Ok();
                     }));
  ReportRegistration(logger_, "the app.running hook",
                     container.RegisterHook("app.running", [log](di::Container&) {
                       log.Trace("Application running");
                       return base::Ok();
                     }));
  ReportRegistration(logger_, "the app.stopping hook",
                     container.RegisterHook("app.stopping", [log](di::Container&) {
                       log.Trace("Application stopping");
                       return base::Ok();
                     }));
}

void AppServiceProvider::Boot(const base::Context& ctx, di::Container& container) {
  logger_.Trace("Booting application services");
  auto scope = std::make_shared<base::Context>(ctx);
  if (auto st = container.Set(di::kAppContext, scope); !st) {
    logger_.WithError(st.error()).Error("Failed to update application context");
  } else {
    logger_.Debug("Application context updated successfully");
  }
  container.Singleton(di::kContext, scope);
  if (auto st = container.ExecuteHooks("app.initialized"); !st) {
    logger_.Errorf("Error executing initialized hook: {}", st.error().Message());
  }
}

}  // namespace corvane::providers
