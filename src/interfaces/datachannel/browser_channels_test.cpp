#include "interfaces/datachannel/browser_channels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/mavlink/test_peers.h"
#include "domain/media/webrtc/fake_peer_connection.h"
#include "support/log_capture.h"

namespace corvane::datachannel {
namespace {

using media::webrtc::FakeDataChannel;
using media::webrtc::FakePeerConnection;
using nlohmann::json;

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class RTTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetupRTTChannel(logger_, pc_));
    ASSERT_EQ(pc_->Channels().size(), 1u);
    channel_ = pc_->Channels()[0];
    EXPECT_EQ(channel_->Label(), "corvane-rtt");
    channel_->Open();
    pc_->Flush();
  }
  std::shared_ptr<testing::CaptureOutput> log_ = std::make_shared<testing::CaptureOutput>();
  logging::Logger logger_ = testing::CaptureLogger(log_);
  std::shared_ptr<FakePeerConnection> pc_ = FakePeerConnection::Make();
  std::shared_ptr<FakeDataChannel> channel_;
};

TEST_F(RTTTest, PingsAreAnsweredWithTheirIdAndTimestamp) {
  struct {
    std::string in;
    bool as_text;
    std::optional<json> reply;  // nothing: no reply
    const char* log;            // a line that must appear, or ""
  } cases[] = {
      {R"({"type":"ping","id":"a1","timestamp":12.5})", false,
       json{{"type", "pong"}, {"id", "a1"}, {"timestamp", 12.5}}, ""},
      {R"({"type":"ping","timestamp":3})", false, json{{"type", "pong"}, {"id", ""}, {"timestamp", 3}}, ""},
      {R"({"type":"ping","id":"b","extra":[1]})", true, json{{"type", "pong"}, {"id", "b"}, {"timestamp", 0}},
       ""},
      {R"({"type":"ping","id":null,"timestamp":null})", false,
       json{{"type", "pong"}, {"id", ""}, {"timestamp", 0}}, ""},
      {R"({"type":"hello","id":"x"})", false, std::nullopt, "Unknown RTT message type"},
      {R"({"type":"pong","id":"x"})", false, std::nullopt, "Received pong"},
      {"not json", false, std::nullopt, "Failed to process RTT message"},
      {R"({"type":"ping","id":7})", false, std::nullopt, "Failed to parse RTT message"},
      {R"([1,2])", false, std::nullopt, "Failed to parse RTT message"},
      {R"({"type":"ping","id":"after","timestamp":1e3})", false,
       json{{"type", "pong"}, {"id", "after"}, {"timestamp", 1000}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto before = channel_->Sent().size();
    channel_->Receive({c.as_text, Bytes(c.in)});
    pc_->Flush();
    const auto sent = channel_->Sent();
    if (!c.reply) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_FALSE(sent.back().is_string);
      const json got = json::parse(sent.back().data);
      EXPECT_EQ(got, *c.reply);
      // Keys in the order type, id, timestamp.
      const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(sent.back().data);
      std::vector<std::string> keys;
      for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "timestamp"}));
    }
    if (*c.log) {
      EXPECT_TRUE(log_->Has(c.log));
    }
  }
}

class MavlinkChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = mavlink::testing::FreeUDPPort();
    link_ = mavlink::NewConnection(logger_, {"udp-server", "127.0.0.1:" + std::to_string(port_), "common"});
    ASSERT_TRUE(link_->initialize(base::Context::Background()));
  }
  void TearDown() override { link_->shutdown(); }
  std::size_t Attached() {
    return std::dynamic_pointer_cast<mavlink::connectionImpl>(link_)->Endpoint()->ChannelCount();
  }

  std::shared_ptr<testing::CaptureOutput> log_ = std::make_shared<testing::CaptureOutput>();
  logging::Logger logger_ = testing::CaptureLogger(log_);
  std::uint16_t port_ = 0;
  std::shared_ptr<mavlink::Connection> link_;
};

TEST_F(MavlinkChannelTest, OneChannelPerPeerConnectionAndLinkReplacedOnReconnect) {
  auto pc1 = FakePeerConnection::Make();
  auto pc2 = FakePeerConnection::Make();
  ASSERT_TRUE(SetupMavlinkChannelWithRole(logger_, pc1, link_, "viewer"));
  ASSERT_TRUE(SetupMavlinkChannelWithRole(logger_, pc2, link_, "editor"));
  ASSERT_EQ(pc1->Channels().size(), 1u);
  EXPECT_EQ(pc1->Channels()[0]->Label(), "mavlink/" + link_->ID());
  EXPECT_EQ(pc1->Channels()[0]->Label().rfind("mavlink/mavlink-", 0), 0u);
  EXPECT_TRUE(log_->Has("MAVLink data channel set up with user role"));
  EXPECT_EQ(Attached(), 2u);

  // The link turned connected again: the first channel is replaced, not joined by a second.
  auto first = pc1->Channels()[0];
  first->Open();
  pc1->Flush();
  ASSERT_TRUE(SetupMavlinkChannelWithRole(logger_, pc1, link_, "viewer"));
  EXPECT_EQ(Attached(), 2u);
  EXPECT_EQ(first->ReadyState(), media::webrtc::DataChannelState::kClosed);
  auto second = pc1->Channels()[1];
  EXPECT_EQ(MAVLinkChannelOf(pc1, link_->ID()), second);

  // The session's clean-up detaches its own channel only.
  RemoveMAVLinkChannel(pc1, link_);
  EXPECT_EQ(Attached(), 1u);
  EXPECT_EQ(MAVLinkChannelOf(pc1, link_->ID()), nullptr);
  EXPECT_NE(MAVLinkChannelOf(pc2, link_->ID()), nullptr);

  // A channel that cannot be created attaches nothing.
  auto pc3 = FakePeerConnection::Make();
  pc3->FailNext(FakePeerConnection::Op::kCreateDataChannel, base::Error("closed"));
  auto failed = SetupMavlinkChannelWithRole(logger_, pc3, link_, "editor");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to create MAVLink data channel: closed");
  EXPECT_EQ(Attached(), 1u);
  pc3->FailNext(FakePeerConnection::Op::kCreateDataChannel, base::Error("closed"));
  auto rtt = SetupRTTChannel(logger_, pc3);
  ASSERT_FALSE(rtt);
  EXPECT_EQ(rtt.error().Message(), "failed to create RTT data channel: closed");
}

// The registry of one link, for the labels a browser may open.
class OneLink final : public mavlink::ConnectionManager {
 public:
  explicit OneLink(std::shared_ptr<mavlink::Connection> link) : link_(std::move(link)) {}
  std::string AddConnectionOpenedListener(mavlink::ConnectionOpenedListener) override { return "l"; }
  base::Status CloseConnection(const mavlink::ConnectionID&) override { return base::Ok(); }
  base::Result<std::shared_ptr<mavlink::Connection>> GetConnection(const mavlink::ConnectionID& id) override {
    if (id == link_->ID()) return link_;
    return base::Fail(mavlink::ErrConnectionNotFound());
  }
  std::vector<std::shared_ptr<mavlink::Connection>> ListConnections() override { return {link_}; }
  base::Result<std::shared_ptr<mavlink::Connection>> OpenConnection(
      const base::Context&, const mavlink::ConnectionConfig&) override {
    return base::Fail("not here");
  }
  void RemoveConnectionOpenedListener(const std::string&) override {}

 private:
  std::shared_ptr<mavlink::Connection> link_;
};

TEST_F(MavlinkChannelTest, TheLabelsABrowserMayOpen) {
  OneLink links(link_);
  const std::string id = link_->ID();
  const struct {
    std::string label;
    bool may;
  } cases[] = {
      {"corvane-rtt", true},
      {"mavlink/" + id, true},
      {"mavlink/mavlink-00000000-0000-4000-8000-000000000000", false},  // no such link
      {"mavlink/", false},
      {"mavlink/" + id + "/x", false},
      {"MAVLINK/" + id, false},
      {"corvane-rtt2", false},
      {"", false},
      {"chat", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BrowserMayOpen(c.label, &links), c.may) << c.label;
    EXPECT_EQ(BrowserMayOpen(c.label, nullptr), c.label == "corvane-rtt") << c.label << " without links";
  }
}

}  // namespace
}  // namespace corvane::datachannel
