// The stream parser's fuzzing entry over its seed corpus and mutations of it, under the sanitizers.
#include "domain/mavlink/frame_fuzz.h"

#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

namespace corvane::mavlink {
namespace {

TEST(FrameFuzz, SeedsAndMutationsParseTheSameInAnyPushSize) {
  const auto seeds = testing::ReadSeedFolder(CORVANE_SOURCE_DIR "/src/domain/mavlink/fuzz_corpus/frames");
  ASSERT_GE(seeds.size(), 4u);
  testing::RunSeedsAndMutations(seeds, 5000, FuzzFrameParser);
}

}  // namespace
}  // namespace corvane::mavlink
