// The listing parsers' fuzzing entry over its seed corpus and mutations of it, under the sanitizers.
#include "domain/media/camera/listing_fuzz.h"

#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

namespace corvane::media {
namespace {

TEST(CameraListingFuzz, SeedsAndMutationsKeepTheParsersRules) {
  const auto seeds =
      testing::ReadSeedFolder(CORVANE_SOURCE_DIR "/src/domain/media/camera/fuzz_corpus/listings");
  ASSERT_GE(seeds.size(), 4u);
  testing::RunSeedsAndMutations(seeds, 5000, FuzzCameraListings);
}

}  // namespace
}  // namespace corvane::media
