#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::base {
namespace {

TEST(Base64Test, StandardRoundTripsAndPads) {
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xfb\xff\x00", 3), "+/8A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.plain), c.text);
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64Test, StandardRejectsMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},    // missing padding
      {"Zg=", "illegal base64 data at input byte 3"},   // short padding
      {"Z===", "illegal base64 data at input byte 1"},  // padding too early
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v*A==", "illegal base64 data at input byte 4"},
      {"Zm9v-_==", "illegal base64 data at input byte 4"},  // URL alphabet
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

TEST(Base64Test, RawUrlHasNoPaddingAndRejectsIt) {
  EXPECT_EQ(EncodeBase64RawURL(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(EncodeBase64RawURL("f"), "Zg");
  auto ok = DecodeBase64RawURL("eyJhIjoxfQ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"a\":1}");
  EXPECT_FALSE(DecodeBase64RawURL("eyJhIjoxfQ=="));  // padded
  EXPECT_FALSE(DecodeBase64RawURL("Zm9v+A"));        // standard alphabet
  EXPECT_FALSE(DecodeBase64RawURL("Zm9vY"));         // one symbol left over
}

TEST(Base64Test, LooseTakesEitherAlphabetWithOrWithoutPadding) {
  const std::string fb_ff = std::string("\xfb\xff", 2);
  struct Case {
    const char* text;
    std::optional<std::string> plain;  // nothing: rejected
  } cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zg==", "f"},
      {"Zg=", "f"},
      {"Zg====", "f"},
      {"+/8", fb_ff},
      {"-_8", fb_ff},
      {"+_8=", fb_ff},
      {"Zm9v", "foo"},
      {"Zm9vY", std::nullopt},
      {"Zg==Zg", std::nullopt},
      {"Zm9v*A", std::nullopt},
      {"Zm9v\nYg", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64Loose(c.text);
    if (!c.plain) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, *c.plain) << c.text;
  }
}

}  // namespace
}  // namespace corvane::base
