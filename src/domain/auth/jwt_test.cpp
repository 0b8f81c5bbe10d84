#include "domain/auth/jwt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"

namespace corvane::auth {
namespace {

std::string Part(const std::string& json) { return base::EncodeBase64RawURL(json); }

TEST(JWTTest, ReadsTheClaimsOrSaysWhyNot) {
  const std::string header = Part(R"({"alg":"none"})");
  struct Case {
    const char* name;
    std::string token;
    std::optional<JWTFault> fault;
    const char* cause_prefix;
  } cases[] = {
      {"claims", header + "." + Part(R"({"iat":5,"device_id":"d"})") + ".sig", std::nullopt, ""},
      {"empty signature", header + "." + Part("{}") + ".", std::nullopt, ""},
      {"one part", "abc", JWTFault::kStructure, "invalid JWT structure"},
      {"two parts", header + "." + Part("{}"), JWTFault::kStructure, "invalid JWT structure"},
      {"four parts", header + "." + Part("{}") + ".s.t", JWTFault::kStructure, "invalid JWT structure"},
      {"padded", header + "." + base::EncodeBase64(R"({"iat":12})") + ".s", JWTFault::kEncoding,
       "illegal base64 data at input byte "},
      {"not base64url", header + ".*not*.s", JWTFault::kEncoding, "illegal base64 data at input byte 0"},
      {"not json", header + "." + Part("not json") + ".s", JWTFault::kSyntax, ""},
      {"array", header + "." + Part("[1]") + ".s", JWTFault::kNotObject,
       "cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    auto claims = DecodeJWTClaims(c.token);
    if (!c.fault) {
      ASSERT_TRUE(claims) << c.name;
      EXPECT_TRUE(claims->is_object()) << c.name;
      continue;
    }
    ASSERT_FALSE(claims) << c.name;
    EXPECT_EQ(claims.error().fault, *c.fault) << c.name;
    EXPECT_TRUE(claims.error().cause.Message().starts_with(c.cause_prefix))
        << c.name << ": " << claims.error().cause.Message();
  }
  EXPECT_EQ((*DecodeJWTClaims(cases[0].token))["device_id"], "d");
  EXPECT_EQ((*DecodeJWTPart(header))["alg"], "none");
  EXPECT_EQ(SplitJWT("a..b").size(), 3u);
}

}  // namespace
}  // namespace corvane::auth
