// The WebRTC destination's record; the sources' records are tested in source/config_test.cpp.
#include "domain/media/config.h"

#include <gtest/gtest.h>

#include "infrastructure/validation/validator.h"

namespace corvane::media {
namespace {

TEST(MediaConfig, WebRTCDestinationRules) {
  validation::Validator v;
  for (const char* json : {
           R"({})",
           R"({"iceServers":[{"urls":["stun:x"]}]})",  // not our key: ignored
           R"({"ice_servers":[{"urls":["stun:stun.example.net:3478"]}]})",
       }) {
    WebRTCDestinationConfig record;
    auto st = v.ValidateJSON(json, &record);
    EXPECT_TRUE(st) << json << ": " << st.error().Message();
  }
}

TEST(MediaConfig, WebRTCDestinationWritesNoEmptyList) {
  WebRTCDestinationConfig empty;
  EXPECT_EQ(validation::ToJSON(empty).dump(), "{}");
  WebRTCDestinationConfig one;
  one.IceServers.push_back({{"stun:stun.example.net:3478"}, "", nullptr, ""});
  EXPECT_EQ(validation::ToJSON(one).dump(), R"({"ice_servers":[{"urls":["stun:stun.example.net:3478"]}]})");
  WebRTCDestinationConfig back;
  ASSERT_TRUE(validation::FromJSON(validation::ToJSON(one), back));
  ASSERT_EQ(back.IceServers.size(), 1u);
  EXPECT_EQ(back.IceServers[0].URLs, one.IceServers[0].URLs);
}

}  // namespace
}  // namespace corvane::media
