#include "infrastructure/validation/rules.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::validation {
namespace {

TEST(ParseRules, ReadsRulesAndParametersInOrder) {
  auto rules = ParseRules("required,min=1,max=65535,oneof=tcp  udp automatic,dive,rtsp_url");
  ASSERT_TRUE(rules) << rules.error().Message();
  ASSERT_EQ(rules->size(), 6u);
  EXPECT_EQ((*rules)[0].kind, RuleKind::kRequired);
  EXPECT_EQ((*rules)[1].kind, RuleKind::kMin);
  EXPECT_EQ((*rules)[1].as_int, 1);
  EXPECT_EQ((*rules)[2].param, "65535");
  EXPECT_EQ((*rules)[3].param, "tcp  udp automatic");  // kept as written for the message
  EXPECT_EQ((*rules)[3].words, (std::vector<std::string>{"tcp", "udp", "automatic"}));
  EXPECT_EQ((*rules)[4].kind, RuleKind::kDive);
  EXPECT_EQ((*rules)[5].kind, RuleKind::kRTSPURL);
  EXPECT_TRUE(ParseRules("")->empty());
}

TEST(ParseRules, RefusesMalformedLists) {
  const char* bad[] = {"requird", "required,", ",required", "required,,min=1", "min",
                       "min=",    "max=abc",   "oneof=",    "oneof= ",         "required=1",
                       "dive=2",  " required", "MIN=1"};
  for (const char* text : bad) {
    EXPECT_FALSE(ParseRules(text)) << text;
  }
}

TEST(FieldMessage, Texts) {
  auto msg = [](const char* rule) { return FieldMessage("port", ParseRules(rule)->front()); };
  EXPECT_EQ(msg("required"), "port is required");
  EXPECT_EQ(msg("min=1"), "port must be at least 1");
  EXPECT_EQ(msg("max=65535"), "port must be at most 65535");
  EXPECT_EQ(msg("oneof=tcp udp"), "port must be one of [tcp udp]");
  EXPECT_EQ(msg("rtsp_url"), "port must be a valid RTSP URL");
  EXPECT_EQ(msg("ip"), "port failed validation: ip");
  EXPECT_EQ(msg("url"), "port failed validation: url");
  EXPECT_EQ(msg("uuid"), "port failed validation: uuid");
}

TEST(Predicates, URL) {
  const char* good[] = {"https://example.com",
                        "http://example.com:8080/a/b?c=d#e",
                        "HTTP://EXAMPLE.COM",
                        "http://user:pass@host/",
                        "http://[::1]:8080/",
                        "stun:stun.example.org:19302",
                        "turn:turn.example.org:3478?transport=udp",
                        "turns:turn.example.org:5349",
                        "mailto:someone@example.com",
                        "rtsp://10.0.0.2:554/stream",
                        "file:///etc/hosts",
                        "a+b-c.d://host",
                        "http://host/%20x"};
  const char* bad[] = {"",
                       "example.com",
                       "/just/a/path",
                       "://host",
                       "1http://host",
                       "http://",
                       "http:///path",
                       "http:/path",
                       "http:",
                       "http:?q=1",
                       "http://exa mple.com",
                       "http://host\n",
                       "http://host:80a/",
                       "http://[::1/",
                       "http://user@/",
                       "http://host/%zz",
                       "http://host/%2",
                       "ht_tp://host"};
  for (const char* s : good) EXPECT_TRUE(IsURL(s)) << s;
  for (const char* s : bad) EXPECT_FALSE(IsURL(s)) << s;
}

TEST(Predicates, IP) {
  const char* good[] = {"127.0.0.1", "0.0.0.0", "255.255.255.255",         "::1",
                        "::",        "fe80::1", "2001:db8::8a2e:370:7334", "::ffff:192.0.2.1"};
  const char* bad[] = {"",         "256.0.0.1", "1.2.3",        "1.2.3.4.5",  "01.2.3.4", "localhost",
                       "1.2.3.4 ", " 1.2.3.4",  "fe80::1%eth0", "1.2.3.4/24", ":::",      "12345::"};
  for (const char* s : good) EXPECT_TRUE(IsIP(s)) << s;
  for (const char* s : bad) EXPECT_FALSE(IsIP(s)) << s;
  EXPECT_FALSE(IsIP(std::string("1.2.3.4\0junk", 12)));
}

TEST(Predicates, UUID) {
  EXPECT_TRUE(IsUUID("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(IsUUID("00000000-0000-0000-0000-000000000000"));
  const char* bad[] = {"123E4567-E89B-12D3-A456-426614174000",   // upper case
                       "123e4567e89b12d3a456426614174000",       // no hyphens
                       "123e4567-e89b-12d3-a456-42661417400",    // short
                       "123e4567-e89b-12d3-a456-4266141740000",  // long
                       "123e4567-e89b-12d3-a456_426614174000",   // wrong separator
                       "{123e4567-e89b-12d3-a456-426614174000}", "g23e4567-e89b-12d3-a456-426614174000", ""};
  for (const char* s : bad) EXPECT_FALSE(IsUUID(s)) << s;
}

TEST(Predicates, RTSPURL) {
  EXPECT_TRUE(IsRTSPURL(""));
  EXPECT_TRUE(IsRTSPURL("rtsp://cam/stream"));
  EXPECT_TRUE(IsRTSPURL("rtsps://cam/stream"));
  EXPECT_TRUE(IsRTSPURL("rtsp://"));
  EXPECT_FALSE(IsRTSPURL("RTSP://cam/stream"));
  EXPECT_FALSE(IsRTSPURL("Rtsps://cam/stream"));
  EXPECT_FALSE(IsRTSPURL("http://cam/stream"));
  EXPECT_FALSE(IsRTSPURL("rtsp:/cam"));
  EXPECT_FALSE(IsRTSPURL(" rtsp://cam"));
}

TEST(Predicates, CharacterCount) {
  EXPECT_EQ(CharacterCount(""), 0u);
  EXPECT_EQ(CharacterCount("abc"), 3u);
  EXPECT_EQ(CharacterCount("h\xC3\xA9llo"), 5u);       // é
  EXPECT_EQ(CharacterCount("\xE2\x82\xAC"), 1u);       // €
  EXPECT_EQ(CharacterCount("\xF0\x9F\x98\x80!"), 2u);  // emoji + !
  EXPECT_EQ(CharacterCount("\x80\x80"), 2u);           // stray continuation bytes
  EXPECT_EQ(CharacterCount("\xC3"), 1u);               // truncated sequence
  EXPECT_EQ(CharacterCount("\xE2\x82"), 2u);           // truncated: each byte counts
  EXPECT_EQ(CharacterCount("\xC0\xAF"), 2u);           // overlong form is not one character
  EXPECT_EQ(CharacterCount("\xED\xA0\x80"), 3u);       // surrogate
}

TEST(Predicates, ExceedsDepth) {
  EXPECT_FALSE(ExceedsDepth("{\"a\":[1,{\"b\":[]}]}", 4));
  EXPECT_TRUE(ExceedsDepth("{\"a\":[1,{\"b\":[]}]}", 3));
  EXPECT_FALSE(ExceedsDepth("{\"a\":\"[[[[[[\"}", 1));  // brackets inside strings do not count
  EXPECT_FALSE(ExceedsDepth("{\"a\":\"\\\"[[[[\"}", 1));
  EXPECT_FALSE(ExceedsDepth("[][][][]", 1));
  EXPECT_TRUE(ExceedsDepth(std::string(20000, '['), kMaxJSONDepth));
}

}  // namespace
}  // namespace corvane::validation
