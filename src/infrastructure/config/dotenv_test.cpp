#include "infrastructure/config/dotenv.h"

#include <gtest/gtest.h>

#include "infrastructure/config/test_fixture.h"

namespace corvane::config {
namespace {

TEST(DotenvTest, AcceptedForms) {
  const char* text =
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED = padded value   \n"
      "export EXPORTED=yes\n"
      "DQ=\"two words # not a comment\"\n"
      "SQ='literal \\n $HOME'\n"
      "ESC=\"a\\nb\\t\\\"c\\\" \\\\ \\$\"\n"
      "INLINE=value # a comment\n"
      "HASH=a#b\n"
      "EMPTY=\n"
      "EMPTYQ=\"\"\n"
      "CRLF=dos\r\n"
      "MULTI=\"line one\n"
      "line two\"\n"
      "DUP=first\n"
      "DUP=second\n"
      "dotted.name-x=1\n"
      "exportNOT=kept\n"
      "EQ=a=b=c";
  auto vars = ParseDotenv(text);
  ASSERT_TRUE(vars) << vars.error().Message();
  DotenvVars want = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"DQ", "two words # not a comment"},
      {"SQ", "literal \\n $HOME"},
      {"ESC", "a\nb\t\"c\" \\ $"},
      {"INLINE", "value"},
      {"HASH", "a#b"},
      {"EMPTY", ""},
      {"EMPTYQ", ""},
      {"CRLF", "dos"},
      {"MULTI", "line one\nline two"},
      {"DUP", "second"},
      {"dotted.name-x", "1"},
      {"exportNOT", "kept"},
      {"EQ", "a=b=c"},
  };
  EXPECT_EQ(*vars, want);
}

TEST(DotenvTest, MalformedInputIsAnError) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"GOOD=1\nno equals sign\n", "invalid .env line 2: missing \"=\""},
      {"=value\n", "invalid .env line 1: invalid variable name"},
      {"1ABC=x\n", "invalid .env line 1: invalid variable name"},
      {"A B=x\n", "invalid .env line 1: invalid variable name"},
      {"A=\"open\nB=2\n", "invalid .env line 1: unterminated quoted value"},
      {"A='x' trailing\n", "invalid .env line 1: text after closing quote"},
      {std::string("A=x\0y\n", 6), "invalid .env line 1: NUL byte in value"},
  };
  for (const auto& c : cases) {
    auto vars = ParseDotenv(c.text);
    ASSERT_FALSE(vars) << c.text;
    EXPECT_EQ(vars.error().Message(), c.want);
  }
  // A quoted value may be followed by a comment.
  auto ok = ParseDotenv("A='x'   # fine\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (DotenvVars{{"A", "x"}}));
}

using DotenvFileTest = testing::EnvFixture;

TEST_F(DotenvFileTest, UnreadableFilesAreErrors) {
  EXPECT_FALSE(ReadDotenvFile(root_ + "/missing.env"));
  std::filesystem::create_directories(root_ + "/dir.env");
  EXPECT_FALSE(ReadDotenvFile(root_ + "/dir.env"));
  WriteFile(root_ + "/bad.env", "oops\n");
  auto bad = ReadDotenvFile(root_ + "/bad.env");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), root_ + "/bad.env: invalid .env line 1: missing \"=\"");
}

}  // namespace
}  // namespace corvane::config
