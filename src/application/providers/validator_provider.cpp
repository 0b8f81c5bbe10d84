#include "application/providers/validator_provider.h"

#include "application/providers/registration.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/validation/validator.h"

namespace corvane::providers {

void ValidatorProvider::Register(di::Container& container) {
  logger_.Trace("Registering validation services");
  auto log = logger_;
  ReportRegistration(logger_, di::kValidator.Name(),
                     container.Register(di::kValidator, [log]() -> std::shared_ptr<validation::Validator> {
                       log.Trace("Creating validator");
                       return validation::NewValidator();
                     }));
  logger_.Trace("Registering validator lifecycle hooks");
  ReportRegistration(logger_, "the app.starting hook",
                     container.RegisterHook("app.starting", [log](di::Container&) {
                       log.Trace("Validator service starting");
                       return base::Ok();
                     }));
  ReportRegistration(logger_, "the app.running hook",
                     container.RegisterHook("app.running", [log](di::Container& c) -> base::Status {
                       log.Trace("Validator service running");
                       if (auto v = c.Get(di::kValidator); !v) {
                         log.Errorf("Failed to get validator: {}", v.error().Message());
                         return base::Fail(v.error());
                       }
                       return base::Ok();
                     }));
  ReportRegistration(logger_, "the shutting_down hook", container.RegisterShutdownHook([log](di::Container&) {
    log.Trace("Validator service shutting down");
    return base::Ok();
  }));
}

void ValidatorProvider::Boot(const base::Context&, di::Container& container) {
  logger_.Trace("Booting validation services");
  if (auto v = container.Get(di::kValidator); !v) {
    logger_.Errorf("Failed to initialize validator: {}", v.error().Message());
    return;
  }
  logger_.Trace("Validation services initialized");
}

}  // namespace corvane::providers
