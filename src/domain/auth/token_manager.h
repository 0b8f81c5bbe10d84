// The device's login in the keyring: access token, refresh token, expiry and device id, and the
// one "is the device bound" rule of the whole system.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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

// Back-off of the keyring write of refreshed tokens kept in memory.
inline constexpr std::chrono::seconds kFirstSaveRetry{1};
inline constexpr std::chrono::seconds kMaxSaveRetry{300};

// Thread-safe. The token items of one login or refresh go to the keyring in one write, so a reader,
// a crash or a kill sees the old login or the new one whole. A refreshed pair that cannot be
// written (a full disk) is kept in memory and used from there, since the cloud has already spent
// the refresh token it answered; reads prefer it and retry its write with back-off until one
// succeeds or the tokens are cleared. Token values are never logged, only their lengths.
class TokenManager {
 public:
  TokenManager(logging::Logger logger, std::shared_ptr<keyring::Keyring> keyring,
               std::shared_ptr<Clock> clock = SystemClock());

  base::Result<std::string> GetAccessToken() const;
  base::Result<std::string> GetRefreshToken() const;
  base::Result<std::string> GetDeviceID() const;

  // Stores a login reply in one keyring write; on failure nothing changes. The expiry is the
  // device's clock plus `expires_in` (24 hours when not positive); the refresh token and the
  // device id are written only when the reply carries them.
  base::Status SaveTokens(const DeviceTokenResponse& tokens);

  // Stores a refresh reply like SaveTokens, but the new items are in use at once whatever the
  // write does: when it fails they stay in memory (the error is returned for the caller to log)
  // and the write is retried at later reads, first after kFirstSaveRetry, doubling up to
  // kMaxSaveRetry. A later refresh or login supersedes them.
  base::Status SaveRefreshedTokens(const DeviceTokenResponse& tokens);

  // Removes the four entries (and any unsaved items); returns (deleted keys, keys that failed),
  // both in removal order.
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
  using Items = std::vector<std::pair<std::string, std::string>>;
  struct Unsaved {
    Items items;
    Clock::Monotonic next_attempt;
    std::chrono::nanoseconds backoff;
  };

  Items itemsFor(const DeviceTokenResponse& tokens) const;
  base::Status save(const DeviceTokenResponse& tokens, bool keep_unsaved);
  // An item from the unsaved ones, else from the keyring; retries a due unsaved write first.
  base::Result<std::string> lookup(const char* key) const;
  void retryUnsaved() const;
  void debugStoredVsJWTExpiration(const std::string& token) const;

  logging::Logger logger_;
  std::shared_ptr<keyring::Keyring> keyring_;
  std::shared_ptr<Clock> clock_;
  // Held across each keyring write or delete of token items, so that the write of an older pair
  // never lands after a newer one and nothing is written back after a clear.
  mutable std::mutex write_mu_;
  mutable std::mutex mu_;  // guards unsaved_; never held while calling out
  mutable std::optional<Unsaved> unsaved_;
};

std::shared_ptr<TokenManager> NewTokenManager(logging::Logger logger,
                                              std::shared_ptr<keyring::Keyring> keyring,
                                              std::shared_ptr<Clock> clock = SystemClock());

// A signed 64-bit decimal integer with an optional sign and nothing else.
bool ParseInt64Strict(std::string_view text, std::int64_t& out);

}  // namespace corvane::auth
