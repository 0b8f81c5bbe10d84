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

namespace {

// The fixed value an AuthError of this kind is, or nullptr.
const base::Error* SentinelFor(const std::string& type) {
  if (type == kErrorUnauthorized) return &ErrUnauthorized();
  if (type == kErrorForbidden) return &ErrForbidden();
  if (type == kErrorNotFound) return &ErrDeviceNotFound();
  if (type == kErrorNetwork) return &ErrNetworkFailure();
  return nullptr;
}

}  // namespace

base::Error NewAuthError(std::string type, int status_code, std::string message,
                         std::optional<base::Error> cause) {
  AuthError value{std::move(type), status_code, std::move(message), cause};
  std::string text = value.Error();
  if (const base::Error* kind = SentinelFor(value.Type)) {
    return base::Error::Typed<AuthError>(std::move(value), std::move(text), std::move(cause), *kind);
  }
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

std::string TypeForStatus(int status) {
  if (status == 401) return kErrorUnauthorized;
  if (status == 403) return kErrorForbidden;
  if (status == 404) return kErrorNotFound;
  if (status == 0 || status >= 500) return kErrorNetwork;
  return kErrorUnknown;
}

}  // namespace corvane::auth
