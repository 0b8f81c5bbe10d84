// The link against a third-party MAVLink implementation: node-mavlink (tests/peers/mavlink) as
// the flight controller over UDP, TCP and a serial pseudo-terminal.
#include <gtest/gtest.h>

#include "domain/mavlink/connection.h"
#include "domain/mavlink/test_peers.h"
#include "domain/media/webrtc/fake_peer_connection.h"
#include "support/log_capture.h"
#include "support/subprocess.h"

namespace corvane::mavlink {
namespace {

using media::webrtc::FakeDataChannel;
using media::webrtc::FakePeerConnection;
using namespace testing;
using corvane::testing::WaitUntil;

class PeerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ASSERT_TRUE(InstallPeer()) << "npm install in tests/peers/mavlink failed"; }

  std::unique_ptr<corvane::testing::Process> Peer(std::vector<std::string> args) {
    corvane::testing::ProcessOptions o;
    o.argv = {"/usr/bin/node", kPeerDir + "/mavlink_peer.js"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = corvane::testing::GStreamerPeerEnvironment();
    auto p = std::make_unique<corvane::testing::Process>(o);
    EXPECT_TRUE(p->WaitForOutput("READY ", 30s)) << p->Err();
    return p;
  }
  std::shared_ptr<FakeDataChannel> Browser(const std::shared_ptr<Connection>& link, const std::string& role) {
    return testing::Browser(pcs_, link, role);
  }
  static std::vector<std::string> Received(const std::shared_ptr<FakeDataChannel>& ch) {
    std::vector<std::string> out;
    for (const auto& m : ch->Sent()) out.push_back(ToHex(m.data));
    return out;
  }

  std::vector<std::shared_ptr<FakePeerConnection>> pcs_;
};

TEST_P(PeerTest, FramesTravelByteForByteBothWaysAndViewersOnlyListen) {
  const std::string transport = GetParam();
  corvane::testing::TempDir dir("corvane-mavlink");
  PtyPair pty(dir.Path());
  std::shared_ptr<Connection> link;
  std::unique_ptr<corvane::testing::Process> peer;
  std::shared_ptr<FakeDataChannel> editor, viewer;
  auto start_link = [&](ConnectionConfig config) {
    link = NewConnection(logging::StandardLogger(), config);
    editor = Browser(link, "editor");
    viewer = Browser(link, "viewer");
    auto ok = link->initialize(base::Context::Background());
    ASSERT_TRUE(ok) << ok.error().Message();
  };
  if (transport == "udp") {
    const auto port = FreeUDPPort();
    start_link({"udp-server", "127.0.0.1:" + std::to_string(port), "common"});
    peer = Peer({"udp", "127.0.0.1:" + std::to_string(port)});
  } else if (transport == "tcp") {
    peer = Peer({"tcp-server", "0"});
    const auto ready = Lines(peer->Out(), "READY ");
    ASSERT_FALSE(ready.empty());
    start_link({"tcp", "127.0.0.1:" + ready[0], "ardupilotmega"});
  } else {
    ASSERT_TRUE(pty.Start());
    start_link({"serial", pty.Agent() + ":115200", "common"});
    peer = Peer({"serial", pty.FC()});
  }
  ASSERT_TRUE(WaitUntil([&] { return Lines(peer->Out(), "SENT ").size() == 8; }, 30s));
  const auto sent = Lines(peer->Out(), "SENT ");
  ASSERT_TRUE(WaitUntil([&] { return Received(editor).size() >= sent.size(); }, 30s))
      << Received(editor).size();
  EXPECT_EQ(Received(editor), sent);
  EXPECT_EQ(Received(viewer), sent);

  // The viewer's frame goes first and nowhere; the editor's reach the peer, valid for it.
  viewer->Receive({false, kHeartbeatV2});
  editor->Receive({false, kAttitudeV2});
  editor->Receive({true, kHeartbeatSigned});
  for (auto& pc : pcs_) pc->Flush();
  ASSERT_TRUE(WaitUntil([&] { return Lines(peer->Out(), "RECV ").size() >= 2; }, 30s)) << peer->Out();
  EXPECT_EQ(Lines(peer->Out(), "RECV "),
            (std::vector<std::string>{"30 " + ToHex(kAttitudeV2), "0 " + ToHex(kHeartbeatSigned)}));
  EXPECT_TRUE(Lines(peer->Out(), "CRCERROR ").empty());
  link->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerTest, ::testing::Values("udp", "tcp", "serial"));

TEST(PeerBurstTest, AnEditorsBurstOfCommandsReachesTheVehicleWholeAndInOrder) {
  ASSERT_TRUE(InstallPeer()) << "npm install in tests/peers/mavlink failed";
  corvane::testing::ProcessOptions o;
  o.argv = {"/usr/bin/node", kPeerDir + "/mavlink_peer.js", "tcp-server", "0"};
  o.env = corvane::testing::GStreamerPeerEnvironment();
  corvane::testing::Process peer(o);
  ASSERT_TRUE(peer.WaitForOutput("READY ", 30s)) << peer.Err();
  const auto ready = Lines(peer.Out(), "READY ");
  ASSERT_FALSE(ready.empty());

  auto log = std::make_shared<corvane::testing::CaptureOutput>();
  auto link = NewConnection(corvane::testing::CaptureLogger(log), {"tcp", "127.0.0.1:" + ready[0], "common"});
  std::vector<std::shared_ptr<FakePeerConnection>> pcs;
  auto editor = testing::Browser(pcs, link, "editor");
  ASSERT_TRUE(link->initialize(base::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return Lines(peer.Out(), "SENT ").size() == 8; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return editor->Sent().size() >= 8; }, 30s));  // connected both ways

  // As fast as the browser's stack hands them over: 500 commands, one message each.
  constexpr std::uint32_t kBurst = 500;
  std::vector<std::string> sent;
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    auto frame = CommandLongV2(i);
    sent.push_back("76 " + ToHex(frame));
    editor->Receive({false, std::move(frame)});
  }
  for (auto& pc : pcs) pc->Flush();
  ASSERT_TRUE(WaitUntil([&] { return Lines(peer.Out(), "RECV ").size() >= kBurst; }, 60s))
      << Lines(peer.Out(), "RECV ").size() << " of " << kBurst;
  EXPECT_EQ(Lines(peer.Out(), "RECV "), sent);
  EXPECT_TRUE(Lines(peer.Out(), "CRCERROR ").empty());
  EXPECT_FALSE(log->Has("Inbound MAVLink buffer full, dropping data")) << log->All();
  link->shutdown();
}

}  // namespace
}  // namespace corvane::mavlink
