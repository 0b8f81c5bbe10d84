#include "application/providers/auth_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "application/providers/auth_test_support.h"
#include "application/providers/keyring_provider.h"
#include "domain/auth/test_util.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Granted;
using testing::json;
using testing::Reply;

const char* kRefresh = "POST /v1/oauth2/device/refresh";

class AuthProviderTest : public testing::AuthFixture {
 protected:
  // Registers, boots and readies the two providers as the application does, with hooks that
  // count the events.
  base::Status Start(bool failing_complete_hook = false) {
    logger_ = auth::testing::CaptureLogger(log_);
    container_ = di::NewContainer(logger_);
    keyring_provider_ =
        std::make_shared<KeyringProvider>(logger_.WithField("provider", "KeyringProvider"), config_);
    auth::AuthServiceOptions options;
    options.clock = clock_;
    auth_provider_ =
        std::make_shared<AuthProvider>(logger_.WithField("provider", "AuthProvider"), config_, options);
    keyring_provider_->Register(*container_);
    auth_provider_->Register(*container_);
    EXPECT_TRUE(container_->RegisterHook("auth.complete",
                                         [this, failing_complete_hook](di::Container&) -> base::Status {
                                           ++completes_;
                                           if (failing_complete_hook)
                                             return base::Fail("link refused to start");
                                           return base::Ok();
                                         }));
    EXPECT_TRUE(container_->RegisterHook("auth.logout", [this](di::Container&) -> base::Status {
      ++logouts_;
      return base::Ok();
    }));
    EXPECT_TRUE(container_->Boot());
    keyring_provider_->Boot(base::Context::Background(), *container_);
    auth_provider_->Boot(base::Context::Background(), *container_);
    return container_->Ready();
  }
  std::shared_ptr<auth::AuthService> Service() { return *container_->Get(di::kAuth); }
  std::size_t Refreshes() const { return server_.RequestsTo("POST", "/v1/oauth2/device/refresh").size(); }

  std::shared_ptr<auth::ManualClock> clock_ = std::make_shared<auth::ManualClock>();
  std::shared_ptr<auth::testing::CapturedOutput> log_;
  logging::Logger logger_;
  std::shared_ptr<di::Container> container_;
  std::shared_ptr<KeyringProvider> keyring_provider_;
  std::shared_ptr<AuthProvider> auth_provider_;
  std::atomic<int> completes_{0};
  std::atomic<int> logouts_{0};
};

TEST_F(AuthProviderTest, KeyringFilesExistFromBoot) {
  ASSERT_TRUE(Start());
  EXPECT_TRUE(std::filesystem::exists(config_->SecretsDir + "/keyring.key"));
  EXPECT_TRUE(std::filesystem::exists(config_->SecretsDir + "/keyring.db"));
  EXPECT_TRUE(container_->Get(di::kKeyring));
  EXPECT_EQ(log_->Count({"Keyring service initialized successfully"}), 1u);
}

TEST_F(AuthProviderTest, ReadyCheckTable) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> stored;  // lifetime of a stored login
    json refresh_reply;
    int completes;
    std::size_t refreshes;
    std::vector<std::chrono::nanoseconds> timer;
  } cases[] = {
      {"valid login", 3600s, json(), 1, 0, {auth::kAutoRefreshInterval}},
      {"expired, refresh accepted", 60s, Granted("acc.ess.two"), 1, 1, {auth::kAutoRefreshInterval}},
      {"expired, refresh refused", 60s, Reply(401, json::object()), 0, 1, {}},
      {"never bound", std::nullopt, json(), 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    std::filesystem::remove_all(config_->SecretsDir);
    std::filesystem::create_directories(config_->SecretsDir);
    completes_ = 0;
    if (c.stored) StoreLogin(*c.stored, clock_);
    if (!c.refresh_reply.is_null()) server_.Script({{kRefresh, {c.refresh_reply}}});
    ASSERT_TRUE(Start());
    EXPECT_EQ(completes_.load(), c.completes);
    EXPECT_EQ(Refreshes(), c.refreshes);
    if (!c.timer.empty()) {
      ASSERT_TRUE(clock_->AwaitWaiters(1, 5s));
    }
    EXPECT_EQ(clock_->PendingWaits(), c.timer);
    ASSERT_TRUE(container_->Shutdown());
    EXPECT_TRUE(Eventually([&] { return clock_->PendingWaits().empty(); }));
  }
}

TEST_F(AuthProviderTest, FailingCompleteHookFailsTheReadyPhase) {
  StoreLogin(3600s, clock_);
  auto st = Start(true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("link refused to start"), std::string::npos) << st.error().Message();
  EXPECT_EQ(log_->Count({"Failed to execute auth.complete hook"}), 1u);
}

TEST_F(AuthProviderTest, LoginAndLogoutRaiseTheirEvents) {
  ASSERT_TRUE(Start());
  auto service = Service();
  server_.Script({{"POST /v1/oauth2/device/token", {Granted("acc.ess.one")}}});
  auth::DeviceCodeResponse code{"dc", "uc", "v", "", 900, 5};
  auto run = std::async(std::launch::async,
                        [&] { return service->CompleteAuthentication(base::Context::Background(), &code); });
  auth::testing::Step(*clock_, [&] { return run.wait_for(0s) == std::future_status::ready; });
  ASSERT_TRUE(run.get());
  EXPECT_TRUE(Eventually([&] { return completes_ == 1; }));
  ASSERT_TRUE(service->Logout());
  EXPECT_TRUE(Eventually([&] { return logouts_ == 1; }));

  // After shutdown the listeners are gone.
  ASSERT_TRUE(container_->Shutdown());
  ASSERT_TRUE(service->Logout());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logouts_.load(), 1);
}

// Booting before the network is up keeps retrying and comes online later.
TEST_F(AuthProviderTest, StartWithoutNetworkRaisesCompleteOnceACloudRefreshWorks) {
  StoreLogin(60s, clock_);
  server_.Script({{kRefresh, {{{"drop", true}}, Granted("acc.ess.two")}}});
  ASSERT_TRUE(Start());
  EXPECT_EQ(completes_.load(), 0);
  ASSERT_TRUE(clock_->AwaitWaiters(1, 5s));
  EXPECT_EQ(clock_->PendingWaits(), std::vector<std::chrono::nanoseconds>{auth::kRetryDelay});
  auth::testing::Step(*clock_);
  EXPECT_TRUE(Eventually([&] { return completes_ == 1; }));
  EXPECT_TRUE(Service()->IsAuthenticated());

  // A refused refresh (not a network failure) leaves the device unbound with no retry.
  ASSERT_TRUE(container_->Shutdown());
  std::filesystem::remove_all(config_->SecretsDir);
  std::filesystem::create_directories(config_->SecretsDir);
  StoreLogin(60s, clock_);
  server_.Script({{kRefresh, {Reply(401, json::object())}}});
  completes_ = 0;
  ASSERT_TRUE(Start());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(clock_->PendingWaits().empty());
  EXPECT_EQ(completes_.load(), 0);
}

TEST_F(AuthProviderTest, AuthFailureHookLogsOutOnARefusedRefresh) {
  StoreLogin(3600s, clock_);
  server_.Script({{kRefresh, {Reply(403, json::object())}}});
  ASSERT_TRUE(Start());
  ASSERT_TRUE(container_->ExecuteHooks("websocket.auth_failure"));  // returns at once
  EXPECT_TRUE(Eventually([&] { return logouts_ >= 2; }));           // the listener and the handler
  EXPECT_TRUE(Ring()->List()->empty());
  EXPECT_EQ(log_->Count({"Authentication error requires logout"}), 1u);
}

TEST_F(AuthProviderTest, UnusableSecretsDirectoryLeavesTheDeviceUnbound) {
  std::filesystem::remove_all(config_->SecretsDir);  // and nothing creates it again
  ASSERT_TRUE(Start());
  auto ring = container_->Get(di::kKeyring);
  ASSERT_FALSE(ring);
  EXPECT_NE(ring.error().Message().find("failed to initialize keyring: failed to write key file: "),
            std::string::npos)
      << ring.error().Message();
  EXPECT_EQ(log_->Count({"Keyring service not found during boot"}), 1u);
  EXPECT_EQ(completes_.load(), 0);
}

}  // namespace
}  // namespace corvane::providers
