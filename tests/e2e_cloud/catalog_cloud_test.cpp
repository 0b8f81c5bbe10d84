// The whole agent against the fake cloud: the catalogue made, listed and removed over the cloud
// link, and kept by the store across a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "agent_harness.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

class CatalogCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cloud_.Problem(), "");
    token_ = CloudToken(UnixNow() - 60, "t1");
    ASSERT_TRUE(cloud_.SeedLogin(token_, "rt-1"));
    cloud_.Cloud().SetToken(token_);
  }
  void TearDown() override { Stop(); }

  void Start() {
    agent_ = cloud_.StartAgent();
    auto session = cloud_.Cloud().NextSession(40s);
    ASSERT_NE(session, nullptr) << Logs();
    link_ = std::make_unique<CloudLink>(session);
    // The operator's browser, announced as an editor: a web session the agent does not know is a
    // viewer, which may not change the catalogue.
    link_->Event("client.connection.active", {{"user_role", "editor"}}, "web-1");
    ASSERT_TRUE(link_->Await(
        [](const json& e) {
          return e.value("action", "") == "device.session.ready" && e.value("session_id", "") == "web-1";
        },
        30s))
        << Logs();
  }
  void Stop() {
    if (!agent_) return;
    agent_->WaitForOutput("Application is now running", 10s);
    agent_->Signal(SIGTERM);
    auto result = agent_->Wait(15s);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    agent_.reset();
  }
  // The reply payload of a request that must succeed.
  json Ok(const std::string& action, const json& payload) {
    auto reply = link_->AwaitReply(link_->Request(action, payload, "web-1"), 15s);
    EXPECT_TRUE(reply) << action << "\n" << Logs();
    if (!reply) return json();
    EXPECT_EQ(reply->value("type", ""), "response") << reply->dump();
    return reply->contains("payload") ? (*reply)["payload"] : json();
  }
  static const json* Named(const json& list, const std::string& name) {
    for (const auto& row : list) {
      if (row.value("name", "") == name) return &row;
    }
    return nullptr;
  }
  std::string Logs() const { return agent_ ? agent_->Out() + agent_->Err() : std::string(); }

  AgentCloud cloud_{CORVANE_AGENT_TESTBED};
  std::string token_;
  std::unique_ptr<testing::Process> agent_;
  std::unique_ptr<CloudLink> link_;
};

TEST_F(CatalogCloudTest, CatalogueSurvivesARestartAndPasswordsStayOnTheDevice) {
  ASSERT_NO_FATAL_FAILURE(Start());
  json sources = Ok("media.sources.create",
                    {{"name", "cam"},
                     {"type", "rtsp"},
                     {"config", {{"url", "rtsp://admin:s3cret@127.0.0.1:8554/live"}, {"transport", "tcp"}}}});
  const json* cam = Named(sources, "cam");
  ASSERT_NE(cam, nullptr) << sources.dump();
  EXPECT_EQ((*cam)["config"]["url"], "rtsp://admin:***@127.0.0.1:8554/live");
  json destinations =
      Ok("media.destinations.create", {{"name", "rec"}, {"type", "file"}, {"config", {{"path", "/tmp/x"}}}});
  const json* rec = Named(destinations, "rec");
  ASSERT_NE(rec, nullptr) << destinations.dump();
  json routes = Ok("media.routes.create", {{"source_id", (*cam)["id"]}, {"destination_id", (*rec)["id"]}});
  ASSERT_EQ(routes.size(), 1u) << routes.dump();
  const json route = routes[0];
  Stop();

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Ok("media.routes.all", json::object()), json::array({route}));
  json listed = Ok("media.sources.all", json::object());
  ASSERT_NE(Named(listed, "cam"), nullptr);
  EXPECT_EQ(*Named(listed, "cam"), *cam);

  // The route is enabled, so its source stays; disabled, both go.
  auto refused =
      link_->AwaitReply(link_->Request("media.sources.delete", {{"id", (*cam)["id"]}}, "web-1"), 15s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"].value("code", ""), "SOURCE_IN_USE");
  (void)Ok("media.routes.update", {{"id", route["id"]}, {"enabled", false}});
  EXPECT_EQ(Named(Ok("media.sources.delete", {{"id", (*cam)["id"]}}), "cam"), nullptr);
  EXPECT_EQ(Ok("media.routes.all", json::object()), json::array());
  EXPECT_EQ(Named(Ok("media.destinations.delete", {{"id", (*rec)["id"]}}), "rec"), nullptr);
  EXPECT_EQ(Logs().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace corvane::e2e
