#include "domain/auth/token_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "domain/auth/test_util.h"
#include "infrastructure/keyring/file_fault.h"
#include "peers/fake_device_auth.h"

namespace corvane::auth {
namespace {

using corvane::testing::MakeJwt;
using namespace std::chrono_literals;

class TokenManagerTest : public ::testing::Test {
 protected:
  TokenManagerTest()
      : clock_(std::make_shared<ManualClock>()),
        tokens_(testing::CaptureLogger(log_).WithField("component", "token_manager"), ring_.Ring(), clock_) {}

  std::int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  }
  std::string Stored(const char* key) const {
    auto v = ring_.Ring()->Get(key);
    return v ? *v : "<missing>";
  }

  testing::TempKeyring ring_;
  std::shared_ptr<testing::CapturedOutput> log_;
  std::shared_ptr<ManualClock> clock_;
  TokenManager tokens_;
};

TEST_F(TokenManagerTest, BoundUntilFiveMinutesBeforeTheStoredExpiry) {
  std::int64_t t = NowUnix();
  ASSERT_TRUE(tokens_.SaveTokens({MakeJwt({{"iat", t}}), "rt", "Bearer", 3600, "device", "", ""}));
  EXPECT_EQ(Stored(kTokenExpirationKey), std::to_string(t + 3600));
  struct Step {
    std::chrono::seconds to;  // since the save
    bool bound;
  } steps[] = {{3299s, true}, {3300s, true}, {3301s, false}, {4000s, false}};
  std::chrono::seconds at{0};
  for (const auto& s : steps) {
    clock_->Advance(s.to - at);
    at = s.to;
    EXPECT_EQ(tokens_.IsAuthenticated(), s.bound) << s.to.count();
    EXPECT_EQ(tokens_.IsTokenExpired(), !s.bound) << s.to.count();
  }
}

TEST_F(TokenManagerTest, MissingOrUnreadableExpiryMeansNotBoundWhileTokensStay) {
  ASSERT_TRUE(tokens_.SaveTokens({MakeJwt({}), "rt", "", 3600, "", "", ""}));
  ASSERT_TRUE(tokens_.IsAuthenticated());
  std::string far = std::to_string(NowUnix() + 100000);
  for (std::string bad : {std::string("abc"), std::string(""), " " + far, far + " ", std::string("1e10"),
                          std::string("99999999999999999999"), std::string("+"), std::string("-")}) {
    ASSERT_TRUE(ring_.Ring()->Set(kTokenExpirationKey, bad));
    EXPECT_FALSE(tokens_.IsAuthenticated()) << '"' << bad << '"';
  }
  ASSERT_TRUE(ring_.Ring()->Set(kTokenExpirationKey, "+" + far));
  EXPECT_TRUE(tokens_.IsAuthenticated());
  ASSERT_TRUE(ring_.Ring()->Delete(kTokenExpirationKey));
  EXPECT_FALSE(tokens_.IsAuthenticated());
  EXPECT_TRUE(tokens_.GetAccessToken());  // nothing was removed
  ASSERT_TRUE(ring_.Ring()->Set(kTokenExpirationKey, far));
  ASSERT_TRUE(ring_.Ring()->Set(kAccessTokenKey, ""));
  EXPECT_FALSE(tokens_.IsAuthenticated());  // an empty token is no login
}

TEST_F(TokenManagerTest, SaveDefaultsTheLifetimeAndKeepsAnUnsentRefreshToken) {
  ASSERT_TRUE(tokens_.SaveTokens({MakeJwt({}), "rt-1", "Bearer", 0, "", "", ""}));
  EXPECT_EQ(Stored(kTokenExpirationKey), std::to_string(NowUnix() + 86400));
  EXPECT_EQ(log_->Count({"No expires_in provided, using 24 hour default"}), 1u);
  ASSERT_TRUE(tokens_.SaveTokens({MakeJwt({{"n", 2}}), "", "Bearer", -5, "", "", ""}));
  EXPECT_EQ(Stored(kRefreshTokenKey), "rt-1");
  EXPECT_EQ(Stored(kAccessTokenKey), MakeJwt({{"n", 2}}));
}

TEST_F(TokenManagerTest, DeviceIdComesFromANonEmptyStringClaimOnly) {
  struct Case {
    nlohmann::json claims;
    std::string stored_after;
  } cases[] = {
      {{{"device_id", "dev-1"}}, "dev-1"}, {{{"sub", "x"}}, "dev-1"},  // missing claim: kept
      {{{"device_id", 42}}, "dev-1"},                                  // not a string: kept
      {{{"device_id", ""}}, "dev-1"},                                  // empty: kept
      {{{"device_id", "dev-2"}}, "dev-2"},                             // replaced
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tokens_.SaveTokens({MakeJwt(c.claims), "rt", "", 60, "", "", ""}));
    EXPECT_EQ(Stored(kDeviceIDKey), c.stored_after) << c.claims.dump();
  }
  ASSERT_TRUE(tokens_.SaveTokens({"not-a-jwt", "rt", "", 60, "", "", ""}));
  EXPECT_EQ(Stored(kDeviceIDKey), "dev-2");
  EXPECT_EQ(log_->Count({"Invalid JWT structure - expected 3 parts", "level=error"}), 1u);
}

TEST_F(TokenManagerTest, DeviceIdExtractionErrors) {
  struct Case {
    std::string token;
    std::string error_prefix;
  } cases[] = {
      {"a.b", "invalid JWT structure"},
      {"a.b.c.d", "invalid JWT structure"},
      {"e30.eyJkZXZpY2VfaWQiOiJ4In0=.s", "failed to decode JWT payload: "},  // padded
      {"e30.bm90IGpzb24.s", "failed to unmarshal JWT payload: "},
      {"e30.e30.s", "device_id not found in JWT payload"},
  };
  for (const auto& c : cases) {
    auto r = TokenManager::ExtractDeviceIDFromToken(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().Message().rfind(c.error_prefix, 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(*TokenManager::ExtractDeviceIDFromToken("e30.eyJkZXZpY2VfaWQiOiJ4In0.s"), "x");
}

TEST_F(TokenManagerTest, ClearReportsEachKeyInOrder) {
  ASSERT_TRUE(tokens_.SaveTokens({MakeJwt({}), "rt", "", 60, "", "", ""}));  // no device id claim
  auto [deleted, failed] = tokens_.ClearTokens();
  EXPECT_EQ(deleted, (std::vector<std::string>{kAccessTokenKey, kRefreshTokenKey, kTokenExpirationKey}));
  EXPECT_EQ(failed, std::vector<std::string>{kDeviceIDKey});
  EXPECT_EQ(log_->Count({"Failed to delete authentication key from keyring", "key not found: device_id"}),
            1u);
  auto [deleted2, failed2] = tokens_.ClearTokens();
  EXPECT_TRUE(deleted2.empty());
  EXPECT_EQ(failed2.size(), 4u);
}

TEST_F(TokenManagerTest, TokensAreNeverLoggedEvenAtTrace) {
  std::string access = MakeJwt({{"iat", NowUnix()}, {"exp", NowUnix() + 3600}, {"device_id", "dev-9"}});
  ASSERT_TRUE(tokens_.SaveTokens({access, "refresh-secret-value", "Bearer", 3600, "device", "", ""}));
  tokens_.DebugTokenPayload();
  (void)tokens_.IsAuthenticated();
  std::string all = log_->All();
  EXPECT_NE(all.find("JWT Payload Contents"), std::string::npos);  // trace diagnostics ran
  EXPECT_NE(all.find("dev-9"), std::string::npos);
  EXPECT_EQ(all.find(access), std::string::npos);
  EXPECT_EQ(all.find(access.substr(access.find('.') + 1, 20)), std::string::npos);
  EXPECT_EQ(all.find("refresh-secret-value"), std::string::npos);
}

// The four token items as a fresh keyring over the same files reads them.
std::map<std::string, std::string> StoredLogin(const std::string& dir) {
  std::map<std::string, std::string> out;
  auto ring = keyring::Keyring::Load(dir);
  if (!ring) return {{"error", ring.error().Message()}};
  for (const char* key : {kAccessTokenKey, kRefreshTokenKey, kTokenExpirationKey, kDeviceIDKey}) {
    auto v = (*ring)->Get(key);
    out[key] = v ? *v : v.error().Message();
  }
  return out;
}

// A child process saves a refresh reply and is killed at the n-th rename onto the store, before or
// after it, for every n until it finishes unharmed; each time the store holds one login whole.
TEST(TokenSaveKillTest, AKillDuringASaveLeavesTheOldOrTheNewLoginWhole) {
  const auto start = base::SystemTime(std::chrono::seconds(1750000000));  // the manual clock's start
  const std::string old_access = MakeJwt({{"device_id", "dev-old"}});
  const std::string new_access = MakeJwt({{"device_id", "dev-new"}});
  const std::map<std::string, std::string> old_login{{kAccessTokenKey, old_access},
                                                     {kRefreshTokenKey, "rt-old"},
                                                     {kTokenExpirationKey, "1750003600"},
                                                     {kDeviceIDKey, "dev-old"}};
  const std::map<std::string, std::string> new_login{{kAccessTokenKey, new_access},
                                                     {kRefreshTokenKey, "rt-new"},
                                                     {kTokenExpirationKey, "1750007200"},
                                                     {kDeviceIDKey, "dev-new"}};
  int kills = 0;
  for (int n = 1; n <= 20; ++n) {
    for (auto at : {keyring::FileStep::kBeforeRename, keyring::FileStep::kAfterRename}) {
      testing::TempKeyring ring;
      TokenManager before(logging::Logger(), ring.Ring(), std::make_shared<ManualClock>(start));
      ASSERT_TRUE(before.SaveTokens({old_access, "rt-old", "Bearer", 3600, "", "", ""}));
      ASSERT_EQ(StoredLogin(ring.Dir()), old_login);

      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Only keyring and token code runs here, and the child leaves with _exit.
        int renames = 0;
        keyring::SetFileFaultHook([&](keyring::FileStep step, const std::string& path) {
          if (path.ends_with("/keyring.db") &&
              (step == keyring::FileStep::kAfterRename || step == keyring::FileStep::kBeforeRename)) {
            if (step == keyring::FileStep::kBeforeRename) ++renames;
            if (renames == n && step == at) ::kill(::getpid(), SIGKILL);
          }
          return 0;
        });
        auto ring_in_child = keyring::Keyring::Load(ring.Dir());
        if (!ring_in_child) ::_exit(2);
        TokenManager tokens(logging::Logger(), *ring_in_child, std::make_shared<ManualClock>(start));
        ::_exit(tokens.SaveRefreshedTokens({new_access, "rt-new", "Bearer", 7200, "", "", ""}) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      auto stored = StoredLogin(ring.Dir());
      if (WIFSIGNALED(status)) {
        ASSERT_EQ(WTERMSIG(status), SIGKILL);
        ++kills;
        EXPECT_TRUE(stored == old_login || stored == new_login)
            << "killed at rename " << n << (at == keyring::FileStep::kBeforeRename ? " (before)" : " (after)")
            << ": " << ::testing::PrintToString(stored);
        continue;
      }
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(stored, new_login);
      EXPECT_GE(kills, 2);
      return;  // the save finished before the n-th rename: every kill point was tried
    }
  }
  FAIL() << "the save never finished";
}

}  // namespace
}  // namespace corvane::auth
