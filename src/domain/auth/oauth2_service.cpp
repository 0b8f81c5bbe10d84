#include "domain/auth/oauth2_service.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::auth {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kCancelTimeout = std::chrono::seconds(15);
constexpr auto kRevokeTimeout = std::chrono::seconds(10);
constexpr std::int64_t kMinPollSeconds = 5;
constexpr std::int64_t kSlowDownSeconds = 5;
// Bounds that keep time arithmetic in range; far beyond any real code's lifetime or interval.
constexpr std::int64_t kMaxPollSeconds = 86400;
constexpr std::int64_t kMaxLifetimeSeconds = 100LL * 365 * 86400;

const char* kCodePath = "/v1/oauth2/device/code";
const char* kTokenPath = "/v1/oauth2/device/token";
const char* kRefreshPath = "/v1/oauth2/device/refresh";
const char* kRevokePath = "/v1/oauth2/device/revoke";
const char* kCancelPrefix = "/v1/oauth2/device/";

HttpRequest JsonPost(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string getProtocol(const std::string& port) { return port == "443" ? "https" : "http"; }

std::string buildAPIURL(const std::string& host, const std::string& port, const std::string& path) {
  std::string base = fmt::format("{}://{}:{}", getProtocol(port), host, port);
  if (path.empty()) return base;
  if (path[0] != '/') return base + "/" + path;
  return base + path;
}

std::string EscapePathSegment(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

OAuth2Service::OAuth2Service(logging::Logger logger, CloudEndpoint endpoint,
                             std::shared_ptr<TokenManager> tokens, std::shared_ptr<Clock> clock)
    : logger_(std::move(logger)),
      endpoint_(std::move(endpoint)),
      tokens_(std::move(tokens)),
      clock_(std::move(clock)) {}

base::Result<DeviceCodeResponse> OAuth2Service::StartDeviceAuthorization() {
  logger_.Info("Initiating OAuth2 device authorization flow");
  DeviceCodeRequest request{kClientID, kScope, ""};
  if (auto id = tokens_->GetDeviceID(); id && !id->empty()) {
    request.device_id = *id;
    logger_.WithField("device_id", *id).Info("Including existing device ID in authorization request");
  } else {
    logger_.Info("No existing device ID found, will create new device");
  }
  std::string url = buildAPIURL(endpoint_.api_host, endpoint_.api_port, kCodePath);
  HttpClient client(kRequestTimeout, endpoint_.http);
  auto reply = client.Do(JsonPost(url, Encode(request)));
  if (!reply) return base::Fail(NewNetworkError(base::Wrap(reply.error(), "failed to request device code")));
  if (reply->status != 200) {
    logger_.WithFields({{"status_code", reply->status}, {"endpoint", url}})
        .Error("Device code request returned non-200 status");
    return base::Fail(NewAuthError(TypeForStatus(reply->status), reply->status, "failed to get device code"));
  }
  auto decoded = DecodeDeviceCodeResponse(reply->body);
  if (!decoded)
    return base::Fail(base::Wrap(decoded.error(), "failed to decode device authorization response"));
  logger_
      .WithFields({{"user_code", decoded->user_code},
                   {"expires_in", decoded->expires_in},
                   {"poll_interval", decoded->interval}})
      .Info("Device authorization code obtained successfully");
  return decoded;
}

base::Status OAuth2Service::CompleteAuthentication(const base::Context& ctx,
                                                   const DeviceCodeResponse& response) {
  std::string polling_id = fmt::format(
      "poll_{}",
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count());
  logging::Logger log = logger_.WithField("polling_id", polling_id);
  log.WithFields({{"user_code", response.user_code},
                  {"expires_in", response.expires_in},
                  {"poll_interval", response.interval}})
      .Info("Starting authentication polling");

  std::int64_t lifetime =
      std::clamp<std::int64_t>(response.expires_in, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  const base::SystemTime deadline = clock_->Now() + std::chrono::seconds(lifetime);
  const std::chrono::seconds base_period(std::clamp(response.interval, kMinPollSeconds, kMaxPollSeconds));
  std::chrono::seconds period = base_period;
  Clock::Monotonic next_tick = clock_->MonotonicNow() + period;
  HttpClient client(kRequestTimeout, endpoint_.http);
  const std::string url = buildAPIURL(endpoint_.api_host, endpoint_.api_port, kTokenPath);

  for (;;) {
    if (!clock_->WaitUntil(ctx, next_tick)) {
      log.Info("Authentication polling cancelled");
      return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
    }
    next_tick += period;

    if (tokens_->IsAuthenticated()) {
      log.Info("Device already authenticated, stopping polling");
      return base::Ok();
    }
    if (clock_->Now() > deadline) {
      log.Warn("Device authorization expired");
      return base::Fail("device authorization expired");
    }

    auto attempt = attemptTokenRequest(client, url, response.device_code, polling_id);
    // Like a ticker: ticks missed during a slow request collapse into one that fires at once.
    if (auto now = clock_->MonotonicNow(); next_tick < now)
      next_tick += ((now - next_tick) / period) * period;

    if (attempt) {
      if (auto saved = tokens_->SaveTokens(*attempt); !saved) {
        log.WithError(saved.error()).Error("Failed to save authentication tokens");
        return base::Fail(base::Wrap(saved.error(), "failed to save tokens"));
      }
      log.Info("Device authentication completed successfully");
      return base::Ok();
    }
    const base::Error& err = attempt.error();
    const std::string& text = err.Message();
    if (Contains(text, "authorization_pending") || Contains(text, "slow_down")) {
      log.Debug("Authorization pending, continuing to poll");
      if (Contains(text, "slow_down")) {
        log.Debug("Server requested slow down, increasing poll interval");
        // Not cumulative: a later "slow_down" sets the same period again.
        period = base_period + std::chrono::seconds(kSlowDownSeconds);
        next_tick = clock_->MonotonicNow() + period;
      }
      continue;
    }
    if (const AuthError* a = AsAuthError(err); a != nullptr && a->Type == kErrorNetwork) {
      log.WithField("error", text).Warn("Authentication polling failed with network error, will retry");
      continue;
    }
    log.WithField("error", text).Error("Authentication polling failed with non-recoverable error");
    return base::Fail(base::Wrap(err, "failed to get tokens"));
  }
}

base::Result<DeviceTokenResponse> OAuth2Service::attemptTokenRequest(HttpClient& client,
                                                                     const std::string& url,
                                                                     const std::string& device_code,
                                                                     const std::string& polling_id) {
  logging::Logger log = logger_.WithField("polling_id", polling_id);
  if (tokens_->IsAuthenticated()) {
    log.Debug("Already authenticated, skipping token request");
    return base::Fail("authorization_pending");
  }
  DeviceTokenRequest request{kDeviceCodeGrantType, device_code, kClientID};
  log.Trace("Making token request to server");
  auto reply = client.Do(JsonPost(url, Encode(request)));
  if (!reply) {
    log.WithFields({{"endpoint", url}, {"error", reply.error()}}).Warn("Token request failed");
    return base::Fail(NewNetworkError(base::Wrap(reply.error(), "failed to request token")));
  }
  // The status is not examined: the body alone says what happened.
  auto decoded = DecodeDeviceTokenResponse(reply->body);
  if (!decoded) {
    log.WithError(decoded.error()).Error("Failed to decode token response");
    return base::Fail(base::Wrap(decoded.error(), "failed to decode token response"));
  }
  if (!decoded->error.empty()) {
    if (decoded->error == "authorization_pending" || decoded->error == "slow_down") {
      log.WithField("error", decoded->error).Trace("Expected polling response received");
    } else {
      log.WithFields({{"error_type", decoded->error}, {"error_description", decoded->error_description}})
          .Error("Token request returned error");
    }
    return base::Fail(fmt::format("{}: {}", decoded->error, decoded->error_description));
  }
  if (!decoded->access_token.empty()) {
    log.WithFields({{"token_type", decoded->token_type},
                    {"expires_in", decoded->expires_in},
                    {"scope", decoded->scope},
                    {"has_refresh", !decoded->refresh_token.empty()}})
        .Info("Access token received successfully");
    return decoded;
  }
  log.Error("Token response missing access token");
  return base::Fail("no access token received");
}

base::Result<DeviceTokenResponse> OAuth2Service::RefreshTokens() {
  auto refresh_token = tokens_->GetRefreshToken();
  if (!refresh_token) return base::Fail(base::Wrap(refresh_token.error(), "no refresh token available"));
  logger_.Info("Attempting to refresh access token");
  DeviceRefreshTokenRequest request{kRefreshGrantType, *refresh_token, kClientID};
  std::string url = buildAPIURL(endpoint_.api_host, endpoint_.api_port, kRefreshPath);
  HttpClient client(kRequestTimeout, endpoint_.http);
  auto reply = client.Do(JsonPost(url, Encode(request)));
  if (!reply) return base::Fail(NewNetworkError(base::Wrap(reply.error(), "failed to refresh tokens")));
  if (reply->status != 200) {
    logger_.WithField("status_code", reply->status).Error("Token refresh failed");
    return base::Fail(NewAuthError(TypeForStatus(reply->status), reply->status, "token refresh failed"));
  }
  auto decoded = DecodeDeviceTokenResponse(reply->body);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "failed to decode refresh response"));
  if (!decoded->error.empty()) {
    logger_.WithFields({{"error_type", decoded->error}, {"error_description", decoded->error_description}})
        .Error("Token refresh returned error");
    return base::Fail(base::Error::Typed(TokenErrorReply{decoded->error, decoded->error_description},
                                         fmt::format("{}: {}", decoded->error, decoded->error_description)));
  }
  if (decoded->access_token.empty()) return base::Fail("refresh response missing access token");
  // The cloud has spent the token it answered: the new pair is used from memory even when the
  // keyring cannot take it yet (the token manager logs that and retries the write).
  (void)tokens_->SaveRefreshedTokens(*decoded);  // logged by the token manager
  logger_.WithFields({{"expires_in", decoded->expires_in}, {"has_refresh", !decoded->refresh_token.empty()}})
      .Info("Tokens refreshed successfully");
  return decoded;
}

base::Status OAuth2Service::CancelAuthorization(const std::string& device_code) {
  if (device_code.empty()) return base::Fail("device code is required for cancellation");
  logger_.Info("Cancelling device authorization");
  HttpRequest request;
  request.method = "DELETE";
  std::string prefix = buildAPIURL(endpoint_.api_host, endpoint_.api_port, kCancelPrefix);
  request.url = prefix + EscapePathSegment(device_code);
  // The path holds the device code: error texts and logs show it masked.
  request.display_url = prefix + "***";
  HttpClient client(kCancelTimeout, endpoint_.http);
  auto reply = client.Do(request);
  if (!reply) {
    logger_.WithError(reply.error()).Warn("Failed to cancel device authorization");
    return base::Fail(base::Wrap(reply.error(), "failed to cancel device authorization"));
  }
  if (reply->status == 200 || reply->status == 204) {
    logger_.Info("Device authorization cancelled successfully");
  } else if (reply->status == 404) {
    logger_.Debug("Device authorization already expired or invalid");
  } else {
    logger_.WithField("status_code", reply->status)
        .Warn("Device authorization cancellation returned unexpected status");
  }
  return base::Ok();
}

std::map<std::string, bool> OAuth2Service::GetTokenInfo() const {
  std::map<std::string, bool> info{
      {"has_access_token", false}, {"has_refresh_token", false}, {"is_authenticated", false}};
  if (auto t = tokens_->GetAccessToken(); t && !t->empty()) {
    info["has_access_token"] = true;
    info["is_authenticated"] = true;
  }
  if (auto t = tokens_->GetRefreshToken(); t && !t->empty()) info["has_refresh_token"] = true;
  return info;
}

RevocationService::RevocationService(logging::Logger logger, CloudEndpoint endpoint,
                                     std::shared_ptr<TokenManager> tokens)
    : logger_(std::move(logger)), endpoint_(std::move(endpoint)), tokens_(std::move(tokens)) {}

base::Status RevocationService::RevokeTokens() {
  auto access = tokens_->GetAccessToken();
  if (!access || access->empty()) {
    logger_.Debug("No access token available for revocation");
    return base::Ok();
  }
  if (auto s = revokeToken(*access, kAccessTokenHint); !s) {
    logger_.WithError(s.error()).Warn("Failed to revoke access token");
  }
  if (auto refresh = tokens_->GetRefreshToken(); refresh && !refresh->empty()) {
    if (auto s = revokeToken(*refresh, kRefreshTokenHint); !s) {
      logger_.WithError(s.error()).Debug("Failed to revoke refresh token");
    }
  }
  return base::Ok();
}

base::Status RevocationService::revokeToken(const std::string& token, const std::string& hint) {
  TokenRevocationRequest body{token, hint, kClientID};
  HttpRequest request =
      JsonPost(buildAPIURL(endpoint_.api_host, endpoint_.api_port, kRevokePath), Encode(body));
  if (hint == kAccessTokenHint) request.headers.emplace_back("Authorization", "Bearer " + token);
  HttpClient client(kRevokeTimeout, endpoint_.http);
  auto reply = client.Do(request);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "failed to revoke token"));
  if (reply->status == 200 || reply->status == 204) {
    logger_.WithField("token_type", hint).Info("Token revoked successfully");
  } else if (reply->status == 400) {
    logger_.Debug("Token may already be invalid");
  } else {
    logger_.WithFields({{"token_type", hint}, {"status_code", reply->status}})
        .Warn("Token revocation returned unexpected status");
  }
  return base::Ok();
}

std::shared_ptr<OAuth2Service> NewOAuth2Service(logging::Logger logger, CloudEndpoint endpoint,
                                                std::shared_ptr<TokenManager> tokens,
                                                std::shared_ptr<Clock> clock) {
  return std::make_shared<OAuth2Service>(std::move(logger), std::move(endpoint), std::move(tokens),
                                         std::move(clock));
}

std::shared_ptr<RevocationService> NewRevocationService(logging::Logger logger, CloudEndpoint endpoint,
                                                        std::shared_ptr<TokenManager> tokens) {
  return std::make_shared<RevocationService>(std::move(logger), std::move(endpoint), std::move(tokens));
}

}  // namespace corvane::auth
