// The device's login in the keyring: access token, refresh token, expiry and device id, and the
// one "is the device bound" rule of the whole system.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "domain/auth/clock.h"
#include "domain/auth/wire.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/logging/logger.h"

namespace corvane::auth {

inline constexpr const char* kAccessTokenKey = "jwt_access_token";
inline constexpr const char* kRefreshTokenKey = "jwt_refresh_token";
inline constexpr const char* kTokenExpirationKey = "jwt_token_expiration";
inline constexpr const char* kDeviceIDKey = "device_id";

// Holds no lock of its own: each read and write is one keyring operation. A save is several
// writes (access token, device id, expiry, refresh token), so a reader during a save may see a
// mix of old and new entries. Token values are never logged, only their lengths.
class TokenManager {
 public:
  TokenManager(logging::Logger logger, std::shared_ptr<keyring::Keyring> keyring,
               std::shared_ptr<Clock> clock = SystemClock());

  base::Result<std::string> GetAccessToken() const;
  base::Result<std::string> GetRefreshToken() const;
  base::Result<std::string> GetDeviceID() const;

  // Stores a login or refresh reply. Fails only when the access or the refresh token cannot be
  // written; the expiry is the device's clock plus `expires_in` (24 hours when not positive).
  base::Status SaveTokens(const DeviceTokenResponse& tokens);

  // Removes the four entries; returns (deleted keys, keys that failed), both in removal order.
  std::pair<std::vector<std::string>, std::vector<std::string>> ClearTokens();

  // Expired when now + 5 minutes is later than the stored expiry, or the expiry is unreadable.
  bool IsTokenExpired() const;
  // Not expired, and a non-empty access token is stored.
  bool IsAuthenticated() const;

  // Logs the stored token's header and selected claims; never fails, never changes anything.
  void DebugTokenPayload() const;

  // The `device_id` claim of a JWT. The signature is not verified: claims are read only for the
  // device id and for diagnostics and must never decide access.
  static base::Result<std::string> ExtractDeviceIDFromToken(const std::string& token);

 private:
  void debugStoredVsJWTExpiration(const std::string& token) const;

  logging::Logger logger_;
  std::shared_ptr<keyring::Keyring> keyring_;
  std::shared_ptr<Clock> clock_;
};

// A signed 64-bit decimal integer with an optional sign and nothing else.
bool ParseInt64Strict(std::string_view text, std::int64_t& out);

}  // namespace corvane::auth
