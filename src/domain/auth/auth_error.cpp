#include "domain/auth/auth_error.h"

#include <fmt/format.h>

namespace corvane::auth {

std::string AuthError::Error() const {
  if (Err) return fmt::format("auth error [{}]: {}: {}", Type, Message, Err->Message());
  return fmt::format("auth error [{}]: {}", Type, Message);
}

bool AuthError::IsAuthenticationError() const {
  return Type == kErrorUnauthorized || Type == kErrorForbidden || Type == kErrorNotFound;
}

bool AuthError::IsRecoverable() const {
  return Type == kErrorNetwork || (Type == kErrorUnauthorized && StatusCode == 401);
}

base::Error NewAuthError(std::string type, int status_code, std::string message,
                         std::optional<base::Error> cause) {
  AuthError value{std::move(type), status_code, std::move(message), cause};
  std::string text = value.Error();
  if (cause) return base::Error::Typed<AuthError>(std::move(value), std::move(text), *cause);
  return base::Error::Typed<AuthError>(std::move(value), std::move(text));
}

base::Error NewNetworkError(base::Error cause) {
  return NewAuthError(kErrorNetwork, 0, "network communication failed", std::move(cause));
}

const base::Error& ErrUnauthorized() {
  static const base::Error err = base::Error::Sentinel("unauthorized");
  return err;
}
const base::Error& ErrForbidden() {
  static const base::Error err = base::Error::Sentinel("forbidden");
  return err;
}
const base::Error& ErrDeviceNotFound() {
  static const base::Error err = base::Error::Sentinel("device not found");
  return err;
}
const base::Error& ErrNetworkFailure() {
  static const base::Error err = base::Error::Sentinel("network failure");
  return err;
}

namespace {

const base::Error* SentinelFor(const std::string& type) {
  if (type == kErrorUnauthorized) return &ErrUnauthorized();
  if (type == kErrorForbidden) return &ErrForbidden();
  if (type == kErrorNotFound) return &ErrDeviceNotFound();
  if (type == kErrorNetwork) return &ErrNetworkFailure();
  return nullptr;
}

}  // namespace

bool ErrorIs(const base::Error& err, const base::Error& target) {
  if (err.Is(target)) return true;
  // Walk the chain; a node carries an AuthError of its own when its payload differs from its cause's.
  std::optional<base::Error> node = err;
  while (node) {
    const AuthError* here = node->As<AuthError>();
    if (here == nullptr) return false;
    auto cause = node->Cause();
    const AuthError* below = cause ? cause->As<AuthError>() : nullptr;
    if (here != below) {
      const base::Error* kind = SentinelFor(here->Type);
      if (kind != nullptr && target.Is(*kind)) return true;
    }
    node = cause ? std::optional<base::Error>(*cause) : std::nullopt;
  }
  return false;
}

std::string TypeForStatus(int status) {
  if (status == 401) return kErrorUnauthorized;
  if (status == 403) return kErrorForbidden;
  if (status == 404) return kErrorNotFound;
  if (status == 0 || status >= 500) return kErrorNetwork;
  return kErrorUnknown;
}

}  // namespace corvane::auth
