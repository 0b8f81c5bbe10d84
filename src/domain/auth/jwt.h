// Reading a JWT's parts without verifying its signature: the cloud checks tokens; the agent reads
// claims only for its own bookkeeping and diagnostics.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvane::auth {

// Why a part could not be read.
enum class JWTFault {
  kStructure,  // not three dot-separated parts
  kEncoding,   // not unpadded base64url
  kSyntax,     // not JSON
  kNotObject,  // JSON, but not an object
};

struct JWTError {
  JWTFault fault;
  // "invalid JWT structure", the decoder's error, the parser's text, or "cannot unmarshal <type>
  // into an object".
  base::Error cause;
};

// The dot-separated parts of `token` (one part when it has no dot).
std::vector<std::string_view> SplitJWT(std::string_view token);

// The JSON object in one unpadded base64url part.
std::expected<nlohmann::json, JWTError> DecodeJWTPart(std::string_view part);

// The claims (the second part) of a three-part token.
std::expected<nlohmann::json, JWTError> DecodeJWTClaims(std::string_view token);

}  // namespace corvane::auth
