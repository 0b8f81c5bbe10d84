// A viewer's web session may watch and read but never change the device; an editor's web session
// and the cloud's own requests (no web session) reach the same handlers unchanged.
#include <gtest/gtest.h>

#include <set>

#include "domain/database/repository/mavlink_repository.h"
#include "domain/mavlink/connection_manager.h"
#include "domain/media/webrtc/fake_peer_connection.h"
#include "domain/session/web_session.h"
#include "domain/session/webrtc_session_manager.h"
#include "interfaces/websocket/handlers/catalog_test_support.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {
namespace {

using testing::At;
using testing::HandlerCase;
using testing::Json;

constexpr const char* kViewer = "web-viewer";
constexpr const char* kEditor = "web-editor";

class ReadOnlyRoleTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    h_.Container()->Singleton(di::kMavlinkRepository,
                              std::make_shared<repository::MavlinkRepository>(h_.Log().Logger(), q_));
    links_ = mavlink::NewConnectionManager(h_.Log().Logger());
    h_.Container()->Singleton(di::kMavlinkConnectionManager, links_);
    auto factory = std::make_shared<media::webrtc::FakePeerConnectionFactory>();
    sessions_ = std::make_shared<session::DefaultWebSessionManager>(
        h_.Log().Logger(), [factory](const logging::Logger& logger) {
          session::WebRTCSessionManagerOptions options;
          options.peer_connection_factory = factory;
          options.peer_connection_config = media::webrtc::PeerConnectionConfig{};
          return session::NewWebRTCSessionManager(logger, options);
        });
    h_.Container()->Singleton(di::kWebSessionManager,
                              std::static_pointer_cast<session::WebSessionManager>(sessions_));
    sessions_->CreateSession(kViewer, "viewer");
    sessions_->CreateSession(kEditor, "editor");
    ASSERT_TRUE(q_->CreateSource(testing::Bg(), {"s1", "cam", "rtsp", "{}", At(1), At(1)}));
    ASSERT_TRUE(q_->CreateDestination(testing::Bg(), {"d1", "web", "webrtc", "{}", At(1), At(1)}));
    ASSERT_TRUE(q_->CreateMavlinkConfig(testing::Bg(),
                                        {"m1", "fc", "udp-client", "127.0.0.1:9", "common", At(1), At(1)}));
  }
  void TearDown() override {
    for (const auto& link : links_->ListConnections()) (void)links_->CloseConnection(link->ID());
    auto all = sessions_->ListSessions();
    for (const auto& s : *all) (void)sessions_->CloseSession(s->GetID());
  }

  // Everything sent for one request from `session` ("" for the cloud's own).
  std::vector<Json> From(const std::string& session, const std::string& action, const Json& payload) {
    HandlerCase c{action, action, payload, nullptr, {}};
    c.session_id = session;
    return h_.Dispatch(c, 1);
  }
  // "response", or the error's code.
  static std::string Outcome(const std::vector<Json>& sent) {
    if (sent.empty()) return "nothing";
    const Json& first = sent.front();
    if (first.value("type", "") == "response") return "response";
    return first.contains("error") ? first["error"].value("code", "?") : first.dump();
  }
  std::string Rows() {
    return Sql(
        "SELECT (SELECT count(*) FROM media_sources) || '/' || (SELECT count(*) FROM media_destinations) || "
        "'/' || (SELECT count(*) FROM media_routes) || '/' || (SELECT count(*) FROM mavlink_configs) || '/' "
        "|| "
        "(SELECT count(*) FROM app_settings WHERE key = 'selected_mavlink_config_id')");
  }

  std::shared_ptr<mavlink::ConnectionManager> links_;
  std::shared_ptr<session::DefaultWebSessionManager> sessions_;
};

// Every action that changes the device, with a payload whose handler answers without touching the
// platform (a refused delay, an invalid name, a missing service); `editor` is what the handler
// itself answers.
struct ChangingCase {
  const char* action;
  Json payload;
  const char* editor;
};

const ChangingCase kChanging[] = {
    {"media.sources.create", Json{{"name", "usb"}, {"type", "usb"}}, "response"},
    {"media.sources.update", Json{{"id", "nope"}, {"name", "x"}}, "SOURCE_NOT_FOUND"},
    {"media.sources.delete", Json{{"id", "nope"}}, "SOURCE_NOT_FOUND"},
    {"media.destinations.create", Json{{"name", "rec"}, {"type", "file"}}, "response"},
    {"media.destinations.update", Json{{"id", "nope"}, {"name", "x"}}, "DESTINATION_NOT_FOUND"},
    {"media.destinations.delete", Json{{"id", "nope"}}, "DESTINATION_NOT_FOUND"},
    {"media.routes.create", Json{{"source_id", "s1"}, {"destination_id", "d1"}}, "response"},
    {"media.routes.update", Json{{"id", "nope"}}, "ROUTE_NOT_FOUND"},
    {"media.routes.delete", Json{{"id", "nope"}}, "ROUTE_NOT_FOUND"},
    {"mavlink.config.create", Json{{"name", "fc2"}, {"protocol", "udp-client"}, {"address", "127.0.0.1:9"}},
     "response"},
    {"mavlink.config.update", Json{{"id", "nope"}}, "NOT_FOUND"},
    {"mavlink.config.delete", Json{{"id", "nope"}}, "NOT_FOUND"},
    {"mavlink.connection.select", Json{{"config_id", "nope"}}, "NOT_FOUND"},
    {"mavlink.connection.disconnect", Json::object(), "response"},
    {"network.ethernet.configure", Json{{"method", "DHCP"}}, "NETWORK_INVALID_CONFIG"},
    {"network.ethernet.switch_to_dhcp", Json::object(), "NETWORK_NOT_AVAILABLE"},
    {"network.ethernet.switch_to_static", Json::object(), "NETWORK_INVALID_CONFIG"},
    {"network.wifi.connect", Json{{"ssid", "x"}, {"password", "secret"}}, "NETWORK_NOT_AVAILABLE"},
    {"network.wifi.disconnect", Json::object(), "NETWORK_NOT_AVAILABLE"},
    {"network.cellular.connect", Json::object(), "NETWORK_INVALID_CONFIG"},
    {"network.cellular.disconnect", Json::object(), "NETWORK_NOT_AVAILABLE"},
    {"network.cellular.config.test", Json::object(), "NETWORK_INVALID_CONFIG"},
    {"system.restart", Json{{"delay_seconds", 301}}, "SYSTEM_INVALID_OPERATION"},
    {"system.package.update", Json{{"package_name", "../evil"}}, "INVALID_PAYLOAD"},
};

TEST_F(ReadOnlyRoleTest, AViewerIsRefusedEveryChangeThatAnEditorMakes) {
  std::set<std::string> covered;
  for (const auto& c : kChanging) {
    SCOPED_TRACE(c.action);
    covered.insert(c.action);
    const std::string before = Rows();
    auto viewer = From(kViewer, c.action, c.payload);
    ASSERT_EQ(viewer.size(), 1u);
    EXPECT_EQ(viewer[0]["type"], "error");
    EXPECT_EQ(viewer[0]["session_id"], kViewer);
    EXPECT_EQ(viewer[0]["error"],
              (Json{{"code", "FORBIDDEN"}, {"message", "Action not permitted for the viewer role"}}));
    EXPECT_EQ(Rows(), before) << "a viewer changed the store";

    EXPECT_EQ(Outcome(From(kEditor, c.action, c.payload)), c.editor);
  }
  // The table covers every request the router marks as changing (auth.logout is the one event).
  for (auto action : DeviceChangingActions()) {
    if (action != "auth.logout") {
      EXPECT_TRUE(covered.count(std::string(action))) << action;
    }
  }
  EXPECT_EQ(h_.Log().With("Action refused for read-only role").size(), std::size(kChanging));
  // The editor's creates and its disconnect went through.
  EXPECT_EQ(Rows(), "2/2/1/2/0");
}

// Who may change the device, by the caller's web session: its role when the registry holds it; a
// viewer's rights for an id the registry does not know (never announced, or released and forgotten);
// the cloud's own rights only without a session id.
TEST_F(ReadOnlyRoleTest, EachKindOfCallerGetsItsRoleAndAnUnknownOneAViewers) {
  struct Case {
    const char* caller;
    std::string session;
    const char* restart;  // system.restart with a delay its handler refuses
    const char* delete_;  // mavlink.config.delete of an id that does not exist
  };
  const Case cases[] = {
      {"viewer", kViewer, "FORBIDDEN", "FORBIDDEN"},
      {"editor", kEditor, "SYSTEM_INVALID_OPERATION", "NOT_FOUND"},
      {"unknown web session", "never-announced", "FORBIDDEN", "FORBIDDEN"},
      {"released and forgotten", "forgotten", "FORBIDDEN", "FORBIDDEN"},
      {"the cloud's own", "", "SYSTEM_INVALID_OPERATION", "NOT_FOUND"},
  };
  sessions_->CreateSession("forgotten", "editor");
  ASSERT_TRUE(sessions_->CloseSession("forgotten"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    EXPECT_EQ(Outcome(From(c.session, "system.restart", Json{{"delay_seconds", 301}})), c.restart);
    EXPECT_EQ(Outcome(From(c.session, "mavlink.config.delete", Json{{"id", "nope"}})), c.delete_);
  }
  // An unknown web session's refusal says so; the look-up did not register it.
  auto unknown = h_.Log().With("Action refused for read-only role");
  ASSERT_EQ(unknown.size(), 6u);
  EXPECT_EQ(message::testing::LogRecorder::Field(unknown[2], "known"), "false");
  EXPECT_EQ(message::testing::LogRecorder::Field(unknown[0], "known"), "true");
  EXPECT_EQ(sessions_->GetExistingSession("never-announced"), nullptr);
  EXPECT_EQ(Outcome(From("", "media.routes.create", Json{{"source_id", "s1"}, {"destination_id", "d1"}})),
            "response");
  EXPECT_EQ(Outcome(From("never-announced", "media.routes.create",
                         Json{{"source_id", "s1"}, {"destination_id", "d1"}})),
            "FORBIDDEN");
  EXPECT_EQ(Rows(), "1/1/1/1/0");
}

// Reads, streams, WebRTC signalling and the rest stay open to a viewer: no request outside the
// changing list is refused for the role.
TEST_F(ReadOnlyRoleTest, AViewerMayReadAndWatch) {
  auto router = h_.Router();
  ASSERT_TRUE(router);
  std::size_t tried = 0;
  for (const auto& action : router->Relay().RequestActions()) {
    if (ChangesDevice(action)) continue;
    SCOPED_TRACE(action);
    ++tried;
    auto sent = From(kViewer, action, Json::object());
    ASSERT_FALSE(sent.empty());
    for (const auto& env : sent) {
      if (env.contains("error")) {
        EXPECT_NE(env["error"].value("code", ""), "FORBIDDEN");
      }
    }
  }
  EXPECT_EQ(tried, 70u - (DeviceChangingActions().size() - 1));
  // A WebRTC session was made for the viewer.
  auto webrtc = sessions_->GetExistingSession(kViewer)->ListWebRTCSessions();
  EXPECT_EQ(webrtc->size(), 1u);
}

}  // namespace
}  // namespace corvane::handlers
