// The keyring store fuzzing entry over its seed corpus and mutations of it, under the sanitizers.
#include "infrastructure/keyring/keyring_fuzz.h"

#include <gtest/gtest.h>

#include "infrastructure/keyring/keyring.h"
#include "support/fuzz_seeds.h"
#include "support/temp_dir.h"

namespace corvane::keyring {
namespace {

const std::string kSeeds = CORVANE_SOURCE_DIR "/src/infrastructure/keyring/fuzz_corpus/store";

TEST(KeyringStoreFuzz, SeedValuesOpenWithTheFuzzingKey) {
  auto store = DecodeStore(testing::ReadFile(kSeeds + "/two_items"));
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_EQ(store->Items.size(), 2u);
  EXPECT_EQ(Decrypt(store->Items.at("cloud.token").Value, FuzzKeyMaterial()), "eyJhbGciOi.tok");
  EXPECT_EQ(Decrypt(store->Items.at("camera/1").Value, FuzzKeyMaterial()), "");
}

TEST(KeyringStoreFuzz, SeedsAndMutationsSurviveAWriteBack) {
  const auto seeds = testing::ReadSeedFolder(kSeeds);
  ASSERT_GE(seeds.size(), 5u);
  testing::RunSeedsAndMutations(seeds, 4000, [](std::span<const std::uint8_t> input) {
    auto s = FuzzKeyringStore(input);
    EXPECT_TRUE(s) << s.error().Message() << " for "
                   << ::testing::PrintToString(std::string(input.begin(), input.end()));
  });
}

}  // namespace
}  // namespace corvane::keyring
