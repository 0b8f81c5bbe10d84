// The managed cloud-link services against the in-process fake cloud and the fake device-code
// server: start and stop through the provider's hooks, refused tokens, forced logouts, links that
// give up, and the router listener.
#include "application/services/websocket_service.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "peers/fake_device_auth.h"

#include "application/providers/auth_test_support.h"
#include "application/providers/service_manager_provider.h"
#include "application/services/service_manager.h"
#include "base/base64.h"
#include "domain/auth/auth_service.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/websocket/test_support.h"
#include "interfaces/websocket/handlers/message_router.h"

namespace corvane::services {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeCloud;
using corvane::testing::FakeSession;
using corvane::testing::MakeJwt;
using providers::testing::Eventually;
using providers::testing::Granted;
using providers::testing::json;
using providers::testing::Reply;
using websocket::testing::CaptureHook;

const char* kRefresh = "POST /v1/oauth2/device/refresh";
const char* kRevoke = "POST /v1/oauth2/device/revoke";

// The stored login's token, a newer one, and one issued at the same second as the stored one.
const std::string& OldToken() {
  static const std::string t = MakeJwt({{"iat", 1750000000}, {"n", 1}});
  return t;
}
const std::string& NewToken() {
  static const std::string t = MakeJwt({{"iat", 1750003600}, {"n", 2}});
  return t;
}
const std::string& SameSecondToken() {
  static const std::string t = MakeJwt({{"iat", 1750000000}, {"n", 3}});
  return t;
}

// A refresh granting `access` (and "rt-2") that is answered only after 2 s.
json SlowGrant(const std::string& access) {
  json reply = Granted(access, "rt-2");
  reply["delay_ms"] = 2000;
  return reply;
}

// Actions every router of this test binary gets: an echo, and an event whose handler throws.
void RegisterTestActions() {
  static std::once_flag once;
  std::call_once(once, [] {
    handlers::AddHandlerFamily([](handlers::MessageRouter& router) {
      EXPECT_TRUE(router.Relay().HandleRequest(
          "test.echo",
          [](const base::Context&, const relay::Request& request, const relay::Response& response) {
            return response.SendSuccess(request.Payload);
          }));
      router.Relay().HandleEvent("test.boom",
                                 [](const base::Context&, const relay::EventRequest&) -> base::Status {
                                   throw std::runtime_error("kaboom");
                                 });
    });
  });
}

// Sends a "test.echo" request over `session`; the envelope that answers it, if one comes.
std::optional<json> Ask(FakeSession& session, const std::string& id) {
  json request = {{"type", "request"}, {"action", "test.echo"}, {"request_id", id},
                  {"source", "cloud"}, {"session_id", "web-1"}, {"payload", {{"id", id}}}};
  if (!session.Send(request.dump())) return std::nullopt;
  for (;;) {
    auto got = session.NextMessage(5s);
    if (!got) return std::nullopt;
    auto reply = json::parse(got->data, nullptr, false);
    if (reply.is_object() && reply.value("reply_to", "") == id) return reply;
  }
}

class LinkTest : public providers::testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    RegisterTestActions();
  }

  // The fake cloud accepting `accepted`, a configuration pointing at it, the account service
  // (against the fake device-code server) and the provider, registered as the agent does.
  void Prepare(const std::string& accepted, bool store_login = true) {
    corvane::testing::FakeCloudOptions cloud_options;
    cloud_options.token = accepted;
    cloud_ = std::make_unique<FakeCloud>(cloud_options);
    ASSERT_TRUE(cloud_->Ok()) << cloud_->Error();
    Set("CORVANE_API_PORT", std::to_string(cloud_->Port()));
    std::ostringstream report;
    config::BuildInfo build{"1.1.0", "test", "", "443", "", "443", "api.corvane.example"};
    auto cfg = config::LoadConfig("1.1.0", build, report);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    config_ = *cfg;
    if (store_login) StoreLogin(3600s, auth::SystemClock(), OldToken());

    logger_ = websocket::testing::CaptureLogger(log_);
    container_ = di::NewContainer(logger_);
    auth_ = auth::AuthService::NewAuthService(logger_.WithField("component", "auth"), Ring(), "127.0.0.1",
                                              server_.PortText());
    container_->Singleton(di::kAuth, auth_);
    di::Container* target = container_.get();
    auth_->AddLogoutListener([target](const auth::AuthEvent&) { (void)target->ExecuteHooks("auth.logout"); });

    providers::ServiceManagerProviderOptions options;
    options.websocket.clock = clock_;
    options.websocket.link_config.ConnectionConfig = websocket::testing::FastConnectionConfig();
    options.websocket.link_config.HealthCheckInterval = 0s;
    options.router.request_timeout = 5s;
    provider_ = std::make_shared<providers::ServiceManagerProvider>(logger_, config_, options);
    provider_->Register(*container_);
    manager_ = provider_->Manager();
    ws_ = provider_->WebSocket();
  }

  void TearDown() override {
    if (manager_) (void)manager_->StopAll();
    if (ws_) {
      EXPECT_TRUE(Eventually([&] { return !ws_->IsHandling(); }));
    }
    if (auth_) (void)auth_->Shutdown();
    ws_.reset();
    manager_.reset();
    provider_.reset();
    container_.reset();
    auth_.reset();
    cloud_.reset();
    AuthFixture::TearDown();
  }

  std::vector<std::string> States() const {
    std::vector<std::string> out;
    for (const char* n : {"websocket", "message_client", "message_router"}) {
      out.push_back(ServiceStateText(manager_->GetServiceState(n)));
    }
    return out;
  }
  std::size_t Requests(const char* route) const {
    std::string r(route);
    auto space = r.find(' ');
    return server_.RequestsTo(r.substr(0, space), r.substr(space + 1)).size();
  }
  bool Logged(const std::string& message, std::size_t n = 1) const {
    return Eventually([&] { return log_->Count(message) >= n; });
  }

  std::shared_ptr<CaptureHook> log_ = std::make_shared<CaptureHook>();
  std::shared_ptr<websocket::ManualClock> clock_ = std::make_shared<websocket::ManualClock>();
  logging::Logger logger_;
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<di::Container> container_;
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<providers::ServiceManagerProvider> provider_;
  std::shared_ptr<ServiceManager> manager_;
  std::shared_ptr<WebSocketManagedService> ws_;
};

const std::vector<std::string> kAllRunning{"running", "running", "running"};
const std::vector<std::string> kAllStopped{"stopped", "stopped", "stopped"};

TEST_F(LinkTest, HooksStartAndStopTheLinkAgainAndAgain) {
  Prepare(OldToken());
  ASSERT_TRUE(container_->Boot());
  provider_->Boot(base::Context::Background(), *container_);
  ASSERT_TRUE(container_->Ready());  // bound: the ready hook starts the services
  EXPECT_EQ(log_->Count("Device is already authenticated - starting managed services immediately"), 1u);
  auto first = cloud_->NextSession();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Authorization(), "Bearer " + OldToken());
  EXPECT_EQ(States(), kAllRunning);
  EXPECT_EQ(*container_->Get(di::kWebsocket), ws_->CurrentLink());
  EXPECT_TRUE(container_->Get(di::kMessageClient));
  EXPECT_TRUE(container_->Get(di::kMessageRouter));
  auto reply = Ask(*first, "r-1");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "response");
  EXPECT_EQ((*reply)["payload"], (json{{"id", "r-1"}}));

  ASSERT_TRUE(container_->ExecuteHooks("auth.complete"));  // already running: skipped
  EXPECT_EQ(log_->Count("Service already running, skipping"), 3u);

  ASSERT_TRUE(container_->ExecuteHooks("auth.logout"));
  ASSERT_TRUE(first->WaitEnded());
  EXPECT_EQ(first->ClientCloseCode(), 1000);
  EXPECT_EQ(States(), kAllStopped);

  // A later login starts all three again from scratch.
  ASSERT_TRUE(container_->ExecuteHooks("auth.complete"));
  auto second = cloud_->NextSession();
  ASSERT_TRUE(second);
  ASSERT_TRUE(Ask(*second, "r-2"));
  ASSERT_TRUE(container_->ExecuteHooks("app.stopping"));
  ASSERT_TRUE(second->WaitEnded());
  EXPECT_EQ(States(), kAllStopped);
  EXPECT_EQ(cloud_->AcceptedSessions(), 2);
}

TEST_F(LinkTest, StartWithoutATokenFailsNamingTheLinkAndIsRetriedLater) {
  Prepare(OldToken(), /*store_login=*/false);
  ASSERT_TRUE(container_->Boot());
  ASSERT_TRUE(container_->Ready());  // not bound: nothing starts
  EXPECT_EQ(log_->Count("Auth not complete yet, waiting for auth.complete hook"), 1u);

  auto st = manager_->StartAll();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to start service websocket: service websocket failed to "
                                       "start: access token not available: ",
                                       0),
            0u)
      << st.error().Message();
  EXPECT_EQ(States(), (std::vector<std::string>{"error", "registered", "registered"}));
  EXPECT_EQ(cloud_->UpgradeRequests(), 0);

  StoreLogin(3600s, auth::SystemClock(), OldToken());
  ASSERT_TRUE(manager_->StartAll());
  ASSERT_TRUE(cloud_->NextSession());
  EXPECT_EQ(States(), kAllRunning);
}

TEST_F(LinkTest, RefusedTokenIsRefreshedAndServedOverANewLink) {
  Prepare(NewToken());  // the stored token is refused with 401
  server_.Script({{kRefresh, {Granted(NewToken(), "rt-2")}}});
  ASSERT_TRUE(manager_->StartAll());
  ASSERT_TRUE(Logged("WebSocket connection recreated with fresh token"));
  auto session = cloud_->NextSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Authorization(), "Bearer " + NewToken());
  ASSERT_TRUE(Logged("WebSocket connected successfully - resetting failure counters"));
  EXPECT_EQ(ws_->ConsecutiveFailures(), 0);
  EXPECT_EQ(ws_->CircuitBreaker()->GetFailureCount(), 0);
  EXPECT_EQ(Requests(kRefresh), 1u);
  EXPECT_EQ(cloud_->UpgradeRequests(), 2);
  EXPECT_EQ(log_->Field("Token refresh successful", "old_token_time"), "1750000000");
  EXPECT_EQ(log_->Field("Token refresh successful", "new_token_time"), "1750003600");
  EXPECT_EQ(*container_->Get(di::kWebsocket), ws_->CurrentLink());
  EXPECT_EQ(States(), kAllRunning);

  // The restarted client and router answer over the new link.
  auto reply = Ask(*session, "after-relink");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "response");
  EXPECT_EQ(log_->Count("Forcing logout"), 0u);
}

TEST_F(LinkTest, ThirdRefusalAfterTwoUnreachableRefreshesForcesLogout) {
  Prepare(NewToken());
  server_.Script({{kRefresh, {{{"drop", true}}}}, {kRevoke, {Reply(200, json::object())}}});
  ASSERT_TRUE(manager_->StartAll());
  for (std::size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(Logged("Token refresh failed due to recoverable error - will retry later", i));
    ASSERT_TRUE(clock_->AwaitWait(5s));  // the link retries a 401 after 5 s with the token it has
    clock_->Advance(5s);
  }
  ASSERT_TRUE(Logged("Logout completed - device will need to re-authenticate"));
  EXPECT_EQ(log_->Count("Too many consecutive token refresh attempts"), 1u);
  EXPECT_EQ(log_->Field("Forcing logout", "reason"), "Repeated token refresh failures");
  EXPECT_EQ(log_->Field("Token refresh failed due to recoverable error - will retry later", "error_type"),
            "auth.AuthError");
  EXPECT_EQ(Requests(kRefresh), 2u);
  EXPECT_GE(Requests(kRevoke), 1u);
  EXPECT_TRUE(Ring()->List()->empty());
  EXPECT_FALSE(auth_->IsAuthenticated());
  ASSERT_TRUE(Eventually([&] { return States() == kAllStopped; }));
  EXPECT_EQ(ws_->ConsecutiveFailures(), 0);
  EXPECT_EQ(ws_->CircuitBreaker()->GetFailureCount(), 0);
  EXPECT_EQ(cloud_->AcceptedSessions(), 0);
}

TEST_F(LinkTest, RefreshRefusedByTheCloudForcesLogout) {
  Prepare(NewToken());
  server_.Script(
      {{kRefresh, {Reply(401, {{"error", "invalid_grant"}})}}, {kRevoke, {Reply(200, json::object())}}});
  ASSERT_TRUE(manager_->StartAll());
  ASSERT_TRUE(Logged("Logout completed - device will need to re-authenticate"));
  EXPECT_EQ(log_->Count("Authentication error detected - forcing logout"), 1u);
  auto reason = log_->Field("Forcing logout", "reason");
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("Authentication failed: ", 0), 0u) << *reason;
  EXPECT_TRUE(Ring()->List()->empty());
}

// A refusal that ends the link (an upgrade answered 403, 404 or 400, a close with 1008) is checked
// with one token refresh: only the account service's refusal of the login logs the device out; a
// refresh it grants, or one that does not reach it, keeps the login and brings the link back after
// a back-off.
struct RefusalCase {
  int status;  // of the upgrade; 0: the cloud accepts it and then closes with 1008
  const char* reason;
  const char* line;
};

enum class Account { kAccepts, kRefuses, kUnreachable };

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << (c.status == 0 ? std::string("close 1008") : "HTTP " + std::to_string(c.status));
}

class RefusalTest : public LinkTest, public ::testing::WithParamInterface<std::tuple<RefusalCase, Account>> {
 protected:
  // One refusal of the current attempt: an upgrade refusal comes by itself; a close is sent on
  // the session the cloud accepted.
  void Refuse() {
    if (std::get<0>(GetParam()).status != 0) return;
    auto session = cloud_->NextSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->Close(1008));
  }
  // The cloud lets the next link in with `token`: it is accepted, the router answers over it.
  void ExpectLinkBackWith(const std::string& token, std::chrono::nanoseconds backoff) {
    cloud_->RefuseWith(0);
    cloud_->SetToken(token);
    ASSERT_TRUE(clock_->AwaitWait(backoff));
    clock_->Advance(backoff);
    auto session = cloud_->NextSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Authorization(), "Bearer " + token);
    auto reply = Ask(*session, "after-refusal");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "response");
    EXPECT_EQ(States(), kAllRunning);
    EXPECT_EQ(log_->Count("Forcing logout"), 0u);
    EXPECT_TRUE(auth_->IsAuthenticated());
    EXPECT_EQ(Requests(kRevoke), 0u);
  }
};

TEST_P(RefusalTest, LogsOutOnlyWhenTheAccountServiceRefusesTheRefresh) {
  const auto& [refusal, account] = GetParam();
  Prepare(OldToken());
  switch (account) {
    case Account::kAccepts:
      server_.Script({{kRefresh, {Granted(NewToken(), "rt-2")}}});
      break;
    case Account::kRefuses:
      server_.Script(
          {{kRefresh, {Reply(400, {{"error", "invalid_grant"}})}}, {kRevoke, {Reply(200, json::object())}}});
      break;
    case Account::kUnreachable:  // first no answer at all, then a server failure
      server_.Script({{kRefresh, {{{"drop", true}}, Reply(503, json::object())}}});
      break;
  }
  if (refusal.status != 0) cloud_->RefuseWith(refusal.status);
  ASSERT_TRUE(manager_->StartAll());
  ASSERT_NO_FATAL_FAILURE(Refuse());

  switch (account) {
    case Account::kRefuses: {
      ASSERT_TRUE(Logged("Logout completed - device will need to re-authenticate"));
      EXPECT_EQ(log_->Field("Forcing logout", "reason"), refusal.reason);
      EXPECT_EQ(log_->Count(refusal.line), 1u);
      EXPECT_EQ(Requests(kRefresh), 1u);
      EXPECT_GE(Requests(kRevoke), 1u);
      EXPECT_TRUE(Ring()->List()->empty());
      ASSERT_TRUE(Eventually([&] { return States() == kAllStopped; }));
      EXPECT_EQ(log_->Count("Auth logout - stopping managed services"),
                2u);  // the account's event, then ours
      EXPECT_TRUE(Eventually([&] { return clock_->PendingWaits().empty(); }));  // no new link is waiting
      break;
    }
    case Account::kAccepts: {
      ASSERT_TRUE(
          Logged("Login confirmed by a token refresh - keeping it and reconnecting after a back-off"));
      auto kept =
          log_->With("Login confirmed by a token refresh - keeping it and reconnecting after a back-off");
      EXPECT_EQ(kept.front().level, logging::Level::kWarning);
      ASSERT_NO_FATAL_FAILURE(ExpectLinkBackWith(NewToken(), 1500ms));
      EXPECT_EQ(Requests(kRefresh), 1u);
      break;
    }
    case Account::kUnreachable: {
      const char* later = "Token refresh failed due to recoverable error - will retry later";
      ASSERT_TRUE(Logged(later, 1));
      // The next attempt, with the token the device has, meets the same refusal; the back-off grows.
      ASSERT_TRUE(clock_->AwaitWait(1500ms));
      clock_->Advance(1500ms);
      ASSERT_NO_FATAL_FAILURE(Refuse());
      ASSERT_TRUE(Logged(later, 2));
      ASSERT_NO_FATAL_FAILURE(ExpectLinkBackWith(OldToken(), 2250ms));
      EXPECT_EQ(Requests(kRefresh), 2u);
      EXPECT_FALSE(Ring()->List()->empty());
      break;
    }
  }
}

std::string RefusalName(const ::testing::TestParamInfo<std::tuple<RefusalCase, Account>>& info) {
  int status = std::get<0>(info.param).status;
  std::string refusal = status == 0 ? "Close1008" : "HTTP" + std::to_string(status);
  static const char* const kAccount[] = {"RefreshGranted", "RefreshRefused", "AccountUnreachable"};
  return refusal + "_" + kAccount[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Combine(
        ::testing::Values(RefusalCase{403, "Access forbidden (403)", "Access forbidden - forcing logout"},
                          RefusalCase{404, "Device not found (404)",
                                      "Device not found on server - forcing logout"},
                          RefusalCase{400, "Invalid authentication token",
                                      "Non-recoverable authentication error - forcing logout"},
                          RefusalCase{0, "Access forbidden (403)", "Access forbidden - forcing logout"}),
        ::testing::Values(Account::kAccepts, Account::kRefuses, Account::kUnreachable)),
    RefusalName);

// A proxy that refuses every link while the account service grants every refresh: one refresh per
// refusal, and the refusals come ever further apart, up to the longest back-off of a failed dial.
TEST_F(LinkTest, RefusalsInARowBackOffLikeFailedDials) {
  Prepare(OldToken());
  json grants = json::array();
  for (int i = 1; i <= 10; ++i) {
    grants.push_back(Granted(MakeJwt({{"iat", 1750000000 + 3600 * i}}), "rt-" + std::to_string(i + 1)));
  }
  server_.Script({{kRefresh, grants}});
  cloud_->RefuseWith(403);
  ASSERT_TRUE(manager_->StartAll());
  const std::vector<std::chrono::nanoseconds> backoffs{
      1500ms, 2250ms, 3375ms, 5062500us, 7593750us, 11390625us, 17085937500ns, 25628906250ns, 30s, 30s};
  for (std::size_t i = 0; i < backoffs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(server_.AwaitRequests(i + 1));
    ASSERT_TRUE(clock_->AwaitWait(backoffs[i]));
    EXPECT_EQ(Requests(kRefresh), i + 1);
    EXPECT_EQ(cloud_->UpgradeRequests(), static_cast<int>(i + 1));
    clock_->Advance(backoffs[i]);
  }
  ASSERT_TRUE(cloud_->WaitForUpgradeRequests(11));
  EXPECT_EQ(log_->Count("Forcing logout"), 0u);
  EXPECT_TRUE(auth_->IsAuthenticated());
}

// Refusals in a row of every dial, while the account service grants every refresh: the waits
// between dials (0: the next dial follows at once) and whether each refusal costs one refresh.
// A refused token is refreshed and tried at once, then after waits that grow from the refusal's
// 5 s to a minute; a refused link comes back after a back-off that grows to 30 s; an unavailable
// cloud is retried every 15 s with the token the device has.
struct InARowCase {
  const char* name;
  int status;  // of every upgrade; 401: the cloud accepts no token
  std::vector<std::chrono::nanoseconds> waits;
  bool refreshes;
  bool service_waits;  // the managed service waits before a new link (else the link itself)
};

class RefusalsInARowTest : public LinkTest, public ::testing::WithParamInterface<InARowCase> {};

TEST_P(RefusalsInARowTest, WaitsBetweenDialsAndRefreshesPerRefusal) {
  const InARowCase& c = GetParam();
  Prepare(c.status == 401 ? "a token the cloud never issued" : OldToken());
  json grants = json::array();
  for (std::size_t i = 1; i <= c.waits.size() + 1; ++i) {
    grants.push_back(
        Granted(MakeJwt({{"iat", 1750000000 + 3600 * static_cast<int>(i)}}), "rt-" + std::to_string(i + 1)));
  }
  server_.Script({{kRefresh, grants}});
  if (c.status != 401) cloud_->RefuseWith(c.status);
  ASSERT_TRUE(manager_->StartAll());
  std::chrono::nanoseconds elapsed{0};
  std::size_t waited = 0;
  for (std::size_t i = 0; i < c.waits.size(); ++i) {
    SCOPED_TRACE(i);
    const int dials = static_cast<int>(i + 1);
    ASSERT_TRUE(cloud_->WaitForUpgradeRequests(dials));
    if (c.refreshes) {
      ASSERT_TRUE(server_.AwaitRequests(i + 1));
    }
    if (c.waits[i] == std::chrono::nanoseconds::zero()) continue;
    // The one thing left waiting is the wait before the next dial (once the refused link ended).
    if (c.service_waits) {
      ASSERT_TRUE(Logged("Waiting before building a new link", ++waited));
    }
    ASSERT_TRUE(Eventually([&] { return clock_->PendingWaits() == std::vector{c.waits[i]}; }))
        << ::testing::PrintToString(clock_->PendingWaits());
    EXPECT_EQ(cloud_->UpgradeRequests(), dials);
    EXPECT_EQ(Requests(kRefresh), c.refreshes ? i + 1 : 0u);
    clock_->Advance(c.waits[i]);
    elapsed += c.waits[i];
  }
  ASSERT_TRUE(cloud_->WaitForUpgradeRequests(static_cast<int>(c.waits.size() + 1)));
  EXPECT_EQ(log_->Count("Token refresh already in flight - waiting for its result"), 0u);
  EXPECT_EQ(log_->Count("Forcing logout"), 0u);
  EXPECT_TRUE(auth_->IsAuthenticated());
  RecordProperty("virtual_seconds", static_cast<int>(elapsed / 1s));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RefusalsInARowTest,
    ::testing::Values(InARowCase{"RefusedToken401",
                                 401,
                                 {0s, 5s, 7500ms, 11250ms, 16875ms, 25312500us, 37968750us, 56953125us, 60s,
                                  60s},
                                 true,
                                 true},
                      InARowCase{"RefusedLink403",
                                 403,
                                 {1500ms, 2250ms, 3375ms, 5062500us, 7593750us, 11390625us, 17085937500ns,
                                  25628906250ns, 30s, 30s},
                                 true,
                                 true},
                      InARowCase{"Unavailable503", 503, {15s, 15s, 15s, 15s}, false, false}),
    [](const ::testing::TestParamInfo<InARowCase>& info) { return std::string(info.param.name); });

// Once a link connects, the next refused token is tried again at once.
TEST_F(LinkTest, RefusedTokenBackOffStartsAgainOnceALinkConnects) {
  const std::string t2 = MakeJwt({{"iat", 1750003600}, {"n", 2}});
  const std::string t3 = MakeJwt({{"iat", 1750007200}, {"n", 3}});
  const std::string t4 = MakeJwt({{"iat", 1750010800}, {"n", 4}});
  Prepare("a token the cloud never issued");
  server_.Script({{kRefresh, {Granted(t2, "rt-2"), Granted(t3, "rt-3"), Granted(t4, "rt-4")}}});
  ASSERT_TRUE(manager_->StartAll());
  // The stored token and then t2 are refused; t3 is tried after 5 s and accepted.
  ASSERT_TRUE(server_.AwaitRequests(2));
  ASSERT_TRUE(Logged("Waiting before building a new link"));
  ASSERT_TRUE(
      Eventually([&] { return clock_->PendingWaits() == std::vector<std::chrono::nanoseconds>{5s}; }));
  cloud_->SetToken(t3);
  clock_->Advance(5s);
  auto session = cloud_->NextSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Authorization(), "Bearer " + t3);
  ASSERT_TRUE(Logged("WebSocket connected successfully - resetting failure counters"));
  ASSERT_TRUE(Ask(*session, "on-t3"));

  // The cloud drops the link and refuses t3: the network retry is refused, refreshed and the new
  // token tried at once.
  cloud_->SetToken(t4);
  session->Abort();
  ASSERT_TRUE(clock_->AwaitWait(3s));
  clock_->Advance(3s);
  auto back = cloud_->NextSession();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Authorization(), "Bearer " + t4);
  ASSERT_TRUE(Ask(*back, "on-t4"));
  EXPECT_EQ(Requests(kRefresh), 3u);
  EXPECT_EQ(log_->Count("Refreshed token refused again - reconnecting after a back-off"), 1u);
}

// The stored token has expired when the link comes back: the link's refusal, its next dial
// refused while the refresh is in flight and a read of the expired token make one refresh.
TEST_F(LinkTest, ReconnectWithAnExpiredTokenRefreshesOnce) {
  Prepare(OldToken());
  // The other callers land inside the slow refresh, also under load.
  server_.Script({{kRefresh, {SlowGrant(NewToken())}}});
  ASSERT_TRUE(manager_->StartAll());
  auto first = cloud_->NextSession();
  ASSERT_TRUE(first);
  ASSERT_TRUE(Logged("WebSocket connected successfully - resetting failure counters"));
  StoreLogin(60s, auth::SystemClock(), OldToken());  // within 5 minutes of its expiry now
  cloud_->SetToken(NewToken());
  first->Abort();
  ASSERT_TRUE(clock_->AwaitWait(3s));  // the network retry
  clock_->Advance(3s);
  ASSERT_TRUE(server_.AwaitRequests(1));  // the refusal's refresh is in flight
  auto reader = std::async(std::launch::async, [&] { return auth_->GetAccessToken(); });
  ASSERT_TRUE(clock_->AwaitWait(5s));  // the link redials the refused token meanwhile
  clock_->Advance(5s);
  auto read = reader.get();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, NewToken());
  ASSERT_TRUE(Logged("WebSocket connection recreated with fresh token"));
  auto session = cloud_->NextSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Authorization(), "Bearer " + NewToken());
  ASSERT_TRUE(Ask(*session, "after-expiry"));
  EXPECT_EQ(Requests(kRefresh), 1u);
  EXPECT_TRUE(Logged("Authentication failure of a replaced link, skipping"));
  EXPECT_EQ(log_->Count("Processing authentication/authorization failure"), 1u);
  EXPECT_EQ(cloud_->AcceptedSessions(), 2);
}

TEST_F(LinkTest, SimultaneousFailuresAreHandledOnceAndASameSecondTokenIsAFailedRefresh) {
  Prepare(OldToken());
  // The second failure lands inside the slow refresh, also under load.
  server_.Script({{kRefresh, {SlowGrant(SameSecondToken())}}});
  ASSERT_TRUE(manager_->StartAll());
  ASSERT_TRUE(cloud_->NextSession());
  // The link's own "connected" resets the counters: let it land before the failures do.
  ASSERT_TRUE(Logged("WebSocket connected successfully - resetting failure counters"));
  websocket::WebSocketError refused;
  refused.Type = websocket::ErrorType::kAuthentication;
  refused.IsRecoverable = true;
  refused.StatusCode = 401;
  refused.Message = "Authentication required";
  auto first = std::async(std::launch::async, [&] { ws_->handleAuthenticationFailure(refused); });
  ASSERT_TRUE(server_.AwaitRequests(1));  // the first is inside its refresh
  ws_->handleAuthenticationFailure(refused);
  first.get();
  EXPECT_EQ(log_->Count("Authentication failure already being handled, skipping"), 1u);
  EXPECT_EQ(log_->Count("Processing authentication/authorization failure"), 1u);
  EXPECT_EQ(log_->Field("Token refresh failed", "error"), "server returned same token timestamp");
  EXPECT_EQ(Requests(kRefresh), 1u);
  EXPECT_EQ(ws_->CircuitBreaker()->GetFailureCount(), 1);
  EXPECT_EQ(ws_->ConsecutiveFailures(), 1);
  EXPECT_EQ(log_->Count("Forcing logout"), 0u);
  EXPECT_EQ(States(), kAllRunning);
}

// The cloud refuses an access token when it has expired, which is also when the account service
// no longer counts the device as logged in: a stored refresh token is what the refresh needs.
TEST_F(LinkTest, ExpiredAccessTokenStillRefreshes) {
  Prepare(NewToken());
  server_.Script({{kRefresh, {{{"drop", true}}}}});
  ASSERT_TRUE(manager_->StartAll());
  ASSERT_TRUE(Logged("Token refresh failed due to recoverable error - will retry later"));
  StoreLogin(60s, auth::SystemClock(), OldToken());  // within 5 minutes of expiry
  ASSERT_FALSE(auth_->IsAuthenticated());
  server_.Script({{kRefresh, {Granted(NewToken(), "rt-2")}}});
  ASSERT_TRUE(clock_->AwaitWait(5s));
  clock_->Advance(5s);
  ASSERT_TRUE(Logged("WebSocket connection recreated with fresh token"));
  auto session = cloud_->NextSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Authorization(), "Bearer " + NewToken());
  EXPECT_EQ(Requests(kRefresh), 2u);
  EXPECT_EQ(log_->Count("Forcing logout"), 0u);
  EXPECT_TRUE(auth_->IsAuthenticated());
}

// A link whose Listen ended for good is built again after the relink delay.
TEST_F(LinkTest, LinkThatGaveUpIsRebuiltAfterTheDelay) {
  Prepare(OldToken());
  ASSERT_TRUE(manager_->StartAll());
  auto first = cloud_->NextSession();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Close(1003));  // unsupported data: not recoverable
  ASSERT_TRUE(Logged("WebSocket service ended with error"));
  EXPECT_TRUE(Logged("Non-recoverable protocol error"));
  ASSERT_TRUE(Logged("WebSocket link gave up - building a new link after the delay"));
  EXPECT_EQ(log_->With("WebSocket link gave up - building a new link after the delay").front().level,
            logging::Level::kError);
  ASSERT_TRUE(clock_->AwaitWait(300s));
  EXPECT_EQ(cloud_->UpgradeRequests(), 1);
  clock_->Advance(300s);
  auto second = cloud_->NextSession();
  ASSERT_TRUE(second);
  ASSERT_TRUE(Logged("WebSocket connection recreated with fresh token"));
  auto reply = Ask(*second, "after-give-up");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "response");
  EXPECT_EQ(States(), kAllRunning);

  // A stop ends the wait of a link that gave up.
  ASSERT_TRUE(second->Close(1003));
  ASSERT_TRUE(Logged("Recreated WebSocket connection ended with error"));
  ASSERT_TRUE(clock_->AwaitWait(300s));
  ASSERT_TRUE(manager_->StopAll());
  EXPECT_TRUE(clock_->PendingWaits().empty());
  EXPECT_EQ(cloud_->AcceptedSessions(), 2);
}

// A fault escaping one dispatch is logged and the listener goes on with the next envelope.
TEST_F(LinkTest, RouterListenerSurvivesAFaultyDispatch) {
  Prepare(OldToken());
  ASSERT_TRUE(manager_->StartAll());
  auto session = cloud_->NextSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(
      session->Send(R"({"type":"event","action":"test.boom","source":"cloud","session_id":"web-1"})"));
  ASSERT_TRUE(session->Send(
      R"({"type":"response","action":"x","source":"cloud","reply_to":"nothing"})"));  // refused, nothing sent
  auto reply = Ask(*session, "after-fault");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "response");
  EXPECT_EQ(log_->Count("Message listener panicked"), 1u);
  EXPECT_EQ(log_->Field("Message listener panicked", "panic"), "kaboom");
  EXPECT_EQ(log_->Count("Failed to process message"), 1u);
  EXPECT_EQ(States(), kAllRunning);
}

// A stop while a refresh is in flight: the relink that follows builds no link.
TEST_F(LinkTest, StopDuringRefreshLeavesNoLink) {
  Prepare(NewToken());
  // The stop lands inside the slow refresh, also under load.
  server_.Script({{kRefresh, {SlowGrant(NewToken())}}});
  ASSERT_TRUE(manager_->StartAll());
  ASSERT_TRUE(server_.AwaitRequests(1));
  ASSERT_TRUE(manager_->StopAll());
  ASSERT_TRUE(Logged("Failed to reconnect after token refresh"));
  EXPECT_TRUE(Eventually([&] { return !ws_->IsHandling(); }));
  EXPECT_EQ(cloud_->UpgradeRequests(), 1);
  EXPECT_EQ(cloud_->AcceptedSessions(), 0);
  EXPECT_TRUE(ws_->CurrentLink()->IsClosed());
  EXPECT_EQ(States(), kAllStopped);
}

// Starts and stops from several threads at once leave at most one live connection.
TEST_F(LinkTest, ConcurrentStartsAndStopsLeaveOneLink) {
  Prepare(OldToken());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 6; ++i) {
        if (rng() % 2 == 0) {
          (void)manager_->StartAll();
        } else {
          (void)manager_->StopAll();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(manager_->StartAll());
  EXPECT_EQ(States(), kAllRunning);
  std::vector<std::shared_ptr<FakeSession>> sessions;
  ASSERT_TRUE(Eventually([&] {
    while (auto s = cloud_->NextSession(10ms)) sessions.push_back(s);
    std::size_t open = 0;
    for (const auto& s : sessions) open += s->Ended() ? 0 : 1;
    return open == 1 && ws_->CurrentLink()->GetState() == websocket::ConnectionState::kConnected;
  }));
  ASSERT_TRUE(manager_->StopAll());
  for (const auto& s : sessions) EXPECT_TRUE(s->WaitEnded());
}

TEST(TokenIssueTimeTest, Table) {
  auto part = [](const std::string& text) { return base::EncodeBase64RawURL(text); };
  const std::string header = part(R"({"alg":"none"})");
  struct Case {
    const char* name;
    std::string token;
    std::int64_t want;
    const char* line;  // the debug line, if any
  } cases[] = {
      {"empty", "", 0, nullptr},
      {"two parts", header + "." + part(R"({"iat":5})"), 0, "Invalid JWT format for timestamp extraction"},
      {"four parts", header + "." + part(R"({"iat":5})") + ".s.t", 0,
       "Invalid JWT format for timestamp extraction"},
      {"not base64url", header + ".*not*.sig", 0, "Failed to decode JWT payload for timestamp"},
      {"padded", header + "." + base::EncodeBase64(R"({"iat":12})") + ".sig", 0,
       "Failed to decode JWT payload for timestamp"},
      {"not JSON", header + "." + part("iat=5") + ".sig", 0,
       "Failed to parse JWT payload JSON for timestamp"},
      {"not an object", header + "." + part("[1,2]") + ".sig", 0,
       "Failed to parse JWT payload JSON for timestamp"},
      {"no iat", header + "." + part(R"({"exp":5})") + ".sig", 0, "No 'iat' field found in JWT payload"},
      {"text iat", header + "." + part(R"({"iat":"5"})") + ".sig", 0, "No 'iat' field found in JWT payload"},
      {"integer", header + "." + part(R"({"iat":1750000000})") + ".sig", 1750000000, nullptr},
      {"fraction dropped", header + "." + part(R"({"iat":1750000000.9})") + ".sig", 1750000000, nullptr},
      {"made by the fake cloud", OldToken(), 1750000000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hook = std::make_shared<CaptureHook>();
    EXPECT_EQ(TokenIssueTime(c.token, websocket::testing::CaptureLogger(hook)), c.want);
    if (c.line != nullptr) {
      EXPECT_EQ(hook->Count(c.line), 1u);
    }
  }
}

}  // namespace
}  // namespace corvane::services
