#include "domain/auth/token_manager.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/auth/jwt.h"

namespace corvane::auth {

namespace {

constexpr std::chrono::seconds kExpiryMargin{300};
constexpr std::int64_t kDefaultLifetimeSeconds = 86400;

// Unix seconds as a time point, clamped to the range the clock can hold (about 1678 to 2262).
base::SystemTime FromUnix(std::int64_t secs) {
  constexpr std::int64_t kLimit = std::numeric_limits<base::SystemTime::rep>::max() / 1000000000 - 1;
  if (secs > kLimit) return base::SystemTime::max();
  if (secs < -kLimit) return base::SystemTime::min();
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(std::chrono::seconds(secs)));
}

// a - b, saturated at the ends of the duration range.
std::chrono::nanoseconds Between(base::SystemTime a, base::SystemTime b) {
  auto x = std::chrono::duration_cast<std::chrono::nanoseconds>(a.time_since_epoch()).count();
  auto y = std::chrono::duration_cast<std::chrono::nanoseconds>(b.time_since_epoch()).count();
  std::int64_t out;
  if (__builtin_sub_overflow(x, y, &out)) {
    return x > y ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(out);
}

std::int64_t ToUnix(base::SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// RFC 3339 with whole seconds; "Z" when the local zone is UTC.
std::string TimeText(base::SystemTime t) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// A JSON number claim as Unix seconds (fractions dropped).
std::optional<std::int64_t> NumericClaim(const nlohmann::json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

}  // namespace

bool ParseInt64Strict(std::string_view text, std::int64_t& out) {
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  // from_chars takes a leading "-" but not "+".
  std::string_view number = text[0] == '+' ? text.substr(1) : text;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  return ec == std::errc() && ptr == number.data() + number.size();
}

TokenManager::TokenManager(logging::Logger logger, std::shared_ptr<keyring::Keyring> keyring,
                           std::shared_ptr<Clock> clock)
    : logger_(std::move(logger)), keyring_(std::move(keyring)), clock_(std::move(clock)) {}

base::Result<std::string> TokenManager::GetAccessToken() const {
  auto v = lookup(kAccessTokenKey);
  if (!v) logger_.WithError(v.error()).Debug("Failed to retrieve access token from keyring");
  return v;
}

base::Result<std::string> TokenManager::GetRefreshToken() const {
  auto v = lookup(kRefreshTokenKey);
  if (!v) logger_.WithError(v.error()).Debug("Failed to retrieve refresh token from keyring");
  return v;
}

base::Result<std::string> TokenManager::GetDeviceID() const {
  auto v = lookup(kDeviceIDKey);
  if (!v) logger_.WithError(v.error()).Debug("Failed to retrieve device ID from keyring");
  return v;
}

base::Result<std::string> TokenManager::lookup(const char* key) const {
  retryUnsaved();
  {
    std::lock_guard lock(mu_);
    if (unsaved_) {
      for (const auto& [name, value] : unsaved_->items) {
        if (name == key) return value;
      }
    }
  }
  return keyring_->Get(key);
}

void TokenManager::retryUnsaved() const {
  std::unique_lock write(write_mu_, std::try_to_lock);
  if (!write.owns_lock()) return;  // a write is under way; it decides
  Items items;
  {
    std::lock_guard lock(mu_);
    if (!unsaved_ || clock_->MonotonicNow() < unsaved_->next_attempt) return;
    items = unsaved_->items;
  }
  auto saved = keyring_->SetItems(items);
  std::chrono::nanoseconds retry_in{0};
  {
    std::lock_guard lock(mu_);
    if (saved) {
      unsaved_.reset();
    } else {
      unsaved_->backoff = std::min<std::chrono::nanoseconds>(unsaved_->backoff * 2, kMaxSaveRetry);
      unsaved_->next_attempt = clock_->MonotonicNow() + unsaved_->backoff;
      retry_in = unsaved_->backoff;
    }
  }
  write.unlock();
  if (saved) {
    logger_.Info("Refreshed tokens saved to keyring");
  } else {
    logger_.WithError(saved.error())
        .WithField("retry_in", retry_in)
        .Warn("Failed to save refreshed tokens to keyring, will retry");
  }
}

TokenManager::Items TokenManager::itemsFor(const DeviceTokenResponse& tokens) const {
  Items items{{kAccessTokenKey, tokens.access_token}};
  if (auto id = ExtractDeviceIDFromToken(tokens.access_token); id && !id->empty()) {
    items.emplace_back(kDeviceIDKey, *id);
  }
  std::int64_t lifetime = tokens.expires_in;
  if (lifetime <= 0) {
    logger_.Warn("No expires_in provided, using 24 hour default");
    lifetime = kDefaultLifetimeSeconds;
  }
  base::SystemTime expires_at = clock_->Now() + std::chrono::seconds(lifetime);
  logger_.WithFields({{"expires_in_seconds", lifetime}, {"expires_at", TimeText(expires_at)}})
      .Debug("Calculated token expiration");
  items.emplace_back(kTokenExpirationKey, std::to_string(ToUnix(expires_at)));
  if (!tokens.refresh_token.empty()) items.emplace_back(kRefreshTokenKey, tokens.refresh_token);
  return items;
}

base::Status TokenManager::SaveTokens(const DeviceTokenResponse& tokens) { return save(tokens, false); }

base::Status TokenManager::SaveRefreshedTokens(const DeviceTokenResponse& tokens) {
  return save(tokens, true);
}

base::Status TokenManager::save(const DeviceTokenResponse& tokens, bool keep_unsaved) {
  logger_
      .WithFields({{"access_token_length", tokens.access_token.size()},
                   {"refresh_token_length", tokens.refresh_token.size()},
                   {"expires_in", tokens.expires_in},
                   {"token_type", tokens.token_type},
                   {"scope", tokens.scope}})
      .Debug("Saving tokens to keyring");
  Items fresh = itemsFor(tokens);
  base::Status saved = base::Ok();
  {
    std::lock_guard write(write_mu_);
    // Unsaved items this reply does not replace (a rotated refresh token when the reply carries
    // none) are written with it: the keyring may still hold tokens the cloud has spent.
    Items items;
    {
      std::lock_guard lock(mu_);
      if (unsaved_) items = unsaved_->items;
    }
    for (auto& [key, value] : fresh) {
      auto it = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == key; });
      if (it != items.end()) {
        it->second = value;
      } else {
        items.emplace_back(key, value);
      }
    }
    saved = keyring_->SetItems(items);
    std::lock_guard lock(mu_);
    if (saved) {
      unsaved_.reset();
    } else if (keep_unsaved) {
      unsaved_ = Unsaved{std::move(items), clock_->MonotonicNow() + kFirstSaveRetry, kFirstSaveRetry};
    }
  }
  if (!saved) {
    if (keep_unsaved) {
      logger_.WithError(saved.error())
          .WithField("retry_in", std::chrono::nanoseconds(kFirstSaveRetry))
          .Error("Failed to save refreshed tokens to keyring, keeping them in memory");
    }
    return base::Fail(base::Wrap(saved.error(), "failed to store tokens in keyring"));
  }
  for (const auto& [key, value] : fresh) {
    if (key == kDeviceIDKey) logger_.WithField("device_id", value).Info("Device ID saved to keyring");
  }
  if (!tokens.refresh_token.empty()) logger_.Debug("Refresh token saved to keyring");
  logger_.Info("Debugging newly saved token payload");
  DebugTokenPayload();
  logger_.Info("Authentication tokens saved successfully");
  return base::Ok();
}

std::pair<std::vector<std::string>, std::vector<std::string>> TokenManager::ClearTokens() {
  std::vector<std::string> deleted, failed;
  std::vector<base::Error> errors;
  {
    std::lock_guard write(write_mu_);
    {
      std::lock_guard lock(mu_);
      unsaved_.reset();
    }
    for (const char* key : {kAccessTokenKey, kRefreshTokenKey, kTokenExpirationKey, kDeviceIDKey}) {
      if (auto s = keyring_->Delete(key); !s) {
        failed.emplace_back(key);
        errors.push_back(s.error());
      } else {
        deleted.emplace_back(key);
      }
    }
  }
  for (std::size_t i = 0; i < failed.size(); ++i) {
    logger_.WithField("key", failed[i])
        .WithError(errors[i])
        .Warn("Failed to delete authentication key from keyring");
  }
  return {deleted, failed};
}

bool TokenManager::IsTokenExpired() const {
  auto text = lookup(kTokenExpirationKey);
  if (!text) {
    logger_.Debug("No expiration data found - considering expired");
    return true;
  }
  std::int64_t secs = 0;
  if (!ParseInt64Strict(*text, secs)) {
    logger_.Debug("Failed to parse expiration - considering expired");
    return true;
  }
  base::SystemTime now = clock_->Now();
  base::SystemTime expiry = FromUnix(secs);
  bool expired = expiry == base::SystemTime::max() ? false : now + kExpiryMargin > expiry;
  logger_
      .WithFields({{"current_time", TimeText(now)},
                   {"expiration_time", TimeText(expiry)},
                   {"buffer_minutes", 5},
                   {"time_until_expiry", base::FormatDuration(Between(expiry, now))},
                   {"is_expired", expired}})
      .Debug("Token expiration check");
  return expired;
}

bool TokenManager::IsAuthenticated() const {
  if (IsTokenExpired()) return false;
  auto token = lookup(kAccessTokenKey);
  return token && !token->empty();
}

base::Result<std::string> TokenManager::ExtractDeviceIDFromToken(const std::string& token) {
  auto claims = DecodeJWTClaims(token);
  if (!claims) {
    const JWTError& err = claims.error();
    if (err.fault == JWTFault::kStructure) return base::Fail(err.cause);
    if (err.fault == JWTFault::kEncoding)
      return base::Fail(base::Wrap(err.cause, "failed to decode JWT payload"));
    return base::Fail(base::Wrap(err.cause, "failed to unmarshal JWT payload"));
  }
  const nlohmann::json& payload = *claims;
  auto it = payload.find("device_id");
  if (it == payload.end() || !it->is_string()) return base::Fail("device_id not found in JWT payload");
  return it->get<std::string>();
}

void TokenManager::DebugTokenPayload() const {
  auto token = lookup(kAccessTokenKey);
  if (!token || token->empty()) {
    logger_.Debug("No access token available for debugging");
    return;
  }
  auto parts = SplitJWT(*token);
  if (parts.size() != 3) {
    logger_.Error("Invalid JWT structure - expected 3 parts");
    return;
  }
  if (logger_.Enabled(logging::Level::kDebug)) {
    if (auto header = DecodeJWTPart(parts[0])) logger_.WithField("jwt_header", *header).Debug("JWT Header");
  }
  if (logger_.Enabled(logging::Level::kTrace)) {
    if (auto payload = DecodeJWTPart(parts[1])) {
      nlohmann::json shown = nlohmann::json::object();
      for (const char* claim : {"iat", "exp", "aud", "scope", "sub", "iss", "jti", "device_id", "user_id",
                                "client_id", "grant_type"}) {
        if (auto it = payload->find(claim); it != payload->end()) shown[claim] = *it;
      }
      if (auto iat = NumericClaim(*payload, "iat")) shown["iat_readable"] = TimeText(FromUnix(*iat));
      if (auto exp = NumericClaim(*payload, "exp")) {
        shown["exp_readable"] = TimeText(FromUnix(*exp));
        shown["time_until_expiry"] = base::FormatDuration(Between(FromUnix(*exp), clock_->Now()));
      }
      logger_.WithField("jwt_payload", shown).Trace("JWT Payload Contents");
    }
  }
  if (logger_.Enabled(logging::Level::kDebug)) debugStoredVsJWTExpiration(*token);
}

void TokenManager::debugStoredVsJWTExpiration(const std::string& token) const {
  // An unreadable time is the zero time, as far from any real time as a duration reaches.
  constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
  std::optional<base::SystemTime> stored, from_jwt;
  if (auto text = lookup(kTokenExpirationKey)) {
    std::int64_t secs = 0;
    if (ParseInt64Strict(*text, secs)) stored = FromUnix(secs);
  }
  if (auto payload = DecodeJWTClaims(token)) {
    if (auto exp = NumericClaim(*payload, "exp")) from_jwt = FromUnix(*exp);
  }
  std::chrono::nanoseconds diff;
  if (stored && from_jwt) {
    diff = Between(*from_jwt, *stored);
  } else if (stored) {
    diff = std::chrono::nanoseconds::min();
  } else if (from_jwt) {
    diff = std::chrono::nanoseconds::max();
  } else {
    diff = std::chrono::nanoseconds::zero();
  }
  logger_
      .WithFields({{"stored_expiration", stored ? TimeText(*stored) : kZeroTime},
                   {"jwt_expiration", from_jwt ? TimeText(*from_jwt) : kZeroTime},
                   {"stored_vs_jwt_diff", base::FormatDuration(diff)},
                   {"current_time", TimeText(clock_->Now())}})
      .Debug("Token expiration comparison");
}

std::shared_ptr<TokenManager> NewTokenManager(logging::Logger logger,
                                              std::shared_ptr<keyring::Keyring> keyring,
                                              std::shared_ptr<Clock> clock) {
  return std::make_shared<TokenManager>(std::move(logger), std::move(keyring), std::move(clock));
}

}  // namespace corvane::auth
