// The format processor fuzzing entry over its seed corpus and mutations of it, under the
// sanitizers. The seeds are the start of the committed captures, behind a format and settings byte.
#include "domain/media/stream/formatprocessor/processor_fuzz.h"

#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

namespace corvane::media::formatprocessor {
namespace {

TEST(FormatProcessorFuzz, SeedsAndMutationsKeepEveryPacketWithinTheLimit) {
  auto seeds = testing::ReadSeedFolder(CORVANE_SOURCE_DIR
                                       "/src/domain/media/stream/formatprocessor/fuzz_corpus/packets");
  ASSERT_GE(seeds.size(), 15u);
  // Every seed under every format and settings too.
  const std::size_t captures = seeds.size();
  for (std::size_t i = 0; i < captures; ++i) {
    for (int kind = 0; kind < kFuzzFormatCount; ++kind) {
      std::string s = seeds[i];
      s[0] = static_cast<char>(kind);
      s[1] = static_cast<char>(kind * 7 + static_cast<int>(i));
      seeds.push_back(std::move(s));
    }
  }
  testing::RunSeedsAndMutations(seeds, 1500, FuzzFormatProcessor);
}

}  // namespace
}  // namespace corvane::media::formatprocessor
