#include "domain/auth/wire.h"

#include <gtest/gtest.h>

namespace corvane::auth {
namespace {

TEST(WireTest, BodiesKeepKeyOrderAndLeaveOutEmptyOptionalKeys) {
  EXPECT_EQ(Encode(DeviceCodeRequest{kClientID, kScope, ""}),
            R"({"client_id":"corvane-agent","scope":"device"})");
  EXPECT_EQ(Encode(DeviceCodeRequest{kClientID, kScope, "dev-1"}),
            R"({"client_id":"corvane-agent","scope":"device","device_id":"dev-1"})");
  EXPECT_EQ(
      Encode(DeviceTokenRequest{kDeviceCodeGrantType, "dc", kClientID}),
      R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code","device_code":"dc","client_id":"corvane-agent"})");
  EXPECT_EQ(Encode(DeviceRefreshTokenRequest{kRefreshGrantType, "rt", kClientID}),
            R"({"grant_type":"refresh_token","refresh_token":"rt","client_id":"corvane-agent"})");
  EXPECT_EQ(Encode(TokenRevocationRequest{"t", kAccessTokenHint, kClientID}),
            R"({"token":"t","token_type_hint":"access_token","client_id":"corvane-agent"})");
  EXPECT_EQ(Encode(TokenRevocationRequest{"t", "", kClientID}),
            R"({"token":"t","client_id":"corvane-agent"})");
  EXPECT_EQ(Encode(DeviceCodeResponse{"d", "u", "v", "", 900, 5}),
            R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900,"interval":5})");
  EXPECT_EQ(Encode(DeviceTokenResponse{}), "{}");
}

TEST(WireTest, RepliesDecodeLikeTheCloudsClientsExpect) {
  auto r = DecodeDeviceTokenResponse(
      R"({"ACCESS_TOKEN":"a","refresh_token":null,"expires_in":3600,"extra":[1,2],"error":"","Scope":"device"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->access_token, "a");
  EXPECT_EQ(r->refresh_token, "");
  EXPECT_EQ(r->expires_in, 3600);
  EXPECT_EQ(r->scope, "device");
  EXPECT_TRUE(DecodeDeviceTokenResponse("null"));

  const char* bad[] = {R"({"expires_in":"3600"})",
                       R"({"expires_in":1.5})",
                       R"({"expires_in":900.0})",
                       R"({"access_token":5})",
                       R"([{"access_token":"a"}])",
                       "not json",
                       R"({"expires_in":18446744073709551615})"};
  for (const char* body : bad) EXPECT_FALSE(DecodeDeviceTokenResponse(body)) << body;

  auto code = DecodeDeviceCodeResponse(
      R"({"device_code":"d","user_code":"U-1","verification_uri":"https://x/device","expires_in":900})");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->interval, 0);  // absent
  EXPECT_EQ(code->verification_uri_complete, "");
  EXPECT_EQ(code->expires_in, 900);
}

}  // namespace
}  // namespace corvane::auth
