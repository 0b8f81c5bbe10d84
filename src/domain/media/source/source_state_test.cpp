#include "domain/media/source/source_state.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::media {
namespace {

TEST(SourceState, AStartBeginsOnlyFromTheStatesItAllows) {
  struct Case {
    std::string_view from;
    bool after_error_too;
    std::string refusal;  // empty: the start begins
  };
  const Case cases[] = {
      {kSourceIdle, false, ""},
      {kSourceConnecting, false, "source already connecting, cannot start"},
      {kSourceStreaming, false, "source already streaming, cannot start"},
      {kSourceError, false, "source already error, cannot start"},
      {kSourceIdle, true, ""},
      {kSourceError, true, ""},
      {kSourceConnecting, true, "source already started"},
      {kSourceStreaming, true, "source already started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + (c.after_error_too ? " (after error too)" : ""));
    SourceState state;
    state.Set(c.from);
    auto began = c.after_error_too ? state.BeginFromIdleOrError() : state.BeginFromIdle();
    if (c.refusal.empty()) {
      ASSERT_TRUE(began);
      EXPECT_EQ(state.Get(), kSourceConnecting);
    } else {
      ASSERT_FALSE(began);
      EXPECT_EQ(began.error().Message(), c.refusal);
      EXPECT_EQ(state.Get(), c.from);
    }
  }
}

TEST(SourceState, ARunEndsIdleOrInError) {
  SourceState state;
  ASSERT_TRUE(state.BeginFromIdle());
  state.End(/*failed=*/true);
  EXPECT_EQ(state.Get(), kSourceError);
  state.End(/*failed=*/false);
  EXPECT_EQ(state.Get(), kSourceIdle);
}

}  // namespace
}  // namespace corvane::media
