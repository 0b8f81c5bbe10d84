#include "domain/auth/oauth2_service.h"

#include <gtest/gtest.h>

#include <future>

#include "domain/auth/test_util.h"
#include "peers/fake_device_auth.h"
#include "support/subprocess.h"

namespace corvane::auth {
namespace {

using corvane::testing::FakeDeviceAuth;
using corvane::testing::MakeJwt;
using json = nlohmann::json;
using namespace std::chrono_literals;

const char* kCode = "POST /v1/oauth2/device/code";
const char* kToken = "POST /v1/oauth2/device/token";
const char* kRefresh = "POST /v1/oauth2/device/refresh";
const char* kRevoke = "POST /v1/oauth2/device/revoke";

json Reply(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }
json Pending() { return Reply(400, {{"error", "authorization_pending"}}); }
json Granted(const std::string& access, const std::string& refresh = "rt-new") {
  return Reply(200, {{"access_token", access},
                     {"refresh_token", refresh},
                     {"token_type", "Bearer"},
                     {"expires_in", 3600},
                     {"scope", "device"}});
}

TEST(UrlTest, SchemeFollowsThePortTextAndThePortIsAlwaysWritten) {
  EXPECT_EQ(buildAPIURL("api.example", "443", "/v1/x"), "https://api.example:443/v1/x");
  EXPECT_EQ(buildAPIURL("api.example", "8080", "v1/x"), "http://api.example:8080/v1/x");
  EXPECT_EQ(buildAPIURL("api.example", "0443", "/v1/x"), "http://api.example:0443/v1/x");
  EXPECT_EQ(buildAPIURL("h", "80", ""), "http://h:80");
  EXPECT_EQ(EscapePathSegment("ab-C_9.~/?#% x"), "ab-C_9.~%2F%3F%23%25%20x");
}

class OAuth2Test : public ::testing::Test {
 protected:
  OAuth2Test() { Build(server_.PortText()); }

  void Build(const std::string& port, const std::string& host = "127.0.0.1", HttpOptions http = {}) {
    logger_ = testing::CaptureLogger(log_);
    tokens_ = std::make_shared<TokenManager>(logger_, ring_.Ring(), clock_);
    CloudEndpoint endpoint{host, port, std::move(http)};
    oauth_ = std::make_shared<OAuth2Service>(logger_, endpoint, tokens_, clock_);
    revoke_ = std::make_shared<RevocationService>(logger_, endpoint, tokens_);
  }

  void StoreLogin(const std::string& access = "a.b.c", const std::string& refresh = "rt-old") {
    ASSERT_TRUE(tokens_->SaveTokens({access, refresh, "Bearer", 3600, "", "", ""}));
  }

  // Runs a polling run on its own thread; Step() drives its clock.
  std::future<base::Status> Poll(DeviceCodeResponse r, base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, r, ctx] { return oauth_->CompleteAuthentication(ctx, r); });
  }
  static bool Ready(const std::future<base::Status>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }
  std::chrono::nanoseconds Step(const std::future<base::Status>& f) {
    return testing::Step(*clock_, [&] { return Ready(f); });
  }

  FakeDeviceAuth server_;
  testing::TempKeyring ring_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<testing::CapturedOutput> log_;
  logging::Logger logger_;
  std::shared_ptr<TokenManager> tokens_;
  std::shared_ptr<OAuth2Service> oauth_;
  std::shared_ptr<RevocationService> revoke_;
};

TEST_F(OAuth2Test, DeviceCodeRequestCarriesTheStoredDeviceIdAndOnlyOurHeaders) {
  server_.Script({{kCode,
                   {Reply(200, {{"device_code", "DC-1"},
                                {"user_code", "ABCD-EFGH"},
                                {"verification_uri", "https://example/device"},
                                {"verification_uri_complete", "https://example/device?c=ABCD-EFGH"},
                                {"expires_in", 900},
                                {"interval", 5}})}}});
  auto first = oauth_->StartDeviceAuthorization();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->device_code, "DC-1");
  EXPECT_EQ(first->verification_uri_complete, "https://example/device?c=ABCD-EFGH");
  EXPECT_EQ(first->expires_in, 900);

  ASSERT_TRUE(ring_.Ring()->Set(kDeviceIDKey, "dev-7"));
  ASSERT_TRUE(oauth_->StartDeviceAuthorization());
  auto sent = server_.RequestsTo("POST", "/v1/oauth2/device/code");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], R"({"client_id":"corvane-agent","scope":"device"})");
  EXPECT_EQ(sent[1]["body"], R"({"client_id":"corvane-agent","scope":"device","device_id":"dev-7"})");
  EXPECT_EQ(FakeDeviceAuth::Header(sent[0], "Content-Type"), "application/json");
  for (const auto& h : sent[0]["headers"]) {
    std::string name = h[0];
    EXPECT_TRUE(name == "Host" || name == "Content-Type" || name == "Content-Length") << name;
  }
  EXPECT_EQ(log_->Count({"Including existing device ID in authorization request", "device_id=dev-7"}), 1u);
}

TEST_F(OAuth2Test, DeviceCodeFailuresAreClassified) {
  struct Case {
    json reply;
    std::string type;
    int status;
  } cases[] = {{Reply(503, {{"error", "x"}}), "network", 503},
               {Reply(401, json::object()), "unauthorized", 401},
               {Reply(403, json::object()), "forbidden", 403},
               {Reply(404, json::object()), "not_found", 404},
               {Reply(429, json::object()), "unknown", 429}};
  for (const auto& c : cases) {
    server_.Script({{kCode, {c.reply}}});
    auto r = oauth_->StartDeviceAuthorization();
    ASSERT_FALSE(r);
    const AuthError* a = AsAuthError(r.error());
    ASSERT_NE(a, nullptr) << r.error().Message();
    EXPECT_EQ(a->Type, c.type);
    EXPECT_EQ(a->StatusCode, c.status);
    EXPECT_EQ(a->Message, "failed to get device code");
    EXPECT_FALSE(a->Err.has_value());
  }
  server_.Script({{kCode, {{{"status", 200}, {"body", "<html>"}}}}});
  auto bad = oauth_->StartDeviceAuthorization();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed to decode device authorization response: ", 0), 0u);
  EXPECT_EQ(AsAuthError(bad.error()), nullptr);
}

TEST_F(OAuth2Test, UnreachableCloudGivesNetworkErrorsInTheUsualWording) {
  int port = testing::ClosedPort();
  Build(std::to_string(port));
  std::string target = fmt::format("http://127.0.0.1:{}", port);
  std::string refused = fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port);

  auto code = oauth_->StartDeviceAuthorization();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().Message(),
            "auth error [network]: network communication failed: failed to request device code: Post \"" +
                target + "/v1/oauth2/device/code\": " + refused);
  StoreLogin();
  auto refresh = oauth_->RefreshTokens();
  ASSERT_FALSE(refresh);
  const AuthError* a = AsAuthError(refresh.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Type, "network");
  EXPECT_EQ(a->StatusCode, 0);
  EXPECT_EQ(a->Message, "network communication failed");
  EXPECT_EQ(a->Err->Message(),
            "failed to refresh tokens: Post \"" + target + "/v1/oauth2/device/refresh\": " + refused);
  EXPECT_TRUE(base::Is(refresh.error(), ErrNetworkFailure()));

  // The cancellation URL holds the device code: it shows masked.
  auto cancel = oauth_->CancelAuthorization("SECRET-DEVICE-CODE");
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().Message(), "failed to cancel device authorization: Delete \"" + target +
                                          "/v1/oauth2/device/***\": " + refused);
  EXPECT_EQ(log_->All().find("SECRET-DEVICE-CODE"), std::string::npos);
}

TEST_F(OAuth2Test, DroppedConnectionIsANetworkFailure) {
  StoreLogin();
  server_.Script({{kRefresh, {{{"drop", true}}}}});
  auto r = oauth_->RefreshTokens();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNetworkFailure())) << r.error().Message();
  EXPECT_NE(r.error().Message().find("EOF"), std::string::npos) << r.error().Message();
}

TEST_F(OAuth2Test, RefreshSavesTokensAndClassifiesRefusals) {
  StoreLogin(MakeJwt({{"n", 1}}), "rt-old");
  server_.Script({{kRefresh,
                   {Reply(200, {{"access_token", MakeJwt({{"n", 2}})}, {"expires_in", 7200}}),
                    Reply(401, {{"error", "invalid_grant"}}),
                    Reply(200, {{"error", "invalid_grant"}, {"error_description", "spent"}}),
                    Reply(200, {{"token_type", "Bearer"}})}}});
  auto ok = oauth_->RefreshTokens();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*tokens_->GetAccessToken(), MakeJwt({{"n", 2}}));
  EXPECT_EQ(*tokens_->GetRefreshToken(), "rt-old");  // not rotated by this cloud
  EXPECT_EQ(server_.RequestsTo("POST", "/v1/oauth2/device/refresh")[0]["body"],
            R"({"grant_type":"refresh_token","refresh_token":"rt-old","client_id":"corvane-agent"})");

  auto refused = oauth_->RefreshTokens();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "auth error [unauthorized]: token refresh failed");
  EXPECT_TRUE(AsAuthError(refused.error())->IsRecoverable());

  auto in_body = oauth_->RefreshTokens();
  ASSERT_FALSE(in_body);
  EXPECT_EQ(in_body.error().Message(), "invalid_grant: spent");
  EXPECT_EQ(AsAuthError(in_body.error()), nullptr);

  EXPECT_EQ(oauth_->RefreshTokens().error().Message(), "refresh response missing access token");

  ASSERT_TRUE(ring_.Ring()->Delete(kRefreshTokenKey));
  auto none = oauth_->RefreshTokens();
  EXPECT_EQ(none.error().Message(), "no refresh token available: key not found: jwt_refresh_token");
}

TEST_F(OAuth2Test, PollingPeriodFloorAndSlowDown) {
  struct Case {
    std::int64_t interval;
    std::vector<json> replies;
    std::vector<std::chrono::seconds> periods;  // between the requests
  } cases[] = {
      {0, {Pending(), Pending()}, {5s, 5s}},
      {3, {Pending(), Pending()}, {5s, 5s}},
      {10, {Pending(), Pending()}, {10s, 10s}},
      // One "slow_down" adds 5 s for the rest of the run; a second one does not add again.
      {5,
       {Reply(400, {{"error", "slow_down"}}), Pending(), Reply(400, {{"error", "slow_down"}}), Pending()},
       {5s, 10s, 10s, 10s, 10s}},
  };
  for (const auto& c : cases) {
    server_.Reset();
    auto replies = c.replies;
    replies.push_back(Granted(MakeJwt({{"case", c.interval}})));
    server_.Script({{kToken, replies}});
    tokens_->ClearTokens();
    auto run = Poll({"DC", "U", "v", "", 900, c.interval});
    std::vector<std::chrono::nanoseconds> seen;
    while (!Ready(run)) seen.push_back(Step(run));
    auto result = run.get();
    ASSERT_TRUE(result) << result.error().Message();
    ASSERT_EQ(seen.size(), c.replies.size() + 1) << c.interval;
    for (std::size_t i = 0; i < c.periods.size() && i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], c.periods[i]) << "interval " << c.interval << " step " << i;
    }
    EXPECT_EQ(server_.RequestsTo("POST", "/v1/oauth2/device/token").size(), c.replies.size() + 1);
  }
  EXPECT_EQ(
      server_.RequestsTo("POST", "/v1/oauth2/device/token")[0]["body"],
      R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code","device_code":"DC","client_id":"corvane-agent"})");
}

TEST_F(OAuth2Test, PollingOutcomes) {
  struct Case {
    const char* name;
    std::vector<json> replies;
    std::string error;  // empty: success
    std::size_t requests;
  } cases[] = {
      {"pending in a 500 body", {Reply(500, {{"error", "authorization_pending"}}), Granted("x.y.z")}, "", 2},
      {"dropped connection is retried", {{{"drop", true}}, Granted("x.y.z")}, "", 2},
      {"500 without JSON",
       {{{"status", 500}, {"body", "oops"}}},
       "failed to get tokens: failed to decode token response: ",
       1},
      {"expired code",
       {Reply(400, {{"error", "expired_token"}, {"error_description", "The device code has expired"}})},
       "failed to get tokens: expired_token: The device code has expired",
       1},
      {"denied", {Reply(400, {{"error", "access_denied"}})}, "failed to get tokens: access_denied: ", 1},
      {"no token",
       {Reply(200, {{"token_type", "Bearer"}})},
       "failed to get tokens: no access token received",
       1},
  };
  for (const auto& c : cases) {
    server_.Reset();
    tokens_->ClearTokens();
    server_.Script({{kToken, c.replies}});
    auto run = Poll({"DC", "U", "v", "", 900, 5});
    while (!Ready(run)) Step(run);
    auto result = run.get();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().Message();
      EXPECT_EQ(*tokens_->GetAccessToken(), "x.y.z") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << result.error().Message();
    }
    EXPECT_EQ(server_.Requests().size(), c.requests) << c.name;
  }
}

TEST_F(OAuth2Test, PollingEndsOnExpiryCancellationOrAnExistingLogin) {
  // Lifetime 0: the first tick is past the deadline and nothing is sent.
  auto expired = Poll({"DC", "U", "v", "", 0, 5});
  Step(expired);
  EXPECT_EQ(expired.get().error().Message(), "device authorization expired");
  EXPECT_TRUE(server_.Requests().empty());

  // A lifetime of 12 s with a 5 s period: requests at 5 and 10, expiry found at 15.
  server_.Script({{kToken, {Pending()}}});
  auto runs_out = Poll({"DC", "U", "v", "", 12, 5});
  while (!Ready(runs_out)) Step(runs_out);
  EXPECT_EQ(runs_out.get().error().Message(), "device authorization expired");
  EXPECT_EQ(server_.Requests().size(), 2u);

  server_.Reset();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto cancelled = Poll({"DC", "U", "v", "", 900, 5}, ctx);
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  cancel();
  auto result = cancelled.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled()));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(log_->Count({"Authentication polling cancelled"}), 1u);

  // Bound meanwhile (by another process, say): success at the next tick, nothing saved.
  StoreLogin("p.q.r");
  auto bound = Poll({"DC", "U", "v", "", 900, 5});
  Step(bound);
  EXPECT_TRUE(bound.get());
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(*tokens_->GetAccessToken(), "p.q.r");
}

TEST_F(OAuth2Test, CancelSucceedsWhateverTheCloudSays) {
  EXPECT_EQ(oauth_->CancelAuthorization("").error().Message(), "device code is required for cancellation");
  for (int status : {200, 204, 404, 500}) {
    server_.Script({{"DELETE /v1/oauth2/device/*", {{{"status", status}, {"body", ""}}}}});
    EXPECT_TRUE(oauth_->CancelAuthorization("a/b?c#d")) << status;
  }
  auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["method"], "DELETE");
  EXPECT_EQ(sent[0]["path"], "/v1/oauth2/device/a%2Fb%3Fc%23d");
  EXPECT_EQ(sent[0]["body"], "");
  EXPECT_EQ(log_->All().find("a/b?c#d"), std::string::npos);
}

TEST_F(OAuth2Test, RevocationSendsAccessThenRefreshAndNeverFails) {
  ASSERT_TRUE(ring_.Ring()->Set(kRefreshTokenKey, "rt-only"));
  ASSERT_TRUE(revoke_->RevokeTokens());
  EXPECT_TRUE(server_.Requests().empty());  // no access token: nothing at all

  StoreLogin("acc.ess.tok", "rt-2");
  server_.Script({{kRevoke, {Reply(200, json::object()), Reply(500, json::object())}}});
  ASSERT_TRUE(revoke_->RevokeTokens());
  auto sent = server_.RequestsTo("POST", "/v1/oauth2/device/revoke");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"],
            R"({"token":"acc.ess.tok","token_type_hint":"access_token","client_id":"corvane-agent"})");
  EXPECT_EQ(FakeDeviceAuth::Header(sent[0], "Authorization"), "Bearer acc.ess.tok");
  EXPECT_EQ(sent[1]["body"],
            R"({"token":"rt-2","token_type_hint":"refresh_token","client_id":"corvane-agent"})");
  EXPECT_EQ(FakeDeviceAuth::Header(sent[1], "Authorization"), "");

  Build(std::to_string(testing::ClosedPort()));
  EXPECT_TRUE(revoke_->RevokeTokens());
  EXPECT_EQ(log_->Count({"Failed to revoke access token", "connection refused"}), 1u);
}

TEST_F(OAuth2Test, GetTokenInfoIgnoresExpiry) {
  EXPECT_EQ(oauth_->GetTokenInfo(),
            (std::map<std::string, bool>{
                {"has_access_token", false}, {"has_refresh_token", false}, {"is_authenticated", false}}));
  ASSERT_TRUE(ring_.Ring()->Set(kAccessTokenKey, "x"));
  EXPECT_EQ(oauth_->GetTokenInfo(),
            (std::map<std::string, bool>{
                {"has_access_token", true}, {"has_refresh_token", false}, {"is_authenticated", true}}));
}

class HttpsTest : public ::testing::Test {
 protected:
  corvane::testing::TempDir dir_;
};

TEST_F(HttpsTest, Port443MeansVerifiedHttps) {
  auto good = corvane::testing::MakeDeviceAuthCertificates(dir_.Path());
  std::filesystem::create_directory(dir_.Path() + "/wrong");
  auto wrong = corvane::testing::MakeDeviceAuthCertificates(dir_.Path() + "/wrong", "wrong.example");
  FakeDeviceAuth server(good.server_cert, good.server_key);
  FakeDeviceAuth imposter(wrong.server_cert, wrong.server_key);
  json code = {{kCode,
                {Reply(200, {{"device_code", "d"},
                             {"user_code", "u"},
                             {"verification_uri", "v"},
                             {"expires_in", 60},
                             {"interval", 5}})}}};
  server.Script(code);
  imposter.Script(code);

  testing::TempKeyring ring;
  std::shared_ptr<testing::CapturedOutput> log;
  auto logger = testing::CaptureLogger(log);
  auto tokens = std::make_shared<TokenManager>(logger, ring.Ring());
  auto client = [&](int port, std::string ca) {
    // The URL says https://localhost:443; the connection goes to the loopback server.
    HttpOptions http{std::move(ca), {fmt::format("localhost:443:127.0.0.1:{}", port)}};
    return OAuth2Service(logger, CloudEndpoint{"localhost", "443", http}, tokens);
  };

  auto ok = client(server.Port(), good.ca_cert).StartDeviceAuthorization();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(server.Requests().size(), 1u);

  // A certificate for another name, and our CA unknown to the system's roots: both refused.
  auto other_name = client(imposter.Port(), wrong.ca_cert).StartDeviceAuthorization();
  ASSERT_FALSE(other_name);
  EXPECT_TRUE(base::Is(other_name.error(), ErrNetworkFailure()));
  EXPECT_NE(other_name.error().Message().find("tls: "), std::string::npos) << other_name.error().Message();
  auto unknown_ca = client(server.Port(), "").StartDeviceAuthorization();
  ASSERT_FALSE(unknown_ca);
  EXPECT_NE(unknown_ca.error().Message().find("tls: "), std::string::npos) << unknown_ca.error().Message();
  EXPECT_TRUE(imposter.Requests().empty());
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::auth
