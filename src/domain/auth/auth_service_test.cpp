#include "domain/auth/auth_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

#include "domain/auth/jwt.h"
#include "domain/auth/test_util.h"
#include "infrastructure/keyring/file_fault.h"
#include "peers/fake_device_auth.h"

namespace corvane::auth {
namespace {

using corvane::testing::FakeDeviceAuth;
using corvane::testing::MakeJwt;
using json = nlohmann::json;
using namespace std::chrono_literals;

const char* kRefresh = "POST /v1/oauth2/device/refresh";
const char* kToken = "POST /v1/oauth2/device/token";
const char* kCode = "POST /v1/oauth2/device/code";

json Reply(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }
json Granted(const std::string& access, const std::string& refresh = "") {
  json body = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  if (!refresh.empty()) body["refresh_token"] = refresh;
  return Reply(200, body);
}

// Polls `pred` for up to 10 s.
bool Eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class AuthServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<AuthService> Make() {
    logger_ = testing::CaptureLogger(log_);
    AuthServiceOptions options;
    options.clock = clock_;
    return AuthService::NewAuthService(logger_, ring_.Ring(), "127.0.0.1", server_.PortText(), options);
  }
  // A login that expires `lifetime` from now on the test clock.
  void StoreLogin(std::chrono::seconds lifetime, const std::string& access = "acc.ess.one",
                  const std::string& refresh = "rt-1") {
    TokenManager tokens(logging::Logger(), ring_.Ring(), clock_);
    ASSERT_TRUE(tokens.SaveTokens({access, refresh, "Bearer", lifetime.count(), "", "", ""}));
  }
  std::size_t Refreshes() const { return server_.RequestsTo("POST", "/v1/oauth2/device/refresh").size(); }
  std::vector<std::chrono::nanoseconds> Pending() const { return clock_->PendingWaits(); }
  // The timer's pending wait once the scheduler has reached it.
  std::vector<std::chrono::nanoseconds> AwaitPending(std::size_t n = 1) const {
    EXPECT_TRUE(clock_->AwaitWaiters(n, 5s));
    return Pending();
  }
  std::string Stored(const char* key) const {
    auto v = ring_.Ring()->Get(key);
    return v ? *v : "<missing>";
  }

  FakeDeviceAuth server_;
  testing::TempKeyring ring_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<testing::CapturedOutput> log_;
  logging::Logger logger_;
};

TEST_F(AuthServiceTest, ConstructionArmsTheTimerOnlyForABoundDevice) {
  {
    auto unbound = Make();
    EXPECT_FALSE(unbound->IsAuthenticated());
    EXPECT_TRUE(Pending().empty());
  }
  StoreLogin(3600s);
  auto bound = Make();
  EXPECT_EQ(AwaitPending(), std::vector<std::chrono::nanoseconds>{kAutoRefreshInterval});
  EXPECT_EQ(log_->Count({"Auth service initialized", "is_authenticated=true", "component=auth"}), 1u);
}

TEST_F(AuthServiceTest, RefreshScheduleBacksOffAfterFailuresAndReturnsToSixHours) {
  StoreLogin(8h);  // outlives the first period, so the device stays bound throughout
  server_.Script({{kRefresh,
                   {Reply(500, json::object()), Reply(503, json::object()), Reply(500, json::object()),
                    Granted("acc.ess.two")}}});
  auto service = Make();
  struct Expect {
    std::chrono::nanoseconds wait;
    std::chrono::nanoseconds next;
    std::size_t refreshes;
  } steps[] = {
      {6h, 1h, 1},                     // periodic refresh fails: first retry an hour later
      {1h, 1min, 2},                   // the retry fails: every minute from now on
      {1min, 1min, 3}, {1min, 6h, 4},  // success: back to the 6-hour period
      {6h, 6h, 5},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(AwaitPending(), std::vector<std::chrono::nanoseconds>{s.wait});
    testing::Step(*clock_);
    ASSERT_TRUE(Eventually([&] { return Refreshes() == s.refreshes && Pending().size() == 1; }));
    EXPECT_EQ(Pending(), std::vector<std::chrono::nanoseconds>{s.next}) << s.refreshes;
  }
  EXPECT_EQ(log_->Count({"Automatic token refresh failed"}), 1u);
  EXPECT_EQ(log_->Count({"Token refresh retry failed, will try again in 1 minute"}), 2u);
  EXPECT_EQ(log_->Count({"Token refresh retry successful"}), 1u);
  EXPECT_EQ(log_->Count({"Automatic token refresh successful"}), 1u);
  EXPECT_EQ(Stored(kAccessTokenKey), "acc.ess.two");
}

TEST_F(AuthServiceTest, AccessTokenIsRefreshedFirstWithinFiveMinutesOfExpiry) {
  StoreLogin(6min);
  auto service = Make();
  auto fresh = service->GetAccessToken();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "acc.ess.one");
  EXPECT_EQ(Refreshes(), 0u);

  clock_->Advance(2min);  // 4 minutes left
  server_.Script({{kRefresh, {Granted("acc.ess.two"), Reply(401, json::object())}}});
  auto renewed = service->GetAccessToken();
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_EQ(*renewed, "acc.ess.two");
  EXPECT_EQ(Refreshes(), 1u);

  clock_->Advance(3600s);
  auto failed = service->GetAccessToken();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to refresh expired token: auth error [unauthorized]: token refresh failed");
  EXPECT_TRUE(base::Is(failed.error(), ErrUnauthorized()));
  EXPECT_EQ(log_->Count({"Returning access token", "token_length=11"}), 2u);
  EXPECT_EQ(log_->All().find("acc.ess.two"), std::string::npos);
}

TEST_F(AuthServiceTest, RefusalsWithoutAnyRequest) {
  auto service = Make();
  auto no_token = service->RefreshTokens();
  ASSERT_FALSE(no_token);
  const AuthError* a = AsAuthError(no_token.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Type, "unauthorized");
  EXPECT_EQ(a->StatusCode, 401);
  EXPECT_EQ(a->Message, "no refresh token available");
  EXPECT_TRUE(a->IsRecoverable());
  EXPECT_TRUE(a->IsAuthenticationError());

  EXPECT_EQ(service->CompleteAuthentication(base::Context::Background(), nullptr).error().Message(),
            "device authorization response is required");
  EXPECT_EQ(service->ValidateAuthentication().error().Message(), "device is not authenticated");

  StoreLogin(1h);
  EXPECT_EQ(service->StartDeviceAuthorization().error().Message(), "device is already authenticated");
  EXPECT_TRUE(service->ValidateAuthentication());
  EXPECT_TRUE(server_.Requests().empty());
  auto status = service->GetAuthenticationStatus();
  EXPECT_EQ(status.at("api_port").Text(), server_.PortText());
  EXPECT_EQ(status.at("has_refresh_token").Text(), "true");
}

TEST_F(AuthServiceTest, LogoutOfAnUnboundDeviceStillCleansAndNotifies) {
  auto service = Make();
  std::promise<std::string> got;
  service->AddLogoutListener([&](const AuthEvent& e) { got.set_value(e); });
  ASSERT_TRUE(service->Logout());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "logout");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(
      log_->Count(
          {"Authentication cleanup completed with some failures",
           R"(failed_keys="[\"jwt_access_token\",\"jwt_refresh_token\",\"jwt_token_expiration\",\"device_id\"]")"}),
      1u)
      << log_->All();
}

TEST_F(AuthServiceTest, LogoutRevokesClearsAndStopsTheTimer) {
  StoreLogin(1h, MakeJwt({{"device_id", "dev-1"}}));
  auto service = Make();
  ASSERT_EQ(AwaitPending().size(), 1u);
  ASSERT_TRUE(service->Logout());
  EXPECT_TRUE(Eventually([&] { return Pending().empty(); }));
  EXPECT_EQ(server_.RequestsTo("POST", "/v1/oauth2/device/revoke").size(), 2u);
  EXPECT_TRUE(ring_.Ring()->List()->empty());
  EXPECT_FALSE(service->IsAuthenticated());
}

TEST_F(AuthServiceTest, ListenersRunOnTasksOfTheirOwnAndAFaultyOneIsContained) {
  auto service = Make();
  std::atomic<int> calls{0};
  std::promise<void> second_ran;
  service->AddLogoutListener([&](const AuthEvent&) {
    ++calls;
    throw std::runtime_error("listener fault");
  });
  service->AddLogoutListener([&](const AuthEvent&) {
    ++calls;
    second_ran.set_value();
  });
  // A listener that blocks does not hold up the logout.
  std::promise<void> release;
  auto released = release.get_future().share();
  service->AddLogoutListener([released](const AuthEvent&) { released.wait(); });
  ASSERT_TRUE(service->Logout());
  ASSERT_EQ(second_ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(Eventually([&] {
    return log_->Count({"Auth event listener panicked", "listener_index=0"}) == 1;
  }));
  EXPECT_EQ(log_->Count({"listener fault"}), 1u);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(Eventually([&] {
    return log_->Count({"Auth event listener completed", "event=logout"}) == 2;
  }));
}

// The notifications are the service's own tasks: Shutdown waits for them (within its bound), and a
// listener that drops the last owner destroys the service from inside one of them.
TEST_F(AuthServiceTest, ShutdownWaitsForRunningListenersAndAListenerMayEndTheService) {
  auto service = Make();
  std::promise<void> entered, release;
  std::atomic<bool> finished{false};
  service->AddLogoutListener([&, released = release.get_future().share()](const AuthEvent&) {
    entered.set_value();
    released.wait();
    finished = true;
  });
  ASSERT_TRUE(service->Logout());
  entered.get_future().wait();
  // Released only once Shutdown has begun.
  auto releaser = std::async(std::launch::async, [&] {
    EXPECT_TRUE(Eventually([&] { return log_->Count({"Shutting down auth service"}) == 1; }));
    release.set_value();
  });
  ASSERT_TRUE(service->Shutdown());
  EXPECT_TRUE(finished.load());
  releaser.get();

  auto owner = std::make_shared<std::shared_ptr<AuthService>>(Make());
  std::promise<void> ended;
  (*owner)->AddLogoutListener([owner, &ended](const AuthEvent&) {
    owner->reset();  // the last owner: ~AuthService runs on this listener's task
    ended.set_value();
  });
  ASSERT_TRUE((*owner)->Logout());
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(AuthServiceTest, LoginNotifiesArmsTheTimerAndNeverLogsSecrets) {
  std::string access = MakeJwt({{"device_id", "dev-42"}, {"iat", 1}});
  server_.Script(
      {{kCode,
        {Reply(200, {{"device_code", "DEVICE-CODE-SECRET"},
                     {"user_code", "WXYZ-1234"},
                     {"verification_uri", "https://example/device"},
                     {"expires_in", 900},
                     {"interval", 5}})}},
       {kToken, {Reply(400, {{"error", "authorization_pending"}}), Granted(access, "REFRESH-SECRET")}}});
  auto service = Make();
  std::promise<std::string> got;
  service->AddLoginListener([&](const AuthEvent& e) { got.set_value(e); });
  auto code = service->StartDeviceAuthorization();
  ASSERT_TRUE(code) << code.error().Message();
  auto run = std::async(std::launch::async,
                        [&] { return service->CompleteAuthentication(base::Context::Background(), &*code); });
  while (run.wait_for(0s) != std::future_status::ready) {
    // Once the tokens are in, the next wait is the refresh timer: stepping over it would expire them.
    if (auto waits = clock_->PendingWaits(); !waits.empty() && waits.front() >= kAutoRefreshInterval) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    testing::Step(*clock_, [&] { return run.wait_for(0s) == std::future_status::ready; });
  }
  ASSERT_TRUE(run.get());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "login");
  EXPECT_TRUE(service->IsAuthenticated());
  EXPECT_EQ(Stored(kDeviceIDKey), "dev-42");
  EXPECT_EQ(AwaitPending(), std::vector<std::chrono::nanoseconds>{kAutoRefreshInterval});

  ASSERT_TRUE(service->GetAccessToken());
  ASSERT_TRUE(service->Logout());
  std::string all = log_->All();
  EXPECT_NE(all.find("WXYZ-1234"), std::string::npos);  // the user code is shown to people anyway
  for (const std::string& secret :
       {std::string("DEVICE-CODE-SECRET"), std::string("REFRESH-SECRET"), access}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AuthServiceTest, AfterShutdownNothingIsNotifiedOrArmed) {
  server_.Script({{kToken, {Granted("acc.ess.one", "rt")}}});
  auto service = Make();
  std::atomic<int> notified{0};
  service->AddLoginListener([&](const AuthEvent&) { ++notified; });
  service->AddLogoutListener([&](const AuthEvent&) { ++notified; });
  ASSERT_TRUE(service->Shutdown());
  DeviceCodeResponse code{"dc", "uc", "v", "", 900, 5};
  auto run = std::async(std::launch::async,
                        [&] { return service->CompleteAuthentication(base::Context::Background(), &code); });
  testing::Step(*clock_, [&] { return run.wait_for(0s) == std::future_status::ready; });
  ASSERT_TRUE(run.get());
  ASSERT_TRUE(service->Logout());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notified.load(), 0);
  EXPECT_TRUE(Pending().empty());
}

// Refreshes never overlap, so a cloud that rotates refresh tokens never sees a spent one from
// a second refresh running at the same time: callers share the one in flight or send the token
// the last one saved.
TEST_F(AuthServiceTest, ConcurrentRefreshesUseEachRotatedTokenOnce) {
  StoreLogin(1h, "acc.ess.one", "rt-0");
  server_.Rotation({"rt-0"});
  auto service = Make();
  std::vector<std::future<base::Status>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return service->RefreshTokens(); }));
  for (auto& r : runs) {
    auto s = r.get();
    EXPECT_TRUE(s) << s.error().Message();
  }
  auto sent = server_.RequestsTo("POST", "/v1/oauth2/device/refresh");
  ASSERT_GE(sent.size(), 1u);
  ASSERT_LE(sent.size(), 4u);
  std::set<std::string> used;
  for (const auto& r : sent) used.insert(json::parse(r["body"].get<std::string>())["refresh_token"]);
  EXPECT_EQ(used.size(), sent.size());
  EXPECT_EQ(Stored(kRefreshTokenKey), "rt-rotated-" + std::to_string(sent.size()));
  // One after another, each refresh sends the token the one before it saved.
  ASSERT_TRUE(service->RefreshTokens());
  ASSERT_TRUE(service->RefreshTokens());
  EXPECT_EQ(Refreshes(), sent.size() + 2);
  EXPECT_EQ(Stored(kRefreshTokenKey), "rt-rotated-" + std::to_string(sent.size() + 2));
}

// Callers that arrive while a refresh is in flight (a refused link, an expired token, the timer)
// wait for it and share its result, success or failure: one request reaches the cloud.
TEST_F(AuthServiceTest, CallersDuringARefreshShareItsResult) {
  struct Case {
    const char* name;
    json reply;
    bool ok;
  } cases[] = {
      {"granted", Granted("acc.ess.two", "rt-2"), true},
      {"refused", Reply(401, {{"error", "invalid_grant"}}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    StoreLogin(1min);            // expired by the 5-minute rule
    c.reply["delay_ms"] = 2000;  // the later callers arrive inside it, also under load
    server_.Script({{kRefresh, {c.reply}}});
    auto service = Make();
    auto first = std::async(std::launch::async, [&] { return service->RefreshTokens(); });
    ASSERT_TRUE(server_.AwaitRequests(1));
    std::vector<std::future<base::Status>> joined;
    joined.push_back(std::async(std::launch::async, [&] { return service->RefreshTokens(); }));
    joined.push_back(std::async(std::launch::async, [&] { return service->RefreshTokens(); }));
    joined.push_back(std::async(std::launch::async, [&]() -> base::Status {
      auto token = service->GetAccessToken();  // expired: it asks for a refresh too
      if (!token) return base::Fail(token.error());
      return base::Ok();
    }));
    auto result = first.get();
    EXPECT_EQ(result.has_value(), c.ok);
    for (auto& j : joined) {
      auto r = j.get();
      EXPECT_EQ(r.has_value(), c.ok);
    }
    EXPECT_EQ(Refreshes(), 1u);
    EXPECT_EQ(log_->Count({"Token refresh already in flight - waiting for its result"}), 3u);
    if (c.ok) {
      EXPECT_EQ(Stored(kAccessTokenKey), "acc.ess.two");
      // Once it has ended, the next call sends a request of its own.
      server_.Script({{kRefresh, {Granted("acc.ess.three", "rt-3")}}});
      ASSERT_TRUE(service->RefreshTokens());
      EXPECT_EQ(Refreshes(), 2u);
    }
  }
}

// A refresh in flight when the logout starts can neither leave tokens behind nor
// re-arm the timer.
TEST_F(AuthServiceTest, RefreshInFlightDuringLogoutLeavesNothingBehind) {
  StoreLogin(2min);  // not bound: a successful refresh would arm the timer itself
  json slow = Granted("acc.ess.two", "rt-2");
  slow["delay_ms"] = 300;
  server_.Script({{kRefresh, {slow}}});
  auto service = Make();
  auto refresh = std::async(std::launch::async, [&] { return service->RefreshTokens(); });
  ASSERT_TRUE(server_.AwaitRequests(1));
  ASSERT_TRUE(service->Logout());
  EXPECT_TRUE(refresh.get());
  EXPECT_TRUE(ring_.Ring()->List()->empty());
  EXPECT_TRUE(Pending().empty());
  // The revocation was of the tokens the refresh had just saved.
  auto revoked = server_.RequestsTo("POST", "/v1/oauth2/device/revoke");
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(FakeDeviceAuth::Header(revoked[0], "Authorization"), "Bearer acc.ess.two");
}

TEST_F(AuthServiceTest, TimerFiringDuringLogoutDoesNotComeBack) {
  StoreLogin(8h);
  json slow = Reply(500, json::object());
  slow["delay_ms"] = 300;
  server_.Script({{kRefresh, {slow}}});
  auto service = Make();
  ASSERT_EQ(AwaitPending().size(), 1u);
  clock_->Advance(kAutoRefreshInterval);
  ASSERT_TRUE(server_.AwaitRequests(1));
  ASSERT_TRUE(service->Logout());
  // The failed timed refresh would arm a retry in an hour; after the logout it must not.
  EXPECT_TRUE(Eventually([&] { return log_->Count({"Automatic token refresh failed"}) == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(ring_.Ring()->List()->empty());
}

// A device that boots before its network is up retries every minute and reports
// when it becomes bound.
TEST_F(AuthServiceTest, RetryUntilBoundAfterAStartWithoutNetwork) {
  StoreLogin(1min);  // expired by the 5-minute rule
  server_.Script({{kRefresh, {{{"drop", true}}, {{"drop", true}}, Granted("acc.ess.two")}}});
  auto service = Make();
  auto first = service->RefreshTokens();
  ASSERT_FALSE(first);
  ASSERT_TRUE(base::Is(first.error(), ErrNetworkFailure()));
  std::atomic<int> bound{0};
  service->RetryUntilBound([&] { ++bound; });
  ASSERT_EQ(AwaitPending(), std::vector<std::chrono::nanoseconds>{kRetryDelay});
  testing::Step(*clock_);  // still no network
  ASSERT_TRUE(Eventually([&] { return Refreshes() == 2 && Pending().size() == 1; }));
  EXPECT_EQ(Pending(), std::vector<std::chrono::nanoseconds>{kRetryDelay});
  EXPECT_EQ(bound.load(), 0);
  testing::Step(*clock_);  // the network is back
  ASSERT_TRUE(Eventually([&] { return bound.load() == 1; }));
  EXPECT_TRUE(service->IsAuthenticated());
  EXPECT_EQ(AwaitPending(), std::vector<std::chrono::nanoseconds>{kAutoRefreshInterval});
  // Once only.
  server_.Script({{kRefresh, {Granted("acc.ess.three")}}});
  ASSERT_TRUE(service->RefreshTokens());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bound.load(), 1);
}

enum class FullDiskKind { kTmpfs, kFaultPoint };
void PrintTo(FullDiskKind kind, std::ostream* os) {
  *os << (kind == FullDiskKind::kTmpfs ? "tmpfs" : "fault point");
}

// A secrets directory whose file system can be filled: a small tmpfs filled to its last page, or
// an ordinary directory whose secret-file writes fail with ENOSPC through the file fault seam.
class FullDisk {
 public:
  explicit FullDisk(FullDiskKind kind) : kind_(kind), mount_("corvane-full-disk") {
    if (kind_ == FullDiskKind::kTmpfs) {
      if (::mount("tmpfs", mount_.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        reason_ = std::string("mounting a tmpfs is not permitted here: ") + std::strerror(errno);
        return;
      }
      mounted_ = true;
    }
    ready_ = true;
  }
  ~FullDisk() {
    Free();
    if (mounted_) ::umount2(mount_.path().c_str(), MNT_DETACH);
  }
  bool Ready() const { return ready_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Dir() const { return mount_.path(); }

  void Fill() {
    if (kind_ == FullDiskKind::kFaultPoint) {
      keyring::SetFileFaultHook([](keyring::FileStep step, const std::string&) {
        return step == keyring::FileStep::kWrite ? ENOSPC : 0;
      });
      return;
    }
    int fd = ::open(mount_.File("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
  }
  void Free() {
    if (kind_ == FullDiskKind::kFaultPoint) {
      keyring::SetFileFaultHook(nullptr);
    } else {
      ::unlink(mount_.File("filler").c_str());
    }
  }

 private:
  FullDiskKind kind_;
  corvane::testing::TempDir mount_;
  bool mounted_ = false;
  bool ready_ = false;
  std::string reason_;
};

class FullDiskRefreshTest : public AuthServiceTest, public ::testing::WithParamInterface<FullDiskKind> {
 protected:
  std::vector<std::string> SentRefreshTokens() const {
    std::vector<std::string> out;
    for (const auto& r : server_.RequestsTo("POST", "/v1/oauth2/device/refresh"))
      out.push_back(json::parse(r["body"].get<std::string>())["refresh_token"]);
    return out;
  }
  // What a fresh keyring over the same files reads: {access token's "n" claim, refresh token}.
  static std::pair<int, std::string> OnDisk(const std::string& dir) {
    auto ring = keyring::Keyring::Load(dir);
    if (!ring) return {-1, ring.error().Message()};
    auto access = (*ring)->Get(kAccessTokenKey);
    auto refresh = (*ring)->Get(kRefreshTokenKey);
    if (!access || !refresh) return {-1, "<missing>"};
    return {Generation(*access), *refresh};
  }
  // The fake cloud numbers the access tokens it mints; 0 for the first login's.
  static int Generation(const std::string& access) {
    auto claims = DecodeJWTClaims(access);
    return claims && claims->contains("n") ? claims->at("n").get<int>() : 0;
  }
};

// The cloud spends a refresh token when it answers it: a refreshed pair that the full disk cannot
// take stays in use, the next refresh sends the new token, and the pair reaches the disk once there
// is room again, retried with back-off.
TEST_P(FullDiskRefreshTest, RefreshedPairThatCannotBeSavedStaysInUseAndIsSavedLater) {
  FullDisk disk(GetParam());
  if (!disk.Ready()) GTEST_SKIP() << disk.Reason();
  auto loaded = keyring::Keyring::Load(disk.Dir());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(TokenManager(logging::Logger(), *loaded, clock_)
                  .SaveTokens({MakeJwt({{"device_id", "dev-1"}}), "rt-0", "Bearer", 120, "", "", ""}));
  server_.Rotation({"rt-0"});
  logger_ = testing::CaptureLogger(log_);
  AuthServiceOptions options;
  options.clock = clock_;
  auto service = AuthService::NewAuthService(logger_, *loaded, "127.0.0.1", server_.PortText(), options);
  std::atomic<int> logouts{0};
  service->AddLogoutListener([&](const AuthEvent&) { ++logouts; });
  disk.Fill();

  auto first = service->GetAccessToken();  // expires within 5 minutes: refreshed first
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Generation(*first), 1);
  EXPECT_TRUE(service->IsAuthenticated());
  EXPECT_EQ(OnDisk(disk.Dir()), std::pair(0, std::string("rt-0")));
  EXPECT_EQ(log_->Count({"Failed to save refreshed tokens to keyring, keeping them in memory",
                         "no space left on device"}),
            1u);

  auto second = service->RefreshTokens();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(SentRefreshTokens(), (std::vector<std::string>{"rt-0", "rt-rotated-1"}));
  EXPECT_EQ(Generation(*service->GetAccessToken()), 2);

  // Reads retry the write only once each back-off has passed, and it doubles.
  const char* kRetryFailed = "Failed to save refreshed tokens to keyring, will retry";
  EXPECT_EQ(log_->Count(kRetryFailed), 0);
  clock_->Advance(kFirstSaveRetry);
  EXPECT_TRUE(service->IsAuthenticated());
  EXPECT_TRUE(service->IsAuthenticated());
  EXPECT_EQ(log_->Count({kRetryFailed, "retry_in=2s"}), 1u);
  EXPECT_EQ(log_->Count(kRetryFailed), 1);

  disk.Free();
  EXPECT_EQ(OnDisk(disk.Dir()), std::pair(0, std::string("rt-0")));
  clock_->Advance(2 * kFirstSaveRetry);
  EXPECT_TRUE(service->IsAuthenticated());
  EXPECT_EQ(log_->Count("Refreshed tokens saved to keyring"), 1);
  EXPECT_EQ(OnDisk(disk.Dir()), std::pair(2, std::string("rt-rotated-2")));
  ASSERT_TRUE(service->Shutdown());
  service.reset();
  EXPECT_EQ(logouts.load(), 0);

  // A later start reads the saved pair, and the cloud takes its refresh token.
  auto reloaded = keyring::Keyring::Load(disk.Dir());
  ASSERT_TRUE(reloaded);
  auto restarted = AuthService::NewAuthService(logger_, *reloaded, "127.0.0.1", server_.PortText(), options);
  ASSERT_TRUE(restarted->RefreshTokens());
  EXPECT_EQ(SentRefreshTokens(), (std::vector<std::string>{"rt-0", "rt-rotated-1", "rt-rotated-2"}));
  EXPECT_EQ(OnDisk(disk.Dir()), std::pair(3, std::string("rt-rotated-3")));
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskRefreshTest,
                         ::testing::Values(FullDiskKind::kTmpfs, FullDiskKind::kFaultPoint),
                         [](const auto& info) {
                           return info.param == FullDiskKind::kTmpfs ? std::string("Tmpfs")
                                                                     : std::string("FaultPoint");
                         });

}  // namespace
}  // namespace corvane::auth
