// The envelope fuzzing entry over its seed corpus and mutations of it, under the sanitizers.
#include "message/envelope_fuzz.h"

#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

namespace corvane::message {
namespace {

TEST(EnvelopeFuzz, SeedsAndMutationsAreReadAndWrittenAgainWithoutLoss) {
  const auto seeds = testing::ReadSeedFolder(CORVANE_SOURCE_DIR "/sdk/message/fuzz_corpus/envelope");
  ASSERT_GE(seeds.size(), 5u);
  testing::RunSeedsAndMutations(seeds, 2000, FuzzEnvelope);
}

}  // namespace
}  // namespace corvane::message
