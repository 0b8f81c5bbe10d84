// The Auth family. Actions, in registration order:
//   "auth.logout" (event)
#include "domain/auth/auth_service.h"
#include "infrastructure/di/keys.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kDefaultLogoutReason = "Server requested logout";

struct AuthLogoutParams {
  std::string reason;
  static auto Describe() {
    using P = AuthLogoutParams;
    return validation::Record<P>(
        "AuthLogoutParams", validation::Field(&P::reason, "reason", "", validation::JsonForm::kOmitEmpty));
  }
};

struct AuthHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  // The cloud tells the device to log out. Logout notifies its listeners on tasks of their own, so
  // the link (and this router) stops only after this handler has returned.
  base::Status HandleAuthLogout(const base::Context&, const relay::EventRequest& event) {
    logger.WithField("session_id", event.SessionID).Info("Auth logout event received from server");
    AuthLogoutParams params;
    if (auto st = event.ProcessPayload(params); !st) {
      logger.WithError(st.error()).Warn("Failed to process logout event payload, using defaults");
      params.reason = kDefaultLogoutReason;
    }
    if (params.reason.empty()) params.reason = kDefaultLogoutReason;

    auto auth = Lookup(di::kAuth);
    if (!auth) return base::Fail(auth.error());
    logger.WithFields({{"reason", params.reason}, {"action", event.Action}, {"source", event.Source}})
        .Info("Processing server-initiated logout event");
    if (!(*auth)->IsAuthenticated()) {
      logger.Info("Device is already logged out");
      return base::Ok();
    }
    if (auto st = (*auth)->Logout(); !st) {
      logger.WithError(st.error()).Error("Failed to logout device");
      return st;
    }
    logger.WithField("reason", params.reason).Info("Device logout completed successfully");
    return base::Ok();
  }
};

}  // namespace

void registerAuthHandlers(MessageRouter& router) {
  auto family = std::make_shared<AuthHandlers>(router);
  BindEvent(router.Relay(), "auth.logout", family, &AuthHandlers::HandleAuthLogout);
  router.Logger().Trace("Auth handlers registered");
}

}  // namespace corvane::handlers
