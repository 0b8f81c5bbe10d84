#include "domain/terminal/output_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::terminal {
namespace {

const std::string kBad = "\xEF\xBF\xBD";

TEST(OutputText, HoldsBackOnlyACharacterCutAtTheEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t tail;
  };
  const Case cases[] = {
      {"ascii", "abc", 0},
      {"complete two-byte", "a\xC3\xA9", 0},
      {"lead of two", "a\xC3", 1},
      {"lead of three", "a\xE2", 1},
      {"two of three", "a\xE2\x82", 2},
      {"three of four", "\xF0\x9F\x98", 3},
      {"complete four", "\xF0\x9F\x98\x80", 0},
      {"stray continuation", "a\x80", 0},
      {"overlong lead", "a\xC0", 0},
      {"surrogate start", "a\xED\xA0", 0},
      {"beyond U+10FFFF", "a\xF4\x90", 0},
      {"lead then ascii", "\xE2x", 0},
      {"0xFF", "\xFF", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IncompleteTail(c.bytes), c.tail) << c.name;
  }
}

TEST(OutputText, CarriesACutCharacterIntoTheNextChunk) {
  // "€" (E2 82 AC) and "😀" (F0 9F 98 80) cut at every point.
  const std::string text = "x\xE2\x82\xAC y \xF0\x9F\x98\x80 z";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    OutputText out;
    std::string got = out.Next(std::string_view(text).substr(0, cut));
    got += out.Next(std::string_view(text).substr(cut));
    EXPECT_EQ(out.Pending(), 0u);
    EXPECT_EQ(got, text) << "cut at " << cut;
  }
}

TEST(OutputText, ReplacesEachBadByteAndFlushesAHeldCharacterAtTheEnd) {
  OutputText out;
  const std::string mixed = std::string("a\xFF") + "b\x80\x80";
  EXPECT_EQ(out.Next(mixed), "a" + kBad + "b" + kBad + kBad);
  EXPECT_EQ(out.Next("c\xF0\x9F"), "c");
  EXPECT_EQ(out.Pending(), 2u);
  // The held bytes do not start what follows them: each becomes U+FFFD.
  EXPECT_EQ(out.Next("d"), kBad + kBad + "d");
  EXPECT_EQ(out.Next("\xE2\x82"), "");
  EXPECT_EQ(out.Finish(), kBad + kBad);
  EXPECT_EQ(out.Pending(), 0u);
}

}  // namespace
}  // namespace corvane::terminal
