#include "infrastructure/http/url.h"

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

TEST(UrlTest, QueryEscapeAndParseRoundTrip) {
  EXPECT_EQ(QueryEscape("APN is required"), "APN+is+required");
  EXPECT_EQ(QueryEscape("a&b=c/d?é~-_."), "a%26b%3Dc%2Fd%3F%C3%A9~-_.");
  auto q = ParseQuery("message=APN+is+required&x=%41%42&flag&message=second");
  ASSERT_TRUE(q);
  EXPECT_EQ(FirstValue(*q, "message"), "APN is required");
  EXPECT_EQ(FirstValue(*q, "x"), "AB");
  EXPECT_EQ(FirstValue(*q, "flag"), "");
  for (const char* bad : {"a=%", "a=%4", "a=%zz", "%g1=x"}) {
    EXPECT_FALSE(ParseQuery(bad)) << bad;
  }
}

TEST(UrlTest, EscapePathKeepsNothingThatChangesAHeaderOrTheUrl) {
  EXPECT_EQ(EscapePath("/wifi/configure"), "/wifi/configure");
  EXPECT_EQ(EscapePath("/a b"), "/a%20b");
  EXPECT_EQ(EscapePath("/x\r\nSet-Cookie: a=b"), "/x%0D%0ASet-Cookie:%20a=b");
  EXPECT_EQ(EscapePath("/q?#%"), "/q%3F%23%25");
  EXPECT_EQ(EscapePath("/\xC3\xA9"), "/%C3%A9");
}

TEST(UrlTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},        {"", "/"},          {"//a", "/a"},  {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../../x", "/x"}, {"/a/..", "/"}, {"/a/b/..", "/a/"},  {"/a/.", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace corvane::http
