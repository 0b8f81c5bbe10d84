// The device's client for the cloud's device-code login (OAuth 2.0 device authorization grant
// with JSON bodies under "/v1/oauth2/device/") and for token revocation.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/auth/auth_error.h"
#include "domain/auth/clock.h"
#include "domain/auth/http_client.h"
#include "domain/auth/token_manager.h"
#include "domain/auth/wire.h"
#include "infrastructure/logging/logger.h"

namespace corvane::auth {

// "https" when the port is exactly "443", else "http".
std::string getProtocol(const std::string& port);
// "<scheme>://<host>:<port>" with the port always written, then `path` with a leading "/".
std::string buildAPIURL(const std::string& host, const std::string& port, const std::string& path);
// Percent-encodes everything but unreserved characters, so the text stays one path segment.
std::string EscapePathSegment(const std::string& text);

// Where and how the clients reach the cloud.
struct CloudEndpoint {
  std::string api_host;
  std::string api_port;
  HttpOptions http;
};

// No lock of its own; every call blocks its caller (a polling run until it ends). Requests are
// never cancelled by a caller: only their time-outs bound them.
class OAuth2Service {
 public:
  OAuth2Service(logging::Logger logger, CloudEndpoint endpoint, std::shared_ptr<TokenManager> tokens,
                std::shared_ptr<Clock> clock = SystemClock());

  base::Result<DeviceCodeResponse> StartDeviceAuthorization();
  // Polls the token endpoint every max(interval, 5) seconds until tokens are saved, the device is
  // found bound, the code expires, a non-recoverable error comes or `ctx` ends.
  base::Status CompleteAuthentication(const base::Context& ctx, const DeviceCodeResponse& response);
  // One refresh; stores the new tokens before returning them (in memory when the keyring cannot
  // take them; see TokenManager::SaveRefreshedTokens).
  base::Result<DeviceTokenResponse> RefreshTokens();
  // Success whatever the cloud answers; an error only when no request could be made.
  base::Status CancelAuthorization(const std::string& device_code);
  // "has_access_token", "has_refresh_token", "is_authenticated" (a non-empty access token only).
  std::map<std::string, bool> GetTokenInfo() const;

 private:
  base::Result<DeviceTokenResponse> attemptTokenRequest(HttpClient& client, const std::string& url,
                                                        const std::string& device_code,
                                                        const std::string& polling_id);

  logging::Logger logger_;
  CloudEndpoint endpoint_;
  std::shared_ptr<TokenManager> tokens_;
  std::shared_ptr<Clock> clock_;
};

class RevocationService {
 public:
  RevocationService(logging::Logger logger, CloudEndpoint endpoint, std::shared_ptr<TokenManager> tokens);

  // Revokes the stored access token and then the refresh token; always succeeds (failures are
  // logged). Without a stored access token nothing is sent at all.
  base::Status RevokeTokens();

 private:
  base::Status revokeToken(const std::string& token, const std::string& hint);

  logging::Logger logger_;
  CloudEndpoint endpoint_;
  std::shared_ptr<TokenManager> tokens_;
};

std::shared_ptr<OAuth2Service> NewOAuth2Service(logging::Logger logger, CloudEndpoint endpoint,
                                                std::shared_ptr<TokenManager> tokens,
                                                std::shared_ptr<Clock> clock = SystemClock());
std::shared_ptr<RevocationService> NewRevocationService(logging::Logger logger, CloudEndpoint endpoint,
                                                        std::shared_ptr<TokenManager> tokens);

}  // namespace corvane::auth
