// The keyring store fuzzing entry over its seed corpus and mutations of it, under the sanitizers.
#include "infrastructure/keyring/keyring_fuzz.h"

#include <gtest/gtest.h>

#include <map>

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

// The seeds as the files of a real keyring: a Set through it keeps every stored item as it read.
TEST(KeyringStoreFuzz, SeedStoresKeepTheirItemsThroughASet) {
  for (const auto& seed : testing::ReadSeedFolder(kSeeds)) {
    SCOPED_TRACE(seed);
    auto decoded = DecodeStore(seed);
    if (!decoded) continue;
    testing::TempDir dir;
    testing::WriteFile(dir.File(kKeyFileName), std::string(FuzzKeyMaterial()));
    testing::WriteFile(dir.File(kStoreFileName), seed);
    auto ring = Keyring::Load(dir.Path());
    ASSERT_TRUE(ring) << ring.error().Message();
    auto read = [&](const std::string& key) {
      auto v = (*ring)->Get(key);
      return v ? "value " + *v : "error " + v.error().Message();
    };
    std::map<std::string, std::string> before;
    for (const auto& [key, item] : decoded->Items) before[key] = read(key);
    ASSERT_TRUE((*ring)->Set("fuzz.added", "new value"));
    for (const auto& [key, seen] : before) EXPECT_EQ(read(key), seen) << key;
    EXPECT_EQ(read("fuzz.added"), "value new value");
    auto keys = (*ring)->List();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), before.size() + (before.count("fuzz.added") ? 0 : 1));
  }
}

TEST(KeyringStoreFuzz, SeedsAndMutationsSurviveAWriteBack) {
  const auto seeds = testing::ReadSeedFolder(kSeeds);
  ASSERT_GE(seeds.size(), 5u);
  testing::RunSeedsAndMutations(seeds, 2000, FuzzKeyringStore);
}

}  // namespace
}  // namespace corvane::keyring
