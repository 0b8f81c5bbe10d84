// The RTSP fuzzing entry over its seed corpus and mutations of it, under the sanitizers.
#include "domain/media/rtsp/rtsp_fuzz.h"

#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

namespace corvane::media::rtsp {
namespace {

TEST(RTSPFuzz, SeedsAndMutationsReadTheSameInAnyReadSize) {
  const auto seeds = testing::ReadSeedFolder(CORVANE_SOURCE_DIR "/src/domain/media/rtsp/fuzz_corpus/replies");
  ASSERT_GE(seeds.size(), 5u);
  testing::RunSeedsAndMutations(seeds, 2000, FuzzRTSP);
}

}  // namespace
}  // namespace corvane::media::rtsp
