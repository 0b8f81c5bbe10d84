// The binding, Wi-Fi and cellular set-up pages over a real loopback server: the account service
// for real against the fake device-code server, the network services as in-process fakes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "domain/auth/auth_service.h"
#include "domain/auth/token_manager.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/service_impl.h"
#include "infrastructure/http/test_client.h"
#include "infrastructure/http/url.h"
#include "infrastructure/keyring/keyring.h"
#include "interfaces/webui/fake_sources.h"
#include "interfaces/webui/router.h"
#include "peers/fake_device_auth.h"
#include "support/log_capture.h"
#include "support/proc_status.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane::webui {
namespace {

using namespace std::chrono_literals;
using http::testing::Fetch;
using namespace webui::testing;
using json = nlohmann::json;

const char* kCode = "POST /v1/oauth2/device/code";
const char* kToken = "POST /v1/oauth2/device/token";
const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

json Reply(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }
json DeviceCode(const std::string& code, int expires_in = 900,
                const std::string& uri = "http://verify.test/device") {
  return Reply(200, {{"device_code", "dc-" + code},
                     {"user_code", code},
                     {"verification_uri", uri},
                     {"expires_in", expires_in},
                     {"interval", 5}});
}
json Pending() { return Reply(400, {{"error", "authorization_pending"}}); }

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The events of a finished stream, one JSON object each.
std::vector<json> Events(const std::string& body) {
  std::vector<json> out;
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = body.find("\n\n", pos);
    out.push_back(json::parse(body.substr(pos + 6, end - pos - 6), nullptr, false));
    pos = end;
  }
  return out;
}

class SetupPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container_ = di::NewContainer(log_.logger());
    container_->Singleton(di::kConfig, std::make_shared<config::Config>(config::newConfig("1.0.0")));
    std::filesystem::create_directories(dir_.Path() + "/secrets");
    auto ring = keyring::Keyring::Load(dir_.Path() + "/secrets");
    ASSERT_TRUE(ring);
    keyring_ = *ring;
    UseAuth(auth_server_.PortText());
    container_->Singleton(kWiFiSource, std::shared_ptr<WiFiSource>(wifi_));
    container_->Singleton(kHotspotSource, std::shared_ptr<HotspotSource>(hotspot_));
    RouterOptions options;
    options.reachability = std::make_shared<FakeReachability>();
    options.run_command = [](const std::vector<std::string>&) -> base::Result<std::string> {
      return base::Fail("no ip here");
    };
    options.timings = {50ms, stream_limit_, 50ms, stream_limit_, 100ms};
    options.timings.transition_retention = 1s;
    options.hostname = [this]() -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      if (!hostname_) return base::Fail("gethostname: not permitted");
      return *hostname_;
    };
    options.max_login_entries = kLoginEntries;
    // No back-off after a failed device-code start and a fresh scan on every load: each load here
    // shows what the services say at once (both bounds are shown against the whole agent).
    options.login_backoff = 0ms;
    options.scan_interval = 0ms;
    options.login_wait = login_wait_;
    options.hotspot_passphrase = [this] {
      std::lock_guard lock(mu_);
      return passphrase_;
    };
    router_ = NewRouter(*container_, log_.logger(), options);
    server_ = http::NewHttpServer(http::ServerConfig{"127.0.0.1:0"}, log_.logger());
    server_->SetHandler(router_->CreateHandler());
    ASSERT_TRUE(server_->Start(base::Context::Background()));
    port_ = server_->WaitListening(10s);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    router_->Shutdown();
    if (server_) (void)server_->Close();
  }

  void UseAuth(const std::string& port) {
    auth::AuthServiceOptions options;
    options.clock = clock_;
    auth_ = auth::AuthService::NewAuthService(log_.logger(), keyring_, "127.0.0.1", port, options);
    container_->Singleton(di::kAuth, auth_);
  }
  void BindNow() {
    auth::TokenManager tokens(log_.logger(), keyring_, clock_);
    ASSERT_TRUE(tokens.SaveTokens({"acc.ess.tok", "refresh", "Bearer", 3600, "device", "", ""}));
  }
  void SetHostname(std::optional<std::string> name) {
    std::lock_guard lock(mu_);
    hostname_ = std::move(name);
  }

  // `from`: another client's loopback address.
  std::optional<http::testing::RawResponse> Get(const std::string& target, const std::string& cookie = "",
                                                const char* from = nullptr) {
    return Fetch(port_, "GET", target, cookie.empty() ? "" : "Cookie: session_id=" + cookie + "\r\n", "",
                 "127.0.0.1", from);
  }
  std::optional<http::testing::RawResponse> Post(const std::string& target, const std::string& body) {
    return Fetch(port_, "POST", target, kForm, body);
  }
  static std::string SessionOf(const http::testing::RawResponse& r) {
    std::smatch m;
    const std::string cookie = r.Header("set-cookie");
    if (!std::regex_match(
            cookie, m,
            std::regex(R"(session_id=([0-9a-f]{32}); Path=/; Max-Age=3600; HttpOnly; SameSite=Lax)")))
      return {};
    return m[1];
  }
  // A stream request carrying the join token that the answer `started` set.
  std::optional<http::testing::RawResponse> GetAsJoiner(const std::string& target,
                                                        const http::testing::RawResponse& started) {
    const std::string cookie = started.Header("set-cookie");
    return Fetch(port_, "GET", target, "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n");
  }
  static std::string Location(const std::optional<http::testing::RawResponse>& r) {
    return r ? r->Header("location") : std::string("<no reply>");
  }

  corvane::testing::TempDir dir_;
  corvane::testing::CapturedLog log_;
  corvane::testing::FakeDeviceAuth auth_server_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<di::Container> container_;
  std::shared_ptr<keyring::Keyring> keyring_;
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<FakeWiFi> wifi_ = std::make_shared<FakeWiFi>();
  std::shared_ptr<FakeHotspot> hotspot_ = std::make_shared<FakeHotspot>();
  std::mutex mu_;
  std::optional<std::string> hostname_ = std::string("drone-7");
  std::string passphrase_ = "setup-pass-123";
  static constexpr std::size_t kLoginEntries = 64;  // the login table's bound here
  // The limit of both event streams.
  std::chrono::milliseconds stream_limit_ = 1500ms;
  // How long a login page waits for a device-code start.
  std::chrono::milliseconds login_wait_ = 20s;
  std::shared_ptr<Router> router_;
  std::shared_ptr<http::ServiceImpl> server_;
  int port_ = 0;
};

// --- Device binding ---

TEST_F(SetupPagesTest, BoundDeviceIsSentHomeAndItsStreamCompletesAtOnce) {
  BindNow();
  auto page = Get("/login");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 303);
  EXPECT_EQ(Location(page), "/");
  EXPECT_EQ(page->Header("set-cookie"), "");
  auto stream = Get("/login/events", "abc");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Header("content-type"), "text/event-stream");
  // No page of another origin may read the stream.
  EXPECT_EQ(stream->Header("access-control-allow-origin"), "");
  EXPECT_EQ(stream->body, "data: {\"type\":\"complete\"}\n\n");
  EXPECT_TRUE(auth_server_.RequestsTo("POST", "/v1/oauth2/device/code").empty());
}

TEST_F(SetupPagesTest, NewBrowserGetsACookieTheCodeAndAVerificationLinkNamingTheDevice) {
  auth_server_.Script({{kCode, {DeviceCode("WXYZ-1234")}}, {kToken, {Pending()}}});
  wifi_->current = "Home";
  auto page = Get("/login");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_NE(SessionOf(*page), "") << page->Header("set-cookie");
  EXPECT_TRUE(Has(page->body, "<title>Bind Device - Corvane</title>"));
  EXPECT_TRUE(Has(page->body, "<span id=\"device-code\" class=\"code\">WXYZ-1234</span>"));
  EXPECT_TRUE(Has(page->body, "href=\"http://verify.test/device?hostname=drone-7\""));
  EXPECT_TRUE(Has(page->body, "<dd id=\"network-name\">Home</dd>"));
  EXPECT_TRUE(Has(page->body, "Enter the device code"));
  EXPECT_TRUE(log_.Has("Device authorization created successfully"));

  auto stream = Get("/login/events");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->body, "data: {\"type\":\"error\",\"message\":\"No session found\"}\n\n");
}

TEST_F(SetupPagesTest, DeviceNameAndVerificationLinkCases) {
  struct Case {
    std::optional<std::string> host;
    std::string uri;
    std::string want_link;
    std::string want_name;
  } cases[] = {
      {std::nullopt, "http://verify.test/d", "http://verify.test/d?hostname=Corvane+Device",
       "Corvane Device"},
      {"my drone", "http://verify.test/d", "http://verify.test/d?hostname=my+drone", "my drone"},
      {"d1", "http://verify.test/d?lang=en", "http://verify.test/d?lang=en&amp;hostname=d1", "d1"},
      {"d1", "javascript:alert(1)", "about:invalid#blocked", "d1"},
  };
  for (const auto& c : cases) {
    router_->authStates().Clear();  // no flow to join: each case starts one of its own
    SetHostname(c.host);
    auth_server_.Script({{kCode, {DeviceCode("CODE-0001", 900, c.uri)}}, {kToken, {Pending()}}});
    auto page = Get("/login");
    ASSERT_TRUE(page);
    EXPECT_TRUE(Has(page->body, "href=\"" + c.want_link + "\"")) << c.uri << "\n" << page->body;
    EXPECT_TRUE(Has(page->body, "<dd id=\"device-name\">" + c.want_name + "</dd>")) << c.want_name;
  }
  EXPECT_TRUE(log_.Has("Failed to get hostname, using default"));
}

TEST_F(SetupPagesTest, ReloadKeepsTheCodeAndASecondBrowserJoinsTheSameFlow) {
  auth_server_.Script({{kCode, {DeviceCode("AAAA-1111"), DeviceCode("BBBB-2222")}}, {kToken, {Pending()}}});
  auto first = Get("/login");
  ASSERT_TRUE(first);
  const std::string session = SessionOf(*first);
  ASSERT_NE(session, "");
  auto reload = Get("/login", session);
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->Header("set-cookie"), "");
  EXPECT_TRUE(Has(reload->body, ">AAAA-1111<"));
  EXPECT_TRUE(log_.Has("Reusing existing device authorization"));
  EXPECT_TRUE(log_.Has("Authentication polling already in progress"));
  EXPECT_EQ(log_.Count({"Starting authentication polling", "component=webui_router"}), 1u);

  // One device-code flow at a time serves every page: a second browser gets its own session but
  // the same code, and no second poll.
  auto other = Get("/login");
  ASSERT_TRUE(other);
  EXPECT_NE(SessionOf(*other), session);
  EXPECT_TRUE(Has(other->body, ">AAAA-1111<"));
  EXPECT_EQ(auth_server_.RequestsTo("POST", "/v1/oauth2/device/code").size(), 1u);
  EXPECT_EQ(log_.Count({"Starting authentication polling", "component=webui_router"}), 1u);
}

// Made-up session ids hold at most the table's bound of entries, and an id of a form this agent never
// issues gets no entry at all: the browser gets an issued id instead.
TEST_F(SetupPagesTest, MadeUpSessionIdsHoldABoundedLoginTable) {
  auth_server_.Script({{kCode, {DeviceCode("BOUND-001")}}, {kToken, {Pending()}}});
  auto first = Get("/login");
  ASSERT_TRUE(first);
  const std::string issued = SessionOf(*first);
  ASSERT_NE(issued, "");
  struct Case {
    std::string cookie;
    bool kept;  // used as the session's id
  } cases[] = {
      {std::string(32, 'a'), true},
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"abc", false},
      {std::string(33, 'a'), false},
      {std::string(8 * 1024, 'x'), false},
  };
  for (const auto& c : cases) {
    auto r = Get("/login", c.cookie);
    ASSERT_TRUE(r) << c.cookie.substr(0, 40);
    EXPECT_TRUE(Has(r->body, ">BOUND-001<")) << c.cookie.substr(0, 40);
    EXPECT_EQ(SessionOf(*r).empty(), c.kept) << c.cookie.substr(0, 40);
    EXPECT_EQ(router_->authStates().Get(c.cookie) != nullptr, c.kept) << c.cookie.substr(0, 40);
  }
  // More made-up ids than the table holds, all joining the one flow.
  for (std::size_t i = 0; i < kLoginEntries + 100; ++i) {
    ASSERT_EQ(Get("/login", fmt::format("{:032x}", i + 1))->status, 200) << i;
  }
  const auto entries = router_->authStates().Snapshot();
  EXPECT_EQ(entries.size(), kLoginEntries);
  for (const auto& [id, state] : entries) EXPECT_EQ(id.size(), 32u);
  // The newest are kept; the flow is still polled once and its code still shown.
  EXPECT_NE(router_->authStates().Get(fmt::format("{:032x}", kLoginEntries + 100)), nullptr);
  EXPECT_EQ(auth_server_.RequestsTo("POST", "/v1/oauth2/device/code").size(), 1u);
  EXPECT_EQ(log_.Count({"Starting authentication polling", "component=webui_router"}), 1u);
  EXPECT_TRUE(Has(Get("/login", issued)->body, ">BOUND-001<"));
}

// Page loads without a cookie from many browsers at once start one flow; its end reaches every
// session that joined it, and the next load starts the next flow.
TEST_F(SetupPagesTest, OneFlowServesEveryBrowserUntilItEnds) {
  json slow_code = DeviceCode("ONCE-0001", 1);
  slow_code["delay_ms"] = 200;
  auth_server_.Script({{kCode, {slow_code, DeviceCode("NEXT-0002")}}, {kToken, {Pending()}}});
  std::vector<std::string> sessions(8);
  std::vector<std::thread> loads;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    loads.emplace_back([&, i] {
      const std::string from = "127.0.1." + std::to_string(i + 1);
      auto r = Get("/login", "", from.c_str());
      if (r && Has(r->body, ">ONCE-0001<")) sessions[i] = SessionOf(*r);
    });
  }
  for (auto& t : loads) t.join();
  for (const auto& id : sessions) EXPECT_NE(id, "");
  EXPECT_EQ(auth_server_.RequestsTo("POST", "/v1/oauth2/device/code").size(), 1u);
  EXPECT_EQ(log_.Count({"Starting authentication polling", "component=webui_router"}), 1u);
  // The code's second runs out: every joined session sees the failure.
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return log_.Has("Device authentication failed"); }));
  for (const auto& id : sessions) {
    auto state = router_->authStates().Get(id);
    ASSERT_TRUE(state) << id;
    EXPECT_FALSE(state->AuthInProgress) << id;
    EXPECT_EQ(state->Error, "context deadline exceeded") << id;
  }
  EXPECT_TRUE(Has(Get("/login")->body, ">NEXT-0002<"));
  EXPECT_EQ(log_.Count({"Starting authentication polling", "component=webui_router"}), 2u);
}

// A load waits for a slow device-code start only within its bound; the start goes on without it and
// the next load shows its code. No lock is held meanwhile: /health and the Wi-Fi form are answered.
class SlowStartTest : public SetupPagesTest {
 protected:
  SlowStartTest() { login_wait_ = 300ms; }
};

TEST_F(SlowStartTest, LoadsWaitWithinTheirBoundAndTheStartGoesOn) {
  json slow_code = DeviceCode("LATE-0001");
  slow_code["delay_ms"] = 1500;
  auth_server_.Script({{kCode, {slow_code}}, {kToken, {Pending()}}});
  auto first = Get("/login");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(Location(first),
            "/error?message=The+account+service+has+not+answered+yet.+Please+reload+the+page+in+a+moment.");
  EXPECT_EQ(Get("/health")->status, 200);
  EXPECT_EQ(Get("/wifi/configure")->status, 200);
  const std::string session = SessionOf(*first);
  ASSERT_TRUE(
      corvane::testing::WaitUntil([&] { return log_.Has("Device authorization created successfully"); }));
  auto later = Get("/login", session);
  ASSERT_TRUE(later);
  EXPECT_TRUE(Has(later->body, ">LATE-0001<"));
  EXPECT_EQ(auth_server_.RequestsTo("POST", "/v1/oauth2/device/code").size(), 1u);
}

TEST_F(SetupPagesTest, TwoLoadsAtOnceShowTheCodeThatIsPolled) {
  json slow_code = DeviceCode("RACE-0001");
  slow_code["delay_ms"] = 300;
  auth_server_.Script({{kCode, {slow_code, DeviceCode("RACE-0002")}}, {kToken, {Pending()}}});
  std::optional<http::testing::RawResponse> a, b;
  const std::string same(32, 'e');  // of the issued form
  std::thread slow([&] { a = Get("/login", same); });
  ASSERT_TRUE(auth_server_.AwaitRequests(1));
  b = Get("/login", same);
  slow.join();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(log_.Count({"Starting authentication polling", "component=webui_router"}), 1u);
  // The authorization stored first is kept and polled; both pages show it.
  const auto polled = router_->authStates().Get(same);
  ASSERT_TRUE(polled && polled->DeviceAuth);
  EXPECT_TRUE(Has(a->body, ">" + polled->DeviceAuth->user_code + "<")) << polled->DeviceAuth->user_code;
  EXPECT_TRUE(Has(b->body, ">" + polled->DeviceAuth->user_code + "<"));
}

TEST_F(SetupPagesTest, ApprovalReachesTheStreamAndBindsTheDevice) {
  auth_server_.Script({{kCode, {DeviceCode("OKAY-0001")}},
                       {kToken,
                        {Reply(200, {{"access_token", "acc.ess.new"},
                                     {"refresh_token", "rt-new"},
                                     {"token_type", "Bearer"},
                                     {"expires_in", 3600}})}}});
  auto page = Get("/login");
  ASSERT_TRUE(page);
  const std::string session = SessionOf(*page);
  std::optional<http::testing::RawResponse> stream;
  std::thread reader([&] { stream = Get("/login/events", session); });
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return log_.Has("SSE connection established"); }));
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  clock_->Advance(5s);  // the first poll of the token endpoint
  reader.join();
  ASSERT_TRUE(stream);
  auto events = Events(stream->body);
  ASSERT_FALSE(events.empty()) << stream->body;
  EXPECT_EQ(events.back(), json({{"type", "complete"}})) << stream->body;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "progress");
    EXPECT_GT(events[i]["remaining"].get<int>(), 890);
  }
  EXPECT_TRUE(auth_->IsAuthenticated());
  EXPECT_EQ(router_->authStates().Get(session), nullptr);
  EXPECT_EQ(Location(Get("/login", session)), "/");
}

TEST_F(SetupPagesTest, RefusedLoginReportsItsOwnTextAsValidJSON) {
  auth_server_.Script(
      {{kCode, {DeviceCode("DENY-0001")}},
       {kToken,
        {Reply(400, {{"error", "access_denied"}, {"error_description", "user said \"no\" \\ twice"}})}}});
  auto page = Get("/login");
  ASSERT_TRUE(page);
  const std::string session = SessionOf(*page);
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  clock_->Advance(5s);
  ASSERT_TRUE(corvane::testing::WaitUntil([&] {
    auto s = router_->authStates().Get(session);
    return s && !router_->authStates().Read([&](const auto& e) { return e.at(session)->Error.empty(); });
  }));
  auto stream = Get("/login/events", session);
  ASSERT_TRUE(stream);
  auto events = Events(stream->body);
  ASSERT_EQ(events.size(), 1u) << stream->body;
  EXPECT_EQ(events[0]["type"], "error");
  EXPECT_TRUE(Has(events[0]["message"].get<std::string>(), "access_denied: user said \"no\" \\ twice"));
  EXPECT_EQ(router_->authStates().Get(session), nullptr);
  EXPECT_TRUE(log_.Has("SSE notified authentication error"));
  // The next visit starts afresh with a new code.
  auth_server_.Script({{kCode, {DeviceCode("NEXT-0002")}}, {kToken, {Pending()}}});
  EXPECT_TRUE(Has(Get("/login", session)->body, ">NEXT-0002<"));
}

TEST_F(SetupPagesTest, ExpiredCodeSendsNoProgressAndTheDeadlineEndsThePoll) {
  auth_server_.Script({{kCode, {DeviceCode("SOON-0001", 1)}}, {kToken, {Pending()}}});
  auto page = Get("/login");
  ASSERT_TRUE(page);
  auto stream = Get("/login/events", SessionOf(*page));
  ASSERT_TRUE(stream);
  auto events = Events(stream->body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error") << stream->body;
  EXPECT_EQ(events.back()["message"], "context deadline exceeded") << stream->body;
  // Under a second left: whole seconds are 0, and nothing comes once the code's time is up.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i], json({{"type", "progress"}, {"remaining", 0}}));
  }
  EXPECT_TRUE(log_.Has("Device authentication failed"));
}

TEST_F(SetupPagesTest, FinishedLoginsNoStreamReportedAreDroppedAfterTheirRetention) {
  auth_server_.Script({{kCode, {DeviceCode("SOON-0001", 1)}}, {kToken, {Pending()}}});
  std::vector<std::string> finished;
  for (int i = 0; i < 2; ++i) {
    auto page = Get("/login");
    ASSERT_TRUE(page);
    finished.push_back(SessionOf(*page));
  }
  for (const auto& id : finished) {
    ASSERT_TRUE(corvane::testing::WaitUntil(
        [&] {
          auto s = router_->authStates().Get(id);
          return s && !s->AuthInProgress;  // the code expired; no stream ever came for it
        },
        20s));
  }
  // The first one is older than the retention (the cookie's hour), the second is not.
  router_->authStates().Mutate([&](auto& entries) { entries[finished[0]]->StartTime -= 2h; });
  auth_server_.Script({{kCode, {DeviceCode("NEXT-0002")}}, {kToken, {Pending()}}});
  auto next = Get("/login");
  ASSERT_TRUE(next);
  EXPECT_EQ(router_->authStates().Get(finished[0]), nullptr);
  EXPECT_NE(router_->authStates().Get(finished[1]), nullptr);
  EXPECT_NE(router_->authStates().Get(SessionOf(*next)), nullptr);
}

TEST_F(SetupPagesTest, StreamWithoutAnEntryWaitsForBindingOrItsLimit) {
  auto timeout = Get("/login/events", "nobody");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->body, "data: {\"type\":\"error\",\"message\":\"Login timeout\"}\n\n");
  EXPECT_TRUE(log_.Has("SSE connection timed out"));

  std::optional<http::testing::RawResponse> stream;
  std::thread reader([&] { stream = Get("/login/events", "nobody"); });
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return log_.Count("SSE connection established") == 2; }));
  BindNow();
  reader.join();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->body, "data: {\"type\":\"complete\"}\n\n");
}

TEST_F(SetupPagesTest, StartFailuresShowTheConnectivityPageOrTheErrorPage) {
  auto modems = std::make_shared<FakeModemManager>();
  modem::ModemInfo info;
  info.status.state = "failed";
  info.status.failed_reason = "sim-missing";
  info.status.signal_quality = 0;
  info.threegpp.operator_name = "Op <1>";
  modems->modems = {std::make_shared<FakeModem>(info)};
  container_->Singleton(di::kModemManager, std::shared_ptr<modem::ModemManager>(modems));
  UseAuth("1");  // nothing listens: connection refused
  auto offline = Get("/login");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, 200);
  EXPECT_TRUE(Has(offline->body, "<title>Network Configuration Required - Corvane</title>"));
  EXPECT_TRUE(Has(offline->body, "Modem state: <strong>failed</strong>"));
  EXPECT_TRUE(Has(offline->body, "SIM card not detected - Please insert a SIM card"));
  EXPECT_TRUE(Has(offline->body, "Operator: Op &lt;1&gt;"));
  EXPECT_FALSE(Has(offline->body, "Signal strength"));
  EXPECT_TRUE(Has(offline->body, "href=\"/cellular/configure\""));

  modems->unavailable = true;
  EXPECT_TRUE(Has(Get("/login")->body, "No modem detected"));

  UseAuth(auth_server_.PortText());
  auth_server_.Script({{kCode, {Reply(503, {{"error", "unavailable"}})}}});
  auto refused = Get("/login");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 303);
  EXPECT_EQ(Location(refused), "/error?message=Failed+to+start+device+authorization");
}

TEST_F(SetupPagesTest, LogoutClearsEveryLoginAndAcceptsOnlyPOST) {
  auth_server_.Script(
      {{kCode, {DeviceCode("C-1"), DeviceCode("C-2"), DeviceCode("C-3")}}, {kToken, {Pending()}}});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get("/login")->status, 200);
  BindNow();
  auto get = Get("/logout");
  ASSERT_TRUE(get);
  EXPECT_FALSE(Has(get->body, "Device Unbound"));
  EXPECT_TRUE(auth_->IsAuthenticated());

  auto out = Post("/logout", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_TRUE(Has(out->body, "<title>Device Unbound - Corvane</title>"));
  EXPECT_TRUE(Has(out->body, "<span id=\"countdown\">3</span>"));
  EXPECT_TRUE(log_.Has("cleared_sessions=3"));
  EXPECT_FALSE(auth_->IsAuthenticated());
  EXPECT_TRUE(router_->authStates().Snapshot().empty());
  ASSERT_EQ(Post("/logout", "")->status, 200);
  EXPECT_TRUE(log_.Has("cleared_sessions=0"));
}

TEST_F(SetupPagesTest, NoOpenHotspotWithoutAPassphraseSetting) {
  {
    std::lock_guard lock(mu_);
    passphrase_.clear();
  }
  hotspot_->active = true;
  wifi_->on_connect = [this](const std::string&) { hotspot_->active = false; };  // the join takes the radio
  wifi_->connect_errors["Home"] = "failed to connect to network: timeout";
  ASSERT_EQ(Post("/wifi/configure", "wifi_ssid=Home")->status, 200);
  ASSERT_TRUE(
      corvane::testing::WaitUntil([&] { return log_.Has("Failed to restart hotspot after WiFi failure"); }));
  EXPECT_TRUE(log_.Has("hotspot passphrase not configured"));
  EXPECT_TRUE(hotspot_->Starts().empty());
}

TEST_F(SetupPagesTest, ShutdownEndsAJoinStillWaitingToStart) {
  hotspot_->active = true;
  ASSERT_EQ(Post("/wifi/configure", "wifi_ssid=Home&wifi_password=pw")->status, 200);
  router_->Shutdown();
  EXPECT_FALSE(log_.Has("still running at shutdown"));
  std::this_thread::sleep_for(300ms);  // past the join's delay
  EXPECT_TRUE(wifi_->Joins().empty());
}

TEST_F(SetupPagesTest, ShutdownEndsLoginPollsAndStreams) {
  auth_server_.Script({{kCode, {DeviceCode("LONG-0001")}}, {kToken, {Pending()}}});
  auto page = Get("/login");
  ASSERT_TRUE(page);
  std::optional<http::testing::RawResponse> stream;
  std::thread reader([&] { stream = Get("/login/events", SessionOf(*page)); });
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return log_.Has("SSE connection established"); }));
  const auto start = std::chrono::steady_clock::now();
  router_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(log_.Has("still running at shutdown"));
  reader.join();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(Has(stream->body, "complete"));
}

// --- Wi-Fi set-up ---

TEST_F(SetupPagesTest, WifiFormShowsTheUnavailablePageWithoutAUsableManager) {
  wifi_->scan_error = "failed to get devices: bus gone";
  auto failed = Get("/wifi/configure");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_TRUE(Has(failed->body, "<title>WiFi Service Unavailable</title>"));
  EXPECT_TRUE(Has(failed->body, "Platform Detected: <strong>linux</strong>"));
  EXPECT_TRUE(log_.Has("Failed to get available networks"));

  container_->Singleton(kWiFiSource.Name(), std::make_shared<int>(1));
  EXPECT_TRUE(Has(Get("/wifi/configure")->body, "WiFi Service Unavailable"));
  EXPECT_TRUE(log_.Has("WiFi service type assertion failed"));
  ASSERT_TRUE(container_->Remove(kWiFiSource.Name()));
  EXPECT_TRUE(Has(Get("/wifi/configure")->body, "WiFi Service Unavailable"));
  EXPECT_TRUE(log_.Has("WiFi manager not registered in container - NetworkManager may not be available"));
}

TEST_F(SetupPagesTest, WifiFormListsTheScanOrAsksForAName) {
  auto empty = Get("/wifi/configure");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Has(empty->body, "name=\"wifi_ssid\" placeholder=\"Enter WiFi network name\""));
  EXPECT_FALSE(Has(empty->body, "<select"));
  wifi_->networks = {"Home", "Cafe <Free>"};
  auto listed = Get("/wifi/configure?error=x");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(Has(listed->body,
                  "<option value=\"\">Choose a network...</option><option value=\"Home\">Home</option>"
                  "<option value=\"Cafe &lt;Free&gt;\">Cafe &lt;Free&gt;</option>"
                  "<option value=\"__custom__\">Other network...</option>"));
  EXPECT_TRUE(Has(listed->body, "name=\"custom_wifi_ssid\""));
  EXPECT_EQ(wifi_->scans.load(), 2);
}

TEST_F(SetupPagesTest, WifiSubmissionChecksTheNameAndJoinsAtOnceWithoutTheHotspot) {
  const std::string ssid32(32, 'a');
  std::string three_byte;
  for (int i = 0; i < 11; ++i) three_byte += "\xE2\x82\xAC";  // 33 bytes
  struct Case {
    std::string body;
    std::string location;
    std::string joined_ssid;  // empty: no join
    std::string joined_password;
  } cases[] = {
      {"wifi_ssid=__custom__&custom_wifi_ssid=+++",
       "/error?message=Custom+network+name+is+required+when+%27Other+network%27+is+selected", "", ""},
      {"wifi_ssid=__custom__&custom_wifi_ssid=+Hidden+Net+&wifi_password=pw", "/bind", "Hidden Net", "pw"},
      {"wifi_ssid=++", "/error?message=Please+select+or+enter+a+WiFi+network+name", "", ""},
      {"wifi_ssid=" + ssid32 + "&wifi_password=+spaced+", "/bind", ssid32, " spaced "},
      {"wifi_ssid=" + std::string(33, 'a'),
       "/error?message=WiFi+network+name+is+too+long+%28maximum+32+characters%29", "", ""},
      {"wifi_ssid=" + http::QueryEscape(three_byte),
       "/error?message=WiFi+network+name+is+too+long+%28maximum+32+characters%29", "", ""},
      {"wifi_ssid=%zz", "/error?message=Invalid+form+data", "", ""},
      {"wifi_ssid=Bad&wifi_password=wrong-pass",
       "/wifi/configure?error=Failed+to+connect+to+Bad.+Please+check+your+password+and+try+again.", "Bad",
       "wrong-pass"},
  };
  wifi_->connect_errors["Bad"] = "failed to connect to network: secrets were required";
  for (const auto& c : cases) {
    const auto before = wifi_->Joins().size();
    auto r = Post("/wifi/configure", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 303) << c.body;
    EXPECT_EQ(Location(r), c.location) << c.body;
    const auto joins = wifi_->Joins();
    if (c.joined_ssid.empty()) {
      EXPECT_EQ(joins.size(), before) << c.body;
    } else {
      ASSERT_EQ(joins.size(), before + 1) << c.body;
      EXPECT_EQ(joins.back(), std::make_pair(c.joined_ssid, c.joined_password)) << c.body;
    }
  }
  // Field values missing from the body come from the query.
  EXPECT_EQ(Location(Fetch(port_, "POST", "/wifi/configure?wifi_ssid=FromQuery", kForm, "wifi_password=x")),
            "/bind");
  EXPECT_EQ(wifi_->Joins().back().first, "FromQuery");
  for (const char* secret : {"wrong-pass", "spaced"}) EXPECT_FALSE(log_.Has(secret)) << secret;
}

TEST_F(SetupPagesTest, WifiSubmissionWithTheHotspotUpAnswersFirstAndRestartsTheHotspotOnFailure) {
  hotspot_->active = true;
  wifi_->on_connect = [this](const std::string&) { hotspot_->active = false; };  // the join takes the radio
  SetHostname("My_Drone.example.com");
  wifi_->connect_errors["Home"] = "failed to connect to network: timeout";
  auto r = Post("/wifi/configure", "wifi_ssid=Home&wifi_password=hunter2hunter2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(Has(r->body, "<title>Connecting to WiFi Network</title>"));
  EXPECT_TRUE(Has(r->body, "Available at <strong>http://my-drone.local:80</strong>"));
  EXPECT_TRUE(Has(r->body, "Connect your phone/computer to Home"));
  EXPECT_TRUE(Has(r->body, "href=\"/login\""));
  EXPECT_FALSE(Has(r->body, "hunter2"));
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return !hotspot_->Starts().empty(); }));
  EXPECT_EQ(wifi_->Joins(), (std::vector<std::pair<std::string, std::string>>{{"Home", "hunter2hunter2"}}));
  const auto start = hotspot_->Starts().front();
  EXPECT_EQ(start.SSID, "CorvaneDevice");
  EXPECT_EQ(start.Password, "setup-pass-123");
  EXPECT_EQ(start.Interface, "wlan0");
  ASSERT_TRUE(corvane::testing::WaitUntil(
      [&] { return log_.Has("Hotspot restarted successfully - user can try again"); }));
  EXPECT_TRUE(log_.Has("Failed to connect to WiFi: Home"));
  for (const char* secret : {"hunter2", "setup-pass"}) EXPECT_FALSE(log_.Has(secret)) << secret;

  // The address is the published HTTP service's.
  auto service = http::NewHttpServer(http::ServerConfig{":8080"}, log_.logger());
  container_->Singleton(di::kHttp, std::shared_ptr<http::Service>(service));
  wifi_->connect_errors.clear();
  hotspot_->active = true;
  auto again = Post("/wifi/configure", "wifi_ssid=Home");
  ASSERT_TRUE(again);
  EXPECT_TRUE(Has(again->body, "Available at <strong>http://my-drone.local:8080</strong>"));
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return log_.Has("Successfully connected to WiFi: Home"); }));
  EXPECT_EQ(hotspot_->Starts().size(), 1u);
}

// A join of either form holds the one join place until it ends: every other join asked for meanwhile
// is refused, whatever the route, and none is queued.
TEST_F(SetupPagesTest, OneWiFiJoinAtATimeWhicheverRouteAsks) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  wifi_->on_connect = [&](const std::string& ssid) {
    if (ssid != "Slow") return;
    std::unique_lock lock(gate_mu);
    gate_cv.wait_for(lock, 30s, [&] { return open; });
  };
  ASSERT_EQ(Post("/wifi/transition", "ssid=Slow")->status, 200);
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return log_.Has("Transition status: connecting"); }));
  auto transition = Post("/wifi/transition", "ssid=Other");
  ASSERT_TRUE(transition);
  EXPECT_EQ(transition->status, 409);
  EXPECT_EQ(transition->body, "WiFi join already in progress\n");
  const std::string refused = "/error?message=WiFi+join+already+in+progress";
  EXPECT_EQ(Location(Post("/wifi/configure", "wifi_ssid=Other")), refused);  // at once
  hotspot_->active = true;
  EXPECT_EQ(Location(Post("/wifi/configure", "wifi_ssid=Other")), refused);  // in the background
  hotspot_->active = false;
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(corvane::testing::WaitUntil(
      [&] { return log_.Has("Transition status: complete - Connected to Slow"); }));
  // Once it ended, the next join is taken.
  ASSERT_TRUE(
      corvane::testing::WaitUntil([&] { return Post("/wifi/transition", "ssid=Next")->status == 200; }));
  ASSERT_TRUE(corvane::testing::WaitUntil(
      [&] { return log_.Has("Transition status: complete - Connected to Next"); }));
  EXPECT_EQ(wifi_->Joins(), (std::vector<std::pair<std::string, std::string>>{{"Slow", ""}, {"Next", ""}}));
}

// 300 submissions with the hotspot up whose joins all fail: one join runs at a time, the hotspot is
// brought back at most once per join and never while it is still up, and no task is left behind.
TEST_F(SetupPagesTest, SubmissionFloodWithTheHotspotUpRestartsItOncePerJoinAtMost) {
  hotspot_->active = true;
  std::atomic<bool> takes_radio{false};
  wifi_->on_connect = [&](const std::string&) {
    if (takes_radio) hotspot_->active = false;
  };
  wifi_->connect_errors["Home"] = "failed to connect to network: no such network";
  const long threads_before = corvane::testing::SelfStatusField("Threads");
  int shown = 0;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto r = Post("/wifi/configure", "wifi_ssid=Home&wifi_password=pw");
    ASSERT_TRUE(r);
    if (r->status == 200) ++shown;
    if (Location(r) == "/error?message=WiFi+join+already+in+progress") ++refused;
  }
  EXPECT_EQ(shown + refused, 300);
  EXPECT_GE(shown, 1);
  const long threads_during = corvane::testing::SelfStatusField("Threads");
  ASSERT_TRUE(
      corvane::testing::WaitUntil([&] { return wifi_->Joins().size() == static_cast<std::size_t>(shown); }));
  ASSERT_TRUE(corvane::testing::WaitUntil(
      [&] { return log_.Count("Hotspot still up after WiFi connection failure; not restarted") == shown; }));
  // A join that failed before it took the radio never restarts the hotspot that is still up.
  EXPECT_TRUE(hotspot_->Starts().empty());
  // One that took the radio brings it back, once.
  takes_radio = true;
  ASSERT_TRUE(
      corvane::testing::WaitUntil([&] { return Post("/wifi/configure", "wifi_ssid=Home")->status == 200; }));
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return hotspot_->Starts().size() == 1u; }));
  std::cout << "submission flood: " << shown << " joins, " << refused << " refused; threads "
            << threads_before << " -> " << threads_during << "\n";
  EXPECT_LE(threads_during - threads_before, 4);
}

// A failed join's message comes back on the form as its error, escaped; without one the form has none.
TEST_F(SetupPagesTest, FailedJoinShowsItsMessageOnTheForm) {
  wifi_->networks = {"Home"};
  wifi_->connect_errors["Cafe <b>"] = "failed to connect to network: secrets were required";
  const std::string location = Location(Post("/wifi/configure", "wifi_ssid=Cafe+%3Cb%3E&wifi_password=x"));
  ASSERT_TRUE(location.starts_with("/wifi/configure?error=")) << location;
  auto page = Get(location);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(Has(page->body, "role=\"alert\"")) << page->body;
  EXPECT_TRUE(Has(page->body,
                  "<p>Failed to connect to Cafe &lt;b&gt;. Please check your password and try again.</p>"));
  EXPECT_TRUE(Has(page->body, "<option value=\"Home\">Home</option>"));  // the form, from a new scan
  auto plain = Get("/wifi/configure");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(Has(plain->body, "role=\"alert\""));
  EXPECT_FALSE(Has(plain->body, "Failed to connect"));
}

// Scanned names that are not text are shown as valid UTF-8 and still chosen by their exact bytes.
TEST_F(SetupPagesTest, ScannedNamesThatAreNotTextAreShownValidAndJoinedByTheirBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string ssid;
    std::string label;  // as the choice shows it
  } cases[] = {
      {"Home", "Home"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"bad\xFF\xFE", "bad\\xFF\\xFE"},
      {"nul\0x"s, "nul\\x00x"},
      {"half\xE2\x82", "half\\xE2\\x82"},
      {"__ssid_bytes__:41", "__ssid_bytes__:41"},  // looks encoded, is a name
  };
  for (const auto& c : cases) wifi_->networks.push_back(c.ssid);
  auto page = Get("/wifi/configure");
  ASSERT_TRUE(page);
  std::string_view rest = page->body;
  while (!rest.empty()) {
    const std::size_t n = base::utf8::SequenceLength(rest);
    ASSERT_NE(n, 0u) << "not UTF-8 at " << (page->body.size() - rest.size());
    ASSERT_NE(rest.front(), '\0');
    rest.remove_prefix(n);
  }
  for (const auto& c : cases) {
    std::smatch m;
    const std::regex option("<option value=\"([^\"]*)\">" +
                            std::regex_replace(c.label, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
                            "</option>");
    ASSERT_TRUE(std::regex_search(page->body, m, option)) << c.label;
    const std::string value = m[1];
    auto joined = Post("/wifi/configure", "wifi_ssid=" + http::QueryEscape(value));
    EXPECT_EQ(Location(joined), "/bind") << c.label;
    ASSERT_FALSE(wifi_->Joins().empty());
    EXPECT_EQ(wifi_->Joins().back().first, c.ssid) << c.label;
  }
  // The name of a join shown back on a page is valid text too.
  hotspot_->active = true;
  auto shown = Post("/wifi/configure", "wifi_ssid=" + http::QueryEscape(templates::SSIDChoice("x\xFFy")));
  ASSERT_TRUE(shown);
  EXPECT_TRUE(Has(shown->body, "Connect your phone/computer to x\xEF\xBF\xBDy"));
}

// Event streams and slow pages each take a place of their kind, a client at most its share: at a
// bound the next one is refused at once, and /health, the other kinds and other clients are still
// answered. Loads of the Wi-Fi form meanwhile share one scan.
class LongRequestsTest : public SetupPagesTest {
 protected:
  LongRequestsTest() { stream_limit_ = 60s; }
  // A held request from `from` (nullptr: 127.0.0.1) and its status once its head came (0: none).
  int Hold(const std::string& request, const char* from = nullptr) {
    auto c = std::make_unique<http::testing::RawClient>();
    if (!c->Connect(port_, from) || !c->Send(request)) return 0;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      got += c->ReadAll(50ms);
    held_.push_back(std::move(c));
    return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
  }
  std::vector<std::unique_ptr<http::testing::RawClient>> held_;
};

TEST_F(LongRequestsTest, StreamsAndSlowPagesCannotTakeEveryPlace) {
  auth_server_.Script({{kCode, {DeviceCode("HOLD-0001")}}, {kToken, {Pending()}}});
  const std::string session = SessionOf(*Get("/login"));
  ASSERT_NE(session, "");
  const std::string busy = "Service Unavailable: too many long-lived requests\n";
  const std::string transition = "GET /wifi/transition/events?ssid=Held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string login =
      "GET /login/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session_id=" + session + "\r\n\r\n";
  // One client: its share of each stream kind, then 503 for that kind only.
  for (std::size_t i = 0; i < kStreamShare; ++i) {
    ASSERT_EQ(Hold(transition, "127.0.0.2"), 200) << i;
    ASSERT_EQ(Hold(login, "127.0.0.2"), 200) << i;
  }
  EXPECT_EQ(Hold(transition, "127.0.0.2"), 503);
  EXPECT_EQ(Hold(login, "127.0.0.2"), 503);
  // Other clients fill the Wi-Fi progress streams' places; the login streams keep theirs.
  for (std::size_t i = kStreamShare; i < kStreamPlaces; ++i) {
    const std::string from = "127.0.0." + std::to_string(3 + i);
    ASSERT_EQ(Hold(transition, from.c_str()), 200) << from;
  }
  ASSERT_TRUE(corvane::testing::WaitUntil(
      [&] { return router_->streamPlacesTaken() == kStreamPlaces + kStreamShare; }));
  auto refused = Get("/wifi/transition/events?ssid=More");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, busy);
  EXPECT_EQ(Hold(login), 200);
  EXPECT_EQ(Get("/health")->status, 200);
  EXPECT_EQ(Get("/wifi/configure")->status, 200);

  // Scans that hang: one client's form loads take its share and wait on one scan; the dashboard
  // and other clients' form loads are still served.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  wifi_->on_scan = [&] {
    std::unique_lock lock(gate_mu);
    gate_cv.wait_for(lock, 30s, [&] { return open; });
  };
  const int scans_before = wifi_->scans.load();
  std::vector<std::thread> scans;
  std::atomic<int> served{0};
  for (std::size_t i = 0; i < kSlowPageShare; ++i) {
    scans.emplace_back([&] {
      if (auto r = Get("/wifi/configure", "", "127.0.0.2"); r && r->status == 200) ++served;
    });
  }
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return wifi_->scans.load() == scans_before + 1; }));
  auto more = Get("/wifi/configure", "", "127.0.0.2");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->status, 503) << more->body;
  EXPECT_EQ(more->body, busy);
  EXPECT_EQ(Get("/", "", "127.0.0.2")->status, 200);  // the dashboard has places of its own
  EXPECT_EQ(Get("/health")->status, 200);
  scans.emplace_back([&] {
    if (auto r = Get("/wifi/configure"); r && r->status == 200) ++served;
  });
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  for (auto& t : scans) t.join();
  EXPECT_EQ(served.load(), static_cast<int>(kSlowPageShare) + 1);
  EXPECT_LE(wifi_->scans.load(), scans_before + 2);  // the operator's load came during or after the scan
  held_.clear();
}

TEST_F(SetupPagesTest, MDNSNameCases) {
  struct Case {
    std::optional<std::string> host;
    std::string want;
  } cases[] = {{"My_Host.example.com", "my-host.local"},
               {"drone", "drone.local"},
               {"a b+c", "a-b-c.local"},
               {std::nullopt, "corvane.local"}};
  for (const auto& c : cases) {
    SetHostname(c.host);
    EXPECT_EQ(router_->getMDNSHostname(), c.want);
  }
}

TEST_F(SetupPagesTest, TransitionRefusesMissingNamesAndAcceptsOnlyPOST) {
  auto none = Post("/wifi/transition", "password=x");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(none->body, "SSID is required\n");
  EXPECT_EQ(Post("/wifi/transition", "ssid=%zz")->body, "Invalid form data\n");
  auto stream = Get("/wifi/transition/events");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 400);
  EXPECT_EQ(stream->body, "SSID parameter required\n");
  auto get = Get("/wifi/transition?ssid=Home&password=x");  // the main page's catch-all answers
  ASSERT_TRUE(get);
  EXPECT_FALSE(Has(get->body, "WiFi transition started"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(wifi_->Joins().empty());
  EXPECT_TRUE(router_->transitionStates().Snapshot().empty());
}

// The form's limit holds before anything is stored: 32 bytes of name, not 33.
TEST_F(SetupPagesTest, TransitionKeepsTheNameLimitAndDropsEndedJoins) {
  auto too_long = Post("/wifi/transition", "ssid=" + std::string(33, 'n'));
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->status, 400);
  EXPECT_EQ(too_long->body, "WiFi network name is too long (maximum 32 characters)\n");
  std::string euros;  // 11 three-byte characters
  for (int i = 0; i < 11; ++i) euros += "%E2%82%AC";
  auto three_byte = Post("/wifi/transition", "ssid=" + euros);
  ASSERT_TRUE(three_byte);
  EXPECT_EQ(three_byte->status, 400);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(wifi_->Joins().empty());
  EXPECT_TRUE(router_->transitionStates().Snapshot().empty());

  const std::string longest(32, 'L');
  ASSERT_EQ(Post("/wifi/transition", "ssid=" + longest)->status, 200);
  ASSERT_TRUE(corvane::testing::WaitUntil(
      [&] { return log_.Has("Transition status: complete - Connected to " + longest); }));
  // A finished join that no stream reported is dropped once its retention has passed.
  router_->updateTransitionStatus("transition_Old_1700000000", "error", "Failed to connect to Old", "gone");
  EXPECT_EQ(router_->transitionStates().Snapshot().size(), 2u);
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    std::this_thread::sleep_for(50ms);
    router_->updateTransitionStatus("transition_New_1700000001", "connecting", "Connecting to New...", "");
    dropped = router_->transitionStates().Snapshot().size() == 1u;
  }
  EXPECT_TRUE(dropped);
  EXPECT_NE(router_->transitionStates().Get("transition_New_1700000001"), nullptr);
}

TEST_F(SetupPagesTest, TransitionStreamReportsItsOwnSSIDOnly) {
  auto started = Post("/wifi/transition", "ssid=Home_5G&password=pw5");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  EXPECT_EQ(started->Header("content-type"), "application/json");
  EXPECT_EQ(started->body, "{\"message\":\"WiFi transition started\",\"success\":true}\n");
  ASSERT_TRUE(corvane::testing::WaitUntil(
      [&] { return log_.Has("Transition status: complete - Connected to Home_5G"); }));
  EXPECT_TRUE(
      std::regex_match(started->Header("set-cookie"),
                       std::regex("wifi_join=[0-9a-f]{32}; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax")))
      << started->Header("set-cookie");
  // A stream for "Home" does not take the join to "Home_5G", nor does a stream of another browser.
  auto other = GetAsJoiner("/wifi/transition/events?ssid=Home", *started);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "data: {\"type\":\"error\",\"message\":\"Transition timeout\"}\n\n");
  auto stranger = Get("/wifi/transition/events?ssid=Home_5G");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->body, "data: {\"type\":\"error\",\"message\":\"Transition timeout\"}\n\n");
  auto own = GetAsJoiner("/wifi/transition/events?ssid=Home_5G", *started);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, "data: {\"type\":\"complete\",\"message\":\"Connected to Home_5G\"}\n\n");
  EXPECT_TRUE(router_->transitionStates().Snapshot().empty());
  EXPECT_FALSE(log_.Has("pw5"));
}

TEST_F(SetupPagesTest, TransitionStreamRepeatsProgressAndEndsWithTheJoinsOwnError) {
  router_->updateTransitionStatus("transition_Cafe_1700000000", "connecting", "Connecting to Cafe...", "");
  http::testing::RawClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send(
      "GET /wifi/transition/events?ssid=Cafe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string raw;
  ASSERT_TRUE(corvane::testing::WaitUntil([&] {
    raw += client.ReadAll(50ms);
    std::size_t n = 0;
    for (std::size_t p = 0; (p = raw.find("\"progress\"", p)) != std::string::npos; ++p) ++n;
    return n >= 2;  // reported again on the next tick
  }));
  router_->updateTransitionStatus("transition_Cafe_1700000000", "error", "Failed to connect to Cafe",
                                  "failed to connect to network: no \"secrets\"");
  raw += client.ReadAll(10s);
  auto stream = std::optional<http::testing::RawResponse>(http::testing::RawResponse{200, {}, raw});
  auto events = Events(stream->body);
  ASSERT_GE(events.size(), 2u) << stream->body;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i],
              json({{"type", "progress"}, {"step", "connecting"}, {"message", "Connecting to Cafe..."}}));
  }
  EXPECT_EQ(events.back(),
            json({{"type", "error"}, {"message", "failed to connect to network: no \"secrets\""}}));
  EXPECT_TRUE(router_->transitionStates().Snapshot().empty());
}

TEST_F(SetupPagesTest, TransitionWithoutAManagerOrAFailedStatusEndsInError) {
  wifi_->status_error = "failed to connect to network: no Wi-Fi connection";
  auto first = Post("/wifi/transition", "ssid=Lab");
  ASSERT_EQ(first->status, 200);
  auto stream = GetAsJoiner("/wifi/transition/events?ssid=Lab", *first);
  ASSERT_TRUE(stream);
  EXPECT_EQ(Events(stream->body).back(),
            json({{"type", "error"}, {"message", "failed to connect to network: no Wi-Fi connection"}}));
  ASSERT_TRUE(container_->Remove(kWiFiSource.Name()));
  auto second = Post("/wifi/transition", "ssid=Lab");
  ASSERT_EQ(second->status, 200);
  auto missing = GetAsJoiner("/wifi/transition/events?ssid=Lab", *second);
  ASSERT_TRUE(missing);
  EXPECT_EQ(Events(missing->body).back(), json({{"type", "error"}, {"message", "failed get wifi manager"}}));
}

// --- Requests from other sites ---

// A page of another origin cannot unbind the device, change its network or start a join; the
// device's own pages, and clients that are no web page at all, still can.
TEST_F(SetupPagesTest, StateChangingRequestsFromAnotherOriginAreRefused) {
  BindNow();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string own = "http://" + host;
  auto post = [&](const std::string& target, const std::string& body, const std::string& headers) {
    http::testing::RawClient c;
    if (!c.Connect(port_)) return std::optional<http::testing::RawResponse>();
    c.Send("POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + kForm + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return c.ReadResponse();
  };
  const std::vector<std::string> foreign = {
      "Origin: http://evil.example\r\n",
      "Origin: http://127.0.0.1:" + std::to_string(port_ + 1) + "\r\n",
      "Origin: https://" + host + "\r\n",
      "Origin: null\r\n",
      "Referer: http://evil.example/" + host + "\r\n",
      "Origin: http://evil.example\r\nReferer: " + own + "/\r\n",  // Origin decides when present
  };
  const std::vector<std::pair<std::string, std::string>> forms = {{"/logout", ""},
                                                                  {"/wifi/configure", "wifi_ssid=Evil"},
                                                                  {"/wifi/transition", "ssid=Evil"},
                                                                  {"/cellular/configure", "apn=evil"}};
  for (const auto& headers : foreign) {
    for (const auto& [target, body] : forms) {
      auto r = post(target, body, headers);
      ASSERT_TRUE(r) << target << " " << headers;
      EXPECT_EQ(r->status, 403) << target << " " << headers;
      EXPECT_EQ(r->body, "Forbidden: cross-origin request\n") << target << " " << headers;
    }
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(auth_->IsAuthenticated());
  EXPECT_TRUE(wifi_->Joins().empty());
  EXPECT_TRUE(router_->transitionStates().Snapshot().empty());
  // Reading is not changing: a page of another site may still link here.
  auto read = Fetch(port_, "GET", "/health", "Origin: http://evil.example\r\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);

  // The device's own origin, by Origin or by Referer, and a client that names none.
  for (const std::string& headers :
       {"Origin: " + own + "\r\n", "Referer: " + own + "/wifi/configure\r\n",
        std::string("Origin: HTTP://127.0.0.1:" + std::to_string(port_) + "\r\n"), std::string()}) {
    auto r = post("/wifi/transition", "ssid=Own", headers);
    ASSERT_TRUE(r) << headers;
    // Past the origin check: the join starts, or waits its turn behind the previous one (409).
    EXPECT_TRUE(r->status == 200 || r->status == 409) << r->status << " " << headers;
  }
  auto out = post("/logout", "", "Origin: " + own + "\r\n");
  ASSERT_TRUE(out);
  EXPECT_TRUE(Has(out->body, "Device Unbound Successfully"));
  EXPECT_FALSE(auth_->IsAuthenticated());
}

// The device's own names, the mDNS one from the host name of the moment; any other is refused before
// the page runs.
TEST_F(SetupPagesTest, OnlyTheDevicesOwnNamesReachThePages) {
  auto get = [&](const std::string& host) {
    return Fetch(port_, "GET", "/error?message=seen", "", "", host);
  };
  for (const std::string& host : std::vector<std::string>{"drone-7.local", "DRONE-7.local:8080",
                                                          "corvane.local", "localhost", "[::1]:80"}) {
    auto r = get(host);
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200) << host;
  }
  SetHostname("Renamed_Drone.example.com");
  for (const std::string& host :
       std::vector<std::string>{"drone-7.local", "renamed-drone.example.com", "drone-7", "::1", "[::1"}) {
    auto r = get(host);
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 421) << host;
    EXPECT_EQ(r->body, "Misdirected Request: unknown host\n") << host;
  }
  EXPECT_EQ(get("renamed-drone.local")->status, 200);
}

// --- Cellular set-up ---

class CellularPageTest : public SetupPagesTest {
 protected:
  void SetUp() override {
    SetupPagesTest::SetUp();
    container_->Singleton(kCellularStatusSource, std::shared_ptr<CellularStatusSource>(cellular_));
    container_->Singleton(kNetworkStatusSource, std::shared_ptr<NetworkStatusSource>(network_));
  }
  std::shared_ptr<FakeCellular> cellular_ = std::make_shared<FakeCellular>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
};

TEST_F(CellularPageTest, SubmissionReadsTheFieldsAsTyped) {
  struct Case {
    std::string body;
    std::string location;
    std::optional<network::ModemConfig> want;
  } cases[] = {
      {"apn=+++&auto_connect=true", "/error?message=APN+is+required", std::nullopt},
      {"apn=+internet+&username=+me+&password=+p%40ss+&pin=+1234+&auto_connect=true", "/",
       network::ModemConfig{"internet", "me", " p@ss ", "1234", "", true}},
      {"apn=internet", "/", network::ModemConfig{"internet", "", "", "", "", false}},
      {"apn=internet&auto_connect=on", "/", network::ModemConfig{"internet", "", "", "", "", false}},
      {"apn=internet&auto_connect=TRUE", "/", network::ModemConfig{"internet", "", "", "", "", false}},
      {"apn=%zz", "/error?message=Invalid+form+data", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto before = cellular_->Connects().size();
    auto r = Post("/cellular/configure", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 303) << c.body;
    EXPECT_EQ(Location(r), c.location) << c.body;
    const auto connects = cellular_->Connects();
    if (!c.want) {
      EXPECT_EQ(connects.size(), before) << c.body;
      continue;
    }
    ASSERT_EQ(connects.size(), before + 1) << c.body;
    const auto& got = connects.back();
    EXPECT_EQ(got.APN, c.want->APN) << c.body;
    EXPECT_EQ(got.Username, c.want->Username) << c.body;
    EXPECT_EQ(got.Password, c.want->Password) << c.body;
    EXPECT_EQ(got.PIN, c.want->PIN) << c.body;
    EXPECT_EQ(got.ModemPath, "") << c.body;
    EXPECT_EQ(got.AutoConnect, c.want->AutoConnect) << c.body;
  }
  EXPECT_TRUE(log_.Has("Successfully configured cellular connection with APN: internet"));
  for (const char* secret : {"p@ss", "1234"}) EXPECT_FALSE(log_.Has(secret)) << secret;
}

TEST_F(CellularPageTest, SubmissionFailuresGoToTheErrorPage) {
  cellular_->connect_error = "failed to connect to cellular network: timeout waiting for connection state 2";
  EXPECT_EQ(
      Location(Post("/cellular/configure", "apn=internet")),
      "/error?message=Failed+to+connect+to+cellular+network.+Please+check+your+APN+settings+and+try+again.");
  EXPECT_TRUE(log_.Has("Failed to connect to cellular network"));
  container_->Singleton(kCellularStatusSource.Name(), std::make_shared<int>(2));
  EXPECT_EQ(Location(Post("/cellular/configure", "apn=internet")),
            "/error?message=Cellular+service+unavailable");
  EXPECT_TRUE(log_.Has("Cellular service type assertion failed"));
  ASSERT_TRUE(container_->Remove(kCellularStatusSource.Name()));
  EXPECT_EQ(Location(Post("/cellular/configure", "apn=internet")),
            "/error?message=Cellular+service+is+not+available+on+this+device");
  EXPECT_TRUE(log_.Has("Cellular manager not registered in container"));
}

TEST_F(CellularPageTest, FormIsPrefilledFromTheActiveProfileButNeverWithSecrets) {
  auto value_of = [](const std::string& page, const std::string& id) {
    std::smatch m;
    std::regex re("id=\"" + id + "\"[^>]*value=\"([^\"]*)\"");
    return std::regex_search(page, m, re) ? std::string(m[1]) : std::string("<none>");
  };
  auto checked = [](const std::string& page) { return Has(page, "value=\"true\" checked>"); };

  auto empty = Get("/cellular/configure");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_TRUE(Has(empty->body, "<title>Configure Cellular</title>"));
  EXPECT_EQ(value_of(empty->body, "apn"), "");
  EXPECT_TRUE(checked(empty->body));
  EXPECT_TRUE(Has(empty->body, "placeholder=\"e.g., internet, fast.t-mobile.com\""));

  cellular_->status.connected = true;
  cellular_->status.connection_name = "My Carrier";
  ConnectionProfile wifi{true, "Home", false, std::nullopt, std::nullopt, std::nullopt};
  ConnectionProfile unreadable;
  ConnectionProfile mine{true, "My Carrier", true, "apn<\"x\">", "bob", false};
  network_->profiles = {wifi, unreadable, mine};
  auto prefilled = Get("/cellular/configure");
  ASSERT_TRUE(prefilled);
  EXPECT_EQ(value_of(prefilled->body, "apn"), "apn&lt;&#34;x&#34;&gt;");
  EXPECT_EQ(value_of(prefilled->body, "username"), "bob");
  EXPECT_EQ(value_of(prefilled->body, "password"), "");
  EXPECT_EQ(value_of(prefilled->body, "pin"), "");
  EXPECT_FALSE(checked(prefilled->body));

  // A profile named "cellular" listed first wins; without autoconnect the box is ticked.
  network_->profiles = {{true, "Cellular-internet", true, "internet", std::nullopt, std::nullopt}, mine};
  auto first = Get("/cellular/configure");
  EXPECT_EQ(value_of(first->body, "apn"), "internet");
  EXPECT_TRUE(checked(first->body));

  network_->fail_profiles = true;
  EXPECT_EQ(value_of(Get("/cellular/configure")->body, "apn"), "");
}

}  // namespace
}  // namespace corvane::webui
