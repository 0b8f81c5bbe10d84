// The classified failure of the account subsystem's cloud calls.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::auth {

inline constexpr const char* kErrorUnauthorized = "unauthorized";
inline constexpr const char* kErrorForbidden = "forbidden";
inline constexpr const char* kErrorNotFound = "not_found";
inline constexpr const char* kErrorNetwork = "network";
inline constexpr const char* kErrorUnknown = "unknown";

// Carried as the typed payload of a base::Error (find it with AsAuthError anywhere in a chain).
struct AuthError {
  std::string Type;                // one of the kinds above
  int StatusCode = 0;              // the HTTP status; 0 when no reply came
  std::string Message;             // short, lower case
  std::optional<base::Error> Err;  // the cause

  // "auth error [<type>]: <message>: <cause>", or without ": <cause>".
  std::string Error() const;
  bool IsAuthenticationError() const;  // unauthorized, forbidden or not_found
  bool IsRecoverable() const;          // network, or unauthorized with status 401
};

// An OAuth error code the token endpoint returned in a successful reply's body ("invalid_grant",
// ...). Carried as the typed payload of the plain "<code>: <description>" error, which is no
// AuthError.
struct TokenErrorReply {
  std::string Code;
  std::string Description;
};

base::Error NewAuthError(std::string type, int status_code, std::string message,
                         std::optional<base::Error> cause = std::nullopt);
// A failure to reach the cloud at all: type "network", status 0, "network communication failed".
base::Error NewNetworkError(base::Error cause);

// The first AuthError along the chain, or nullptr.
inline const AuthError* AsAuthError(const base::Error& err) { return base::As<AuthError>(err); }

// Fixed values for identity tests: an AuthError is the one of its kind for base::Is, also when
// wrapped.
const base::Error& ErrUnauthorized();    // "unauthorized"
const base::Error& ErrForbidden();       // "forbidden"
const base::Error& ErrDeviceNotFound();  // "device not found"
const base::Error& ErrNetworkFailure();  // "network failure"

// The kind for a non-success HTTP status: 401, 403, 404 by name; 0 and >= 500 "network"; else "unknown".
std::string TypeForStatus(int status);

}  // namespace corvane::auth
