#include "infrastructure/adaptor/ws_connection_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/task.h"
#include "message/message_testing.h"
#include "peers/fake_cloud.h"
#include "support/wait.h"

namespace corvane::adaptor {
namespace {

using namespace std::chrono_literals;
using message::testing::LogRecorder;

// The real link against the fake cloud, with the message client over it through the adapter.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Ok()) << cloud_.Error();
    websocket::ServiceConfig config;
    config.InitialRetryPeriod = 10ms;
    config.HealthCheckInterval = 0s;
    link_ = websocket::NewWebSocketService(log_.Logger(), "127.0.0.1", std::to_string(cloud_.Port()),
                                           "test-token", config);
    adapter_ = NewWebsocketConnectionAdapter(link_);
    client_ = message::NewClient(log_.MessageLogger(), adapter_, "device", std::nullopt);
  }

  void Start() {
    link_task_ = base::Task(
        "link", [this](std::stop_token) { link_result_ = link_->Listen(base::Context::Background()); });
    client_task_ =
        base::Task("client", [this](std::stop_token) { (void)client_->Listen(base::Context::Background()); });
    session_ = cloud_.NextSession();
    ASSERT_NE(session_, nullptr);
  }

  void TearDown() override {
    (void)client_->Close();
    client_task_.Join();
    link_task_.Join();
  }

  std::optional<message::Envelope> Next() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
    auto got = client_->ReadMessage()->Receive(ctx);
    cancel();
    return got;
  }

  LogRecorder log_;
  testing::FakeCloud cloud_;
  std::shared_ptr<websocket::Service> link_;
  std::shared_ptr<WsConnectionAdapter> adapter_;
  std::shared_ptr<message::Client> client_;
  std::shared_ptr<testing::FakeSession> session_;
  std::optional<base::Error> link_result_;
  base::Task link_task_;
  base::Task client_task_;
};

TEST_F(AdapterTest, EnvelopesBothWaysInArrivalOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(session_->Send("not an envelope"));
  constexpr int kFrames = 60;  // below both queues' room, so nothing may be dropped
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(session_->Send(fmt::format(
        R"({{"type":"request","action":"terminal.input","request_id":"r-{}","session_id":"s"}})", i)));
  }
  for (int i = 0; i < kFrames; ++i) {
    auto got = Next();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(std::get<message::RequestMessage>(*got).RequestID, fmt::format("r-{}", i));
  }
  EXPECT_EQ(log_.With("Failed to parse message").size(), 1u);

  message::RequestMessage req{"terminal.input", std::nullopt, "cloud", "r-0", "s"};
  ASSERT_TRUE(client_->SendResponse(req, message::Json::object({{"ok", true}})));
  auto written = session_->NextMessage();
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(written->binary);  // one text frame per envelope
  EXPECT_EQ(
      written->data,
      R"({"type":"response","action":"terminal.input","payload":{"ok":true},"source":"device","session_id":"s","reply_to":"r-0"})");
}

TEST_F(AdapterTest, ClosingTheClientClosesTheLink) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(adapter_->IsClosed());
  ASSERT_TRUE(client_->Close());
  EXPECT_TRUE(link_->IsClosed());
  EXPECT_TRUE(adapter_->IsClosed());
  EXPECT_TRUE(session_->WaitEnded());
  client_task_.Join();  // the link's queue ended, so the receive loop ended too
  link_task_.Join();
  ASSERT_TRUE(link_result_.has_value());
  // "connection is closed", itself or as the cause of the classified end of the connection.
  EXPECT_TRUE(link_result_->Is(websocket::ErrConnectionClosed())) << link_result_->Message();
  EXPECT_FALSE(adapter_->SendTextMessage("{}").has_value());
  EXPECT_FALSE(adapter_->ReadMessage()->Receive(base::Context::Background()).has_value());
}

// A cloud that stops reading: the replies the link took but could not write are not counted as
// sent, and each is logged once, by its ids and never its payload. Written ones are the first.
TEST_F(AdapterTest, RepliesTheLinkCouldNotWriteAreLoggedByTheirIds) {
  cloud_.SetSilent(true);
  websocket::ServiceConfig config;
  config.HealthCheckInterval = 0s;
  config.ConnectionConfig.WriteWait = 1s;
  auto stats = websocket::NewStatsCollector();
  link_ = websocket::NewWebSocketService(log_.Logger(), "127.0.0.1", std::to_string(cloud_.Port()),
                                         "test-token", config, websocket::ServiceOptions{nullptr, stats});
  adapter_ = NewWebsocketConnectionAdapter(link_);
  client_ = message::NewClient(log_.MessageLogger(), adapter_, "device", std::nullopt);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(
      testing::WaitUntil([&] { return link_->GetState() == websocket::ConnectionState::kConnected; }));

  const auto payload = message::Json::object({{"blob", "hunter2" + std::string(64 * 1024, 'x')}});
  std::int64_t accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    message::RequestMessage req{"test.reply", std::nullopt, "cloud", fmt::format("r-{}", i), "s-1"};
    if (!client_->SendResponse(req, payload)) break;
    ++accepted;
  }
  ASSERT_LT(accepted, 4000) << "the writes never backed up";
  const std::string dropped = "Dropped a message the link could not write";
  ASSERT_TRUE(testing::WaitUntil([&] {
    return stats->Get().TotalMessagesSent + static_cast<std::int64_t>(log_.With(dropped).size()) == accepted;
  })) << stats->Get().TotalMessagesSent
      << " sent and " << log_.With(dropped).size() << " dropped of " << accepted;

  auto lines = log_.With(dropped);
  ASSERT_FALSE(lines.empty());
  const std::int64_t sent = stats->Get().TotalMessagesSent;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(LogRecorder::Field(lines[k], "reply_to"),
              fmt::format("r-{}", sent + static_cast<std::int64_t>(k)));
    EXPECT_EQ(LogRecorder::Field(lines[k], "action"), "test.reply");
    EXPECT_EQ(LogRecorder::Field(lines[k], "session_id"), "s-1");
    EXPECT_EQ(LogRecorder::Field(lines[k], "type"), "response");
    EXPECT_NE(LogRecorder::Field(lines[k], "error").value_or(""), "");
    EXPECT_EQ(lines[k].level, logging::Level::kWarning);
  }
  EXPECT_FALSE(log_.Mentions("hunter2"));
}

TEST_F(AdapterTest, SendWithoutALiveConnectionFails) {
  // Listen never ran: there is no connection to write on.
  auto sent = adapter_->SendTextMessage("{}");
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(websocket::ErrConnectionClosed()));
}

}  // namespace
}  // namespace corvane::adaptor
