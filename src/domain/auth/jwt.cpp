#include "domain/auth/jwt.h"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "base/base64.h"

namespace corvane::auth {

std::vector<std::string_view> SplitJWT(std::string_view token) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      return parts;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
}

std::expected<nlohmann::json, JWTError> DecodeJWTPart(std::string_view part) {
  auto raw = base::DecodeBase64RawURL(part);
  if (!raw) return std::unexpected(JWTError{JWTFault::kEncoding, raw.error()});
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*raw);
  } catch (const std::exception& e) {
    return std::unexpected(JWTError{JWTFault::kSyntax, base::Error(e.what())});
  }
  if (!value.is_object()) {
    return std::unexpected(
        JWTError{JWTFault::kNotObject,
                 base::Error(fmt::format("cannot unmarshal {} into an object", value.type_name()))});
  }
  return value;
}

std::expected<nlohmann::json, JWTError> DecodeJWTClaims(std::string_view token) {
  const auto parts = SplitJWT(token);
  if (parts.size() != 3)
    return std::unexpected(JWTError{JWTFault::kStructure, base::Error("invalid JWT structure")});
  return DecodeJWTPart(parts[1]);
}

}  // namespace corvane::auth
