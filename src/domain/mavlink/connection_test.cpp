#include "domain/mavlink/connection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "domain/mavlink/test_peers.h"
#include "domain/media/webrtc/fake_peer_connection.h"
#include "support/log_capture.h"

namespace corvane::mavlink {
namespace {

using media::webrtc::FakeDataChannel;
using media::webrtc::FakePeerConnection;
using namespace testing;
using corvane::testing::WaitUntil;

TEST(LinkAddress, SerialAddressesAndCanonicalForms) {
  struct {
    std::string protocol, address, canon_protocol, canon_address;
  } cases[] = {
      {"serial", "/dev/ttyUSB0:115200", "serial", "/dev/ttyUSB0:115200"},
      {"serial", "/dev/ttyUSB0:fast", "serial", "/dev/ttyUSB0:57600"},
      {"serial", "/dev/ttyUSB0", "serial", "/dev/ttyUSB0:57600"},
      {"serial", "/dev/odd:name:9600", "serial", "/dev/odd:name:9600:57600"},
      {"Serial", "/dev/ttyACM0", "serial", "/dev/ttyACM0:57600"},
      {"", "/dev/ttyACM0:+9600", "serial", "/dev/ttyACM0:9600"},
      {"udp-server", "0.0.0.0:14550", "udp-server", "0.0.0.0:14550"},
      {"udp-client", "127.0.0.1:14550", "udp-client", "127.0.0.1:14550"},
      {"tcp", "127.0.0.1:5760", "tcp", "127.0.0.1:5760"},
  };
  for (const auto& c : cases) {
    auto [p, a] = GetEndpointInfo(buildMavlinkEndpointConf(c.protocol, c.address));
    EXPECT_EQ(p, c.canon_protocol) << c.protocol << " " << c.address;
    EXPECT_EQ(a, c.canon_address) << c.protocol << " " << c.address;
  }
}

TEST(LinkInfo, ReportsTheConfigUnchanged) {
  auto link = NewConnection(logging::StandardLogger(), {"Serial", "/dev/x", "ArduPilotMega"});
  EXPECT_EQ(link->ID().rfind("mavlink-", 0), 0u);
  EXPECT_EQ(link->ID().size(), 8u + 36u);
  EXPECT_EQ(
      link->Info().ToJSON().dump(),
      R"({"connection_id":")" + link->ID() +
          R"(","protocol":"Serial","address":"/dev/x","system_id":0,"component_id":0,"dialect":"ArduPilotMega","auto_request":false})");
  EXPECT_FALSE(link->IsConnected());
}

class LinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDataChannel> Browser(const std::shared_ptr<Connection>& link, const std::string& role) {
    auto pc = FakePeerConnection::Make();
    pcs_.push_back(pc);
    auto ch = std::dynamic_pointer_cast<FakeDataChannel>(*pc->CreateDataChannel("mavlink/" + link->ID()));
    link->AddDataChannelWithRole(ch, role);
    ch->Open();
    pc->Flush();
    return ch;
  }
  static std::vector<std::vector<std::uint8_t>> Received(const std::shared_ptr<FakeDataChannel>& ch) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& m : ch->Sent()) out.push_back(m.data);
    return out;
  }
  void Flush() {
    for (auto& pc : pcs_) pc->Flush();
  }
  std::shared_ptr<Connection> Start(ConnectionConfig config, NodeTimings timings = {}) {
    auto link = NewConnection(logger_, config, timings);
    auto ok = link->initialize(base::Context::Background());
    EXPECT_TRUE(ok) << ok.error().Message();
    return link;
  }

  std::shared_ptr<corvane::testing::CaptureOutput> log_ = std::make_shared<corvane::testing::CaptureOutput>();
  logging::Logger logger_ = corvane::testing::CaptureLogger(log_);
  std::vector<std::shared_ptr<FakePeerConnection>> pcs_;
};

TEST_F(LinkTest, UDPServerRelaysFramesUnchangedBothWaysAndViewersOnlyReceive) {
  const auto port = FreeUDPPort();
  auto link = Start({"udp-server", "127.0.0.1:" + std::to_string(port), "common"});
  // The data-channel endpoint's channel opens at once: connected before any vehicle traffic.
  ASSERT_TRUE(WaitUntil([&] { return link->IsConnected(); }));
  auto editor = Browser(link, "editor");
  auto viewer = Browser(link, "viewer");

  UDPPeer vehicle;
  for (const auto& f : {kHeartbeatV2, Corrupted(kAttitudeV2), kHeartbeatSigned, kAttitudeV2})
    vehicle.SendTo(port, f);
  const std::vector<std::vector<std::uint8_t>> want = {kHeartbeatV2, kHeartbeatSigned, kAttitudeV2};
  ASSERT_TRUE(WaitUntil([&] { return Received(editor).size() >= 3 && Received(viewer).size() >= 3; }));
  EXPECT_EQ(Received(editor), want);
  EXPECT_EQ(Received(viewer), want);
  EXPECT_TRUE(WaitUntil([&] { return log_->Has("Unhandled MAVLink event"); }));

  // Two frames in one browser message come out as two frames; the viewer's go nowhere, and
  // nothing goes back to the browsers.
  viewer->Receive({false, kHeartbeatV2});
  std::vector<std::uint8_t> two = kAttitudeV2;
  two.insert(two.end(), kHeartbeatSigned.begin(), kHeartbeatSigned.end());
  editor->Receive({false, two});
  Flush();
  EXPECT_EQ(vehicle.Receive(), kAttitudeV2);
  EXPECT_EQ(vehicle.Receive(), kHeartbeatSigned);
  EXPECT_TRUE(vehicle.Receive(300ms).empty());
  EXPECT_EQ(Received(editor).size(), 3u);
  link->shutdown();
}

TEST_F(LinkTest, OnlyFramesOfMessagesTheDialectDefinesAreChecked) {
  for (const auto& [dialect, relayed] : {std::pair{"minimal", true}, std::pair{"common", false}}) {
    SCOPED_TRACE(dialect);
    const auto port = FreeUDPPort();
    auto link = Start({"udp-server", "127.0.0.1:" + std::to_string(port), dialect});
    auto editor = Browser(link, "editor");
    UDPPeer vehicle;
    vehicle.SendTo(port, Corrupted(kAttitudeV2));
    vehicle.SendTo(port, kHeartbeatV2);
    ASSERT_TRUE(
        WaitUntil([&] { return !Received(editor).empty() && Received(editor).back() == kHeartbeatV2; }));
    EXPECT_EQ(Received(editor).size(), relayed ? 2u : 1u);
    link->shutdown();
  }
}

TEST_F(LinkTest, ListenersShutdownAndRestart) {
  auto link = Start({"udp-server", "127.0.0.1:" + std::to_string(FreeUDPPort()), "common"});
  ASSERT_TRUE(WaitUntil([&] { return link->IsConnected(); }));
  std::atomic<int> falses{0};
  EXPECT_EQ(link->AddStateListener(nullptr), "");
  link->AddStateListener([](const ConnectionID&, bool) { throw std::runtime_error("listener broke"); });
  const auto id = link->AddStateListener([&](const ConnectionID& cid, bool connected) {
    EXPECT_EQ(cid, link->ID());
    if (!connected) ++falses;
  });
  link->shutdown();
  EXPECT_EQ(falses, 1);  // before shutdown returned
  EXPECT_TRUE(log_->Has("State listener panicked"));
  EXPECT_FALSE(link->IsConnected());
  link->shutdown();
  EXPECT_EQ(falses, 1);
  auto again = link->initialize(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "connection already initialized");
  link->RemoveStateListener(id);
  link->RemoveStateListener(id);
  EXPECT_TRUE(log_->Has("Attempted to remove non-existent state listener"));

  auto never = NewConnection(logger_, {"udp-server", "127.0.0.1:1", "common"});
  never->shutdown();  // never started: nothing happens
  auto bad = NewConnection(logger_, {"serial", "/nonexistent/tty:57600", "common"});
  auto failed = bad->initialize(base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("failed to initialize MAVLink node: open /nonexistent/tty", 0),
            0u);
  EXPECT_FALSE(NewConnection(logger_, {"tcp", "no-port", "common"})->initialize(base::Context::Background()));
}

TEST_F(LinkTest, UDPPeerIdleDisconnectsAndTrafficReconnects) {
  const auto port = FreeUDPPort();
  auto link = Start({"udp-server", "127.0.0.1:" + std::to_string(port), "common"},
                    {std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
  std::mutex mu;
  std::vector<bool> states;
  link->AddStateListener([&](const ConnectionID&, bool c) {
    std::lock_guard lock(mu);
    states.push_back(c);
  });
  UDPPeer vehicle;
  vehicle.SendTo(port, kHeartbeatV2);
  ASSERT_TRUE(WaitUntil([&] { return !link->IsConnected(); }));  // idle: the peer's channel closed
  vehicle.SendTo(port, kHeartbeatV2);
  ASSERT_TRUE(WaitUntil([&] { return link->IsConnected(); }));
  link->shutdown();
}

TEST_F(LinkTest, TCPClientReconnectsAfterTheConnectionIsLost) {
  TCPServer vehicle;
  auto link = Start({"tcp", "127.0.0.1:" + std::to_string(vehicle.Port()), "common"},
                    {std::chrono::milliseconds(60000), std::chrono::milliseconds(50)});
  auto editor = Browser(link, "editor");
  ASSERT_TRUE(vehicle.Accept());
  vehicle.Send(kHeartbeatV2);
  ASSERT_TRUE(WaitUntil([&] { return Received(editor).size() == 1; }));
  editor->Receive({false, kAttitudeV2});
  Flush();
  EXPECT_EQ(ReadBytes(vehicle.Conn(), kAttitudeV2.size()), kAttitudeV2);

  vehicle.Drop();
  ASSERT_TRUE(WaitUntil([&] { return !link->IsConnected(); }));
  ASSERT_TRUE(vehicle.Accept());
  ASSERT_TRUE(WaitUntil([&] { return link->IsConnected(); }));
  vehicle.Send(kAttitudeV2);
  ASSERT_TRUE(WaitUntil([&] { return Received(editor).size() == 2; }));
  EXPECT_EQ(Received(editor)[1], kAttitudeV2);
  link->shutdown();
}

TEST_F(LinkTest, SerialDeviceIsExclusiveAndReopensAfterUnplug) {
  corvane::testing::TempDir dir("corvane-mavlink");
  PtyPair pty(dir.Path());
  ASSERT_TRUE(pty.Start());
  auto link = Start({"serial", pty.Agent() + ":115200", "common"},
                    {std::chrono::milliseconds(60000), std::chrono::milliseconds(50)});
  auto editor = Browser(link, "editor");

  // A second link on the same device cannot open it.
  auto second = NewConnection(logger_, {"serial", pty.Agent(), "common"});
  auto refused = second->initialize(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("in use"), std::string::npos) << refused.error().Message();

  ASSERT_GE(pty.FCFd(), 0);
  (void)!::write(pty.FCFd(), kHeartbeatV2.data(), kHeartbeatV2.size());
  ASSERT_TRUE(WaitUntil([&] { return Received(editor).size() == 1; }));
  editor->Receive({false, kAttitudeV2});
  Flush();
  EXPECT_EQ(ReadBytes(pty.FCFd(), kAttitudeV2.size()), kAttitudeV2);

  pty.Stop();  // unplug
  ASSERT_TRUE(WaitUntil([&] { return !link->IsConnected(); }));
  ASSERT_TRUE(pty.Start());  // plug back in
  ASSERT_TRUE(WaitUntil([&] { return link->IsConnected(); }));
  ASSERT_GE(pty.FCFd(), 0);
  (void)!::write(pty.FCFd(), kHeartbeatSigned.data(), kHeartbeatSigned.size());
  ASSERT_TRUE(WaitUntil([&] { return Received(editor).size() == 2; }));
  EXPECT_EQ(Received(editor)[1], kHeartbeatSigned);
  link->shutdown();
}

}  // namespace
}  // namespace corvane::mavlink
