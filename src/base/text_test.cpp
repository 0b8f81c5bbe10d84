#include <gtest/gtest.h>

#include <string>

#include "base/percent.h"
#include "base/user_info.h"
#include "base/utf8.h"

namespace corvane::base {
namespace {

TEST(Utf8Test, DecodesWellFormedSequencesAndRefusesEveryOtherByte) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
    char32_t rune;
  } cases[] = {
      {"empty", "", 0, 0},
      {"ascii", "a", 1, U'a'},
      {"two bytes", "\xC3\xA9!", 2, U'\u00E9'},
      {"three bytes", "\xE2\x82\xAC", 3, U'\u20AC'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"highest", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"stray continuation", "\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"overlong", "\xC0\xAF", 0, 0},
      {"overlong three", "\xE0\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"no lead byte", "\xF8\x88\x80\x80\x80", 0, 0},
      {"continuation expected",
       "\xC3"
       "a",
       0, 0},
  };
  for (const auto& c : cases) {
    char32_t rune = 0;
    EXPECT_EQ(utf8::Decode(c.text, rune), c.length) << c.name;
    if (c.length > 0) {
      EXPECT_EQ(rune, c.rune) << c.name;
    }
    EXPECT_EQ(utf8::SequenceLength(c.text), c.length) << c.name;
  }
}

TEST(Utf8Test, CountsEachBadByteAsOneCharacter) {
  EXPECT_EQ(utf8::CharacterCount(""), 0u);
  EXPECT_EQ(utf8::CharacterCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(utf8::CharacterCount("\xF0\x9F\x98\x80!"), 2u);
  EXPECT_EQ(utf8::CharacterCount("\xE2\x82"), 2u);
  EXPECT_EQ(utf8::CharacterCount("\xED\xA0\x80"
                                 "a"),
            4u);
}

TEST(PercentTest, EncodesAllButUnreservedAndDecodesBothCases) {
  EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(PercentEncode("p@ss:w/rd %"), "p%40ss%3Aw%2Frd%20%25");
  EXPECT_EQ(PercentEncode(std::string("\xC3\xA9\x00", 3)), "%C3%A9%00");
  EXPECT_EQ(PercentEncode(""), "");

  for (const std::string plain : {"", "plain", "p@ss:w/rd %", "\xC3\xA9"}) {
    auto back = PercentDecode(PercentEncode(plain), "password");
    ASSERT_TRUE(back) << plain;
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(*PercentDecode("%3a%3A+", "user name"), "::+");
}

TEST(PercentTest, ABrokenEscapeFailsWithoutQuotingTheText) {
  for (const char* text : {"%", "%4", "ab%", "%zz", "x%4g", "secret%"}) {
    auto r = PercentDecode(text, "password");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), "invalid escape in password") << text;
  }
}

}  // namespace
}  // namespace corvane::base

namespace corvane::base {
namespace {

TEST(UserInfoTest, EveryURLLosesItsCredentials) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"rtsp://admin:s3cret@10.0.0.5:554/stream1", "rtsp://10.0.0.5:554/stream1"},
      {"rtsp://user@cam/path?x=a@b", "rtsp://cam/path?x=a@b"},
      {"failed: rtsp://a:b@h1/x and rtsps://c:d@e@h2 refused", "failed: rtsp://h1/x and rtsps://h2 refused"},
      {"\"rtsp://a:b@h\"", "\"rtsp://h\""},
      {"rtsp://host/only", "rtsp://host/only"},
      {"mail me at bob@example.com", "mail me at bob@example.com"},
      {"trailing ://", "trailing ://"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripUserInfo(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::base
