// The action table as the cloud sees it: every action, its kind and the order of registration,
// and the auth family's logout event.
#include <gtest/gtest.h>

#include "domain/auth/auth_service.h"
#include "domain/session/web_session.h"
#include "infrastructure/keyring/keyring.h"
#include "interfaces/websocket/handlers/handler_family.h"
#include "interfaces/websocket/handlers/handler_test_harness.h"
#include "support/temp_dir.h"

namespace corvane::handlers {
namespace {

using message::Json;
using testing::HandlerCase;
using testing::HandlerHarness;

TEST(ActionTable, SeventySevenActionsInRegistrationOrder) {
  const std::vector<std::string> requests = {"media.sources.all",
                                             "media.sources.get",
                                             "media.sources.create",
                                             "media.sources.update",
                                             "media.sources.delete",
                                             "media.destinations.all",
                                             "media.destinations.get",
                                             "media.destinations.create",
                                             "media.destinations.update",
                                             "media.destinations.delete",
                                             "media.routes.all",
                                             "media.routes.get",
                                             "media.routes.create",
                                             "media.routes.update",
                                             "media.routes.delete",
                                             "media.routes.by_source",
                                             "media.routes.by_destination",
                                             "media.routes.enabled",
                                             "media.stream.list",
                                             "media.stream.get",
                                             "media.stream.join",
                                             "media.stream.leave",
                                             "media.stream.status",
                                             "webrtc.session.create",
                                             "webrtc.session.close",
                                             "webrtc.session.list",
                                             "webrtc.session.restart-ice",
                                             "mavlink.config.create",
                                             "mavlink.config.update",
                                             "mavlink.config.get",
                                             "mavlink.config.list",
                                             "mavlink.config.delete",
                                             "mavlink.connection.select",
                                             "mavlink.connection.status",
                                             "mavlink.connection.disconnect",
                                             "network.status.get",
                                             "network.interfaces.list",
                                             "network.ethernet.configure",
                                             "network.ethernet.status",
                                             "network.ethernet.switch_to_dhcp",
                                             "network.ethernet.switch_to_static",
                                             "network.wifi.scan",
                                             "network.wifi.scan.fresh",
                                             "network.wifi.connect",
                                             "network.wifi.disconnect",
                                             "network.wifi.status",
                                             "network.wifi.current",
                                             "network.cellular.modems.list",
                                             "network.cellular.modem.info",
                                             "network.cellular.connect",
                                             "network.cellular.disconnect",
                                             "network.cellular.status",
                                             "network.cellular.config.test",
                                             "modem.list",
                                             "modem.info",
                                             "modem.status",
                                             "modem.capabilities",
                                             "modem.signal.get",
                                             "network.camera.check_reachability",
                                             "camera.detect",
                                             "camera.capabilities",
                                             "camera.refresh",
                                             "network.suggest_configuration",
                                             "system.status.get",
                                             "system.restart",
                                             "system.package.status",
                                             "system.package.update",
                                             "system.logs.get",
                                             "terminal.connect",
                                             "terminal.disconnect"};
  const std::vector<std::string> events = {
      "auth.logout",        "webrtc.session.offer",     "webrtc.session.answer",
      "webrtc.session.ice", "client.connection.active", "terminal.input",
      "terminal.resize"};
  HandlerHarness h;
  auto router = h.Router();
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(router->Relay().RequestActions(), requests);
  EXPECT_EQ(router->Relay().EventActions(), events);
  EXPECT_EQ(requests.size(), 70u);
  EXPECT_EQ(h.Log().With("All application handlers registered").size(), 1u);

  // An event's name sent as a request is the router's unknown action.
  h.RunCases(
      {{"event as request",
        "auth.logout",
        std::nullopt,
        nullptr,
        {Json::parse(
            R"({"type":"error","action":"auth.logout","source":"device","session_id":"web-1","error":{"code":"INVALID_REQUEST","message":"Unknown action \"auth.logout\""},"reply_to":"req-1"})")}}});
}

// A real auth service over a keyring in a temporary folder; the revocation endpoint does not
// answer, which the logout only warns about.
class AuthLogoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ring = keyring::Keyring::Load(dir_.Path());
    ASSERT_TRUE(ring) << ring.error().Message();
    ring_ = *ring;
    auth_ = auth::AuthService::NewAuthService(h_.Log().Logger(), ring_, "127.0.0.1", "9");
    h_.Container()->Singleton(di::kAuth, auth_);
  }
  void Bind() {
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
        (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch());
    ASSERT_TRUE(ring_->SetItems({{"jwt_access_token", "at"},
                                 {"jwt_refresh_token", "rt"},
                                 {"jwt_token_expiration", std::to_string(expires.count())}}));
    ASSERT_TRUE(auth_->IsAuthenticated());
  }
  void Logout(std::optional<Json> payload) {
    h_.Run({"auth.logout", "auth.logout", std::move(payload), nullptr, {}, true});
  }
  std::string Reason(const char* line) {
    auto entries = h_.Log().With(line);
    if (entries.empty()) return "<no line>";
    return message::testing::LogRecorder::Field(entries.back(), "reason").value_or("<no reason>");
  }

  HandlerHarness h_;
  ::corvane::testing::TempDir dir_;
  std::shared_ptr<keyring::Keyring> ring_;
  std::shared_ptr<auth::AuthService> auth_;
};

TEST_F(AuthLogoutTest, CloudLogoutEndsTheLoginWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  Logout(Json{{"reason", "account removed"}});
  EXPECT_FALSE(auth_->IsAuthenticated());
  EXPECT_EQ(Reason("Device logout completed successfully"), "account removed");

  struct Case {
    const char* name;
    std::optional<Json> payload;
    bool warned;
  };
  const Case cases[] = {{"no payload", std::nullopt, false},
                        {"empty reason", Json{{"reason", ""}}, false},
                        {"not an object", Json("just a string"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto warned = h_.Log().With("Failed to process logout event payload, using defaults").size();
    ASSERT_NO_FATAL_FAILURE(Bind());
    Logout(c.payload);
    EXPECT_FALSE(auth_->IsAuthenticated());
    EXPECT_EQ(Reason("Device logout completed successfully"), "Server requested logout");
    EXPECT_EQ(h_.Log().With("Failed to process logout event payload, using defaults").size(),
              warned + c.warned);
  }
}

TEST_F(AuthLogoutTest, NotLoggedInOrNoAuthServiceLogsAndCallsNothing) {
  Logout(Json{{"reason", "x"}});
  EXPECT_EQ(h_.Log().With("Device is already logged out").size(), 1u);
  EXPECT_TRUE(h_.Log().With("Device logout completed successfully").empty());

  HandlerHarness bare;
  bare.Run({"auth.logout", "auth.logout", std::nullopt, nullptr, {}, true});
  auto failed = bare.Log().With("Failed to handle event");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(message::testing::LogRecorder::Field(failed[0], "error"),
            "service not available: auth: service not registered: auth");
}

// The logout is the cloud's to give: one relayed from a viewer's web session is refused before the
// handler runs; the cloud's own (no web session) and an editor's are obeyed.
TEST_F(AuthLogoutTest, AViewersSessionCannotLogTheDeviceOut) {
  auto sessions = std::make_shared<session::DefaultWebSessionManager>(h_.Log().Logger());
  h_.Container()->Singleton(di::kWebSessionManager,
                            std::static_pointer_cast<session::WebSessionManager>(sessions));
  sessions->CreateSession("viewer-1", "viewer");
  sessions->CreateSession("editor-1", "editor");
  struct Case {
    const char* session;
    bool logged_out;
  };
  for (const Case& c : {Case{"viewer-1", false}, Case{"", true}, Case{"editor-1", true}}) {
    SCOPED_TRACE(c.session);
    ASSERT_NO_FATAL_FAILURE(Bind());
    HandlerCase event{"auth.logout", "auth.logout", Json{{"reason", "x"}}, nullptr, {}, true, c.session};
    h_.Run(event);
    EXPECT_EQ(auth_->IsAuthenticated(), !c.logged_out);
  }
  auto failed = h_.Log().With("Failed to handle event");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(message::testing::LogRecorder::Field(failed[0], "error"),
            "Action not permitted for the viewer role");
  EXPECT_EQ(h_.Log().With("Auth logout event received from server").size(), 2u);
  const auto all = sessions->ListSessions();
  for (const auto& s : *all) (void)sessions->CloseSession(s->GetID());
}

TEST(ActionTable, ActionsOfAbsentHandlersAnswerServiceUnavailable) {
  HandlerHarness h(MessageRouterOptions{
      .families = {[](MessageRouter& router) { BindUnavailable(router, {{"test.absent"}}); }}});
  h.RunCases(
      {{"request",
        "test.absent",
        std::nullopt,
        nullptr,
        {Json::parse(
            R"({"type":"error","action":"test.absent","source":"device","session_id":"web-1","error":{"code":"SERVICE_UNAVAILABLE","message":"action test.absent is not available on this device"},"reply_to":"req-1"})")}},
       {"event", "terminal.input", Json{{"data", "ls\n"}}, nullptr, {}, true}});
  EXPECT_EQ(h.Log().With("Failed to handle event").size(), 1u);
}

}  // namespace
}  // namespace corvane::handlers
