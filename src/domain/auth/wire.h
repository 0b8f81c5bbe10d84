// JSON bodies of the device-code endpoints. Encoded bodies keep the keys in the order listed and
// leave out the keys marked "omitted when empty" when they are empty (or 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::auth {

inline constexpr const char* kClientID = "corvane-agent";
inline constexpr const char* kScope = "device";
inline constexpr const char* kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr const char* kRefreshGrantType = "refresh_token";
inline constexpr const char* kAccessTokenHint = "access_token";
inline constexpr const char* kRefreshTokenHint = "refresh_token";

struct DeviceCodeRequest {
  std::string client_id;
  std::string scope;      // omitted when empty
  std::string device_id;  // omitted when empty
};

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;  // omitted when empty
  std::int64_t expires_in = 0;            // seconds
  std::int64_t interval = 0;              // seconds
};

struct DeviceTokenRequest {
  std::string grant_type;
  std::string device_code;
  std::string client_id;
};

struct DeviceRefreshTokenRequest {
  std::string grant_type;
  std::string refresh_token;
  std::string client_id;
};

// Every key omitted when empty.
struct DeviceTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::int64_t expires_in = 0;
  std::string scope;
  std::string error;
  std::string error_description;
};

struct TokenRevocationRequest {
  std::string token;
  std::string token_type_hint;  // omitted when empty
  std::string client_id;
};

std::string Encode(const DeviceCodeRequest& r);
std::string Encode(const DeviceCodeResponse& r);
std::string Encode(const DeviceTokenRequest& r);
std::string Encode(const DeviceRefreshTokenRequest& r);
std::string Encode(const DeviceTokenResponse& r);
std::string Encode(const TokenRevocationRequest& r);

// Replies: keys match case-insensitively (the last match wins), unknown keys are ignored, null
// leaves a field as it is, a wrong JSON type (a fraction for an integer included) is an error.
base::Result<DeviceCodeResponse> DecodeDeviceCodeResponse(std::string_view body);
base::Result<DeviceTokenResponse> DecodeDeviceTokenResponse(std::string_view body);

}  // namespace corvane::auth
