#include "application/providers/modem_provider.h"

#include "application/providers/registration.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/modem/modem_manager.h"

namespace corvane::providers {

void ModemProvider::Register(di::Container& container) {
  logger_.Trace("Registering modem services");
  auto log = logger_;
  auto clock = clock_;
  ReportRegistration(logger_, di::kModemManager.Name(),
                     container.Register(di::kModemManager,
                                        [log, clock]() -> base::Result<std::shared_ptr<modem::ModemManager>> {
                                          auto client = modem::NewModemManager(log, clock);
                                          if (!client) return base::Fail(client.error());
                                          return std::shared_ptr<modem::ModemManager>(*client);
                                        }));
  // Monitors run until stopped; at shutdown they end within the bound. Only a client already made
  // is asked (a look-up now would make one).
  const auto bound = stop_bound_;
  auto weak = weak_from_this();
  ReportRegistration(logger_, "the shutting_down hook",
                     container.RegisterShutdownHook([weak, bound](di::Container& c) -> base::Status {
                       auto self = weak.lock();
                       auto all = c.GetAll();
                       auto it = all.find(di::kModemManager.Name());
                       if (it == all.end()) return base::Ok();
                       const auto* held = std::any_cast<std::shared_ptr<modem::ModemManager>>(&it->second);
                       if (held == nullptr) return base::Ok();
                       if (auto client = std::dynamic_pointer_cast<modem::ModemManagerClient>(*held)) {
                         if (!client->Stop(bound) && self)
                           self->logger_.Warn("Signal quality monitors did not stop in time");
                       }
                       return base::Ok();
                     }));
}

void ModemProvider::Boot(const base::Context&, di::Container& container) {
  logger_.Trace("Booting modem services");
  auto client = container.Get(di::kModemManager);
  if (!client) {
    logger_.WithError(client.error()).Error("Failed to get modem manager service during boot");
    return;
  }
  if (!*client) {
    logger_.Error("Modem modemManager service not found during boot");
    return;
  }
  if (auto st = (*client)->IsAvailable(); !st) {
    logger_.Warnf("Modem modemManager not functional: {}", st.error().Message());
    logger_.Debug("Linux ModemManager services initialized (fallback mode)");
    return;
  }
  logger_.Debug("Linux ModemManager services initialized (functional)");
}

}  // namespace corvane::providers
