// The link against a third-party MAVLink implementation: node-mavlink (tests/peers/mavlink) as
// the flight controller over UDP, TCP and a serial pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "domain/mavlink/connection.h"
#include "domain/mavlink/test_peers.h"
#include "domain/media/webrtc/fake_peer_connection.h"
#include "support/subprocess.h"

namespace corvane::mavlink {
namespace {

using media::webrtc::FakeDataChannel;
using media::webrtc::FakePeerConnection;
using namespace testing;
using corvane::testing::WaitUntil;

const std::string kPeerDir = std::string(CORVANE_SOURCE_DIR) + "/tests/peers/mavlink";

bool InstallPeer() {
  const std::string install =
      "cd " + kPeerDir +
      " && flock .install.lock sh -c '[ -d node_modules/node-mavlink ] || npm install "
      "--no-audit --no-fund --silent' >/dev/null 2>&1";
  return std::system(install.c_str()) == 0;
}

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Lines of the peer's output that start with `prefix`, without it.
std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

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
    auto pc = FakePeerConnection::Make();
    pcs_.push_back(pc);
    auto ch = std::dynamic_pointer_cast<FakeDataChannel>(*pc->CreateDataChannel("mavlink/" + link->ID()));
    link->AddDataChannelWithRole(ch, role);
    ch->Open();
    pc->Flush();
    return ch;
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

}  // namespace
}  // namespace corvane::mavlink
