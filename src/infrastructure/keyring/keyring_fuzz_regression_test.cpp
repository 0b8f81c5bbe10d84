// Inputs the store fuzzing entry found faults with, as plain cases.
#include <gtest/gtest.h>

#include <string>

#include "base/time_text.h"
#include "infrastructure/keyring/keyring.h"

namespace corvane::keyring {
namespace {

// A stored time outside what the clock holds (about 1677-09-21 to 2262-04-11, or reached by
// month and day fields past their end) once overflowed a signed integer inside base::ParseTime.
TEST(KeyringStoreFuzzRegression, TimesOutsideTheClockRangeAreRejectedOrKept) {
  for (const char* time : {"1677-09-21T00:12:43Z", "2262-04-12T00:00:00Z", "9999-12-31T23:59:59Z",
                           "0000-01-01T00:00:00Z", "2262-99-99T00:00:00Z"}) {
    SCOPED_TRACE(time);
    EXPECT_FALSE(base::ParseTime(time));
    const std::string text =
        std::string(R"({"items":{"a":{"key":"a","value":"","created_at":")") + time + R"("}}})";
    auto store = DecodeStore(text);
    if (!store) continue;
    auto again = DecodeStore(EncodeStore(*store));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(EncodeStore(*again), EncodeStore(*store));
  }
}

}  // namespace
}  // namespace corvane::keyring
