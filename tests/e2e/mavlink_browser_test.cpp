// MAVLink frames from a third-party flight controller stand-in (node-mavlink) through a link to
// headless Chromium's data channels and back, inside a network namespace of its own (skipped
// where namespaces are not permitted).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "domain/mavlink/connection.h"
#include "domain/mavlink/test_peers.h"
#include "domain/media/webrtc/browser_support.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "e2e_support.h"
#include "interfaces/datachannel/browser_channels.h"

namespace corvane::e2e {
namespace {

using media::webrtc::ICECandidateInit;
using media::webrtc::SDPType;
using media::webrtc::SignalingState;

using mavlink::testing::kPeerDir;
using mavlink::testing::Lines;

std::string CurrentTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The device's peer connection, signalled with the page of tests/peers/mavlink/browser_mavlink.js.
struct Device {
  std::shared_ptr<media::webrtc::PeerConnection> pc;
  std::mutex mu;
  std::vector<ICECandidateInit> early;
  std::vector<json> messages;  // {"label","hex","binary"}
  std::vector<std::string> opened;
  media::webrtc::testing::BrowserPeer browser;

  bool Start() {
    media::webrtc::PeerConnectionConfig config;
    config.local_addresses = {"127.0.0.1"};
    auto made = media::webrtc::NewGstPeerConnection(config, logging::StandardLogger());
    if (!made) return false;
    pc = *made;
    pc->OnICECandidate([this](const std::optional<ICECandidateInit>& c) {
      browser.Send({{"type", "candidate"}, {"candidate", c ? json(c->ToJSON()) : json(nullptr)}});
    });
    pc->OnNegotiationNeeded([this] {
      if (pc->GetSignalingState() != SignalingState::kStable) return;
      auto offer = pc->CreateOffer();
      if (!offer || !pc->SetLocalDescription(*offer)) return;
      browser.Send({{"type", "offer"}, {"sdp", offer->sdp}});
    });
    return browser.Start([this](const json& m) { OnBrowser(m); }, kPeerDir + "/browser_mavlink.js");
  }
  void OnBrowser(const json& m) {
    const std::string type = m.value("type", "");
    if (type == "answer") {
      EXPECT_TRUE(pc->SetRemoteDescription({SDPType::kAnswer, m.value("sdp", "")}));
      std::vector<ICECandidateInit> pending;
      {
        std::lock_guard lock(mu);
        pending.swap(early);
      }
      // A candidate the peer cannot use is skipped; the channel's opening is what counts.
      for (const auto& c : pending) (void)pc->AddICECandidate(c);
    } else if (type == "candidate" && !m["candidate"].is_null()) {
      auto c = ICECandidateInit::FromJSON(m["candidate"]);
      if (!c) return;
      auto ok = pc->AddICECandidate(*c);
      if (!ok && base::Is(ok.error(), media::webrtc::ErrNoRemoteDescription())) {
        std::lock_guard lock(mu);
        early.push_back(*c);
      }
    } else if (type == "message") {
      std::lock_guard lock(mu);
      messages.push_back(m);
    } else if (type == "open") {
      std::lock_guard lock(mu);
      opened.push_back(m.value("label", ""));
    }
  }
  std::vector<std::string> Received(const std::string& label) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (m.value("label", "") == label) out.push_back(m.value("hex", ""));
    }
    return out;
  }
  int Opened(const std::string& label) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(opened.begin(), opened.end(), label));
  }
  ~Device() {
    browser.Stop();
    if (pc) (void)pc->Close();
  }
};

TEST(MavlinkBrowser, FramesReachThePageUnchangedAndOnlyNonViewersReachTheVehicle) {
  if (!InNamespace()) {
    if (!NamespacesPermitted()) GTEST_SKIP() << "cannot create a network namespace (needs root)";
    ASSERT_TRUE(media::webrtc::testing::InstallBrowserDriver());
    ASSERT_TRUE(mavlink::testing::InstallPeer());
    std::string output;
    EXPECT_EQ(RunInNamespace("--gtest_filter=" + CurrentTest(), &output), 0) << output;
    return;
  }
  const auto logger = logging::StandardLogger();
  const int port = 14700;
  auto link = mavlink::NewConnection(logger, {"udp-server", "127.0.0.1:" + std::to_string(port), "common"});
  ASSERT_TRUE(link->initialize(base::Context::Background()));
  const std::string label = "mavlink/" + link->ID();

  Device device;
  ASSERT_TRUE(device.Start());
  ASSERT_TRUE(datachannel::SetupRTTChannel(logger, device.pc));
  ASSERT_TRUE(datachannel::SetupMavlinkChannelWithRole(logger, device.pc, link, "viewer"));
  ASSERT_TRUE(WaitUntil([&] { return device.Opened(label) == 1 && device.Opened("corvane-rtt") == 1; }, 60s));

  // node-mavlink as the flight controller sends its frames: the page gets them in order, unchanged.
  corvane::testing::ProcessOptions o;
  o.argv = {"/usr/bin/node", kPeerDir + "/mavlink_peer.js", "udp", "127.0.0.1:" + std::to_string(port)};
  o.env = corvane::testing::GStreamerPeerEnvironment();
  corvane::testing::Process vehicle(o);
  ASSERT_TRUE(WaitUntil([&] { return Lines(vehicle.Out(), "SENT ").size() == 8; }, 30s)) << vehicle.Err();
  const auto sent = Lines(vehicle.Out(), "SENT ");
  ASSERT_TRUE(WaitUntil([&] { return device.Received(label).size() >= sent.size(); }, 30s));
  EXPECT_EQ(device.Received(label), sent);

  // The viewer's frame does not reach the vehicle.
  const std::string attitude = "fd1800000701011e0000e8030000cdcccc3dcdcc4cbe0000c03f000000000ad7233c31e3";
  device.browser.Send({{"type", "send"}, {"label", label}, {"hex", attitude}});
  // The round-trip channel answers a ping meanwhile (and orders the check after the send).
  device.browser.Send({{"type", "ping"}, {"id", "p1"}, {"timestamp", 12.5}});
  ASSERT_TRUE(WaitUntil([&] { return !device.Received("corvane-rtt").empty(); }, 30s));
  std::string pong;
  for (std::size_t i = 0; i + 1 < device.Received("corvane-rtt")[0].size(); i += 2) {
    pong += static_cast<char>(std::stoi(device.Received("corvane-rtt")[0].substr(i, 2), nullptr, 16));
  }
  EXPECT_EQ(json::parse(pong), (json{{"type", "pong"}, {"id", "p1"}, {"timestamp", 12.5}}));

  // The same browser as an editor: its channel is replaced, and its frames reach the vehicle.
  ASSERT_TRUE(datachannel::SetupMavlinkChannelWithRole(logger, device.pc, link, "editor"));
  ASSERT_TRUE(WaitUntil([&] { return device.Opened(label) == 2; }, 60s));
  device.browser.Send({{"type", "send"}, {"label", label}, {"hex", attitude}});
  ASSERT_TRUE(WaitUntil([&] { return !Lines(vehicle.Out(), "RECV ").empty(); }, 30s)) << vehicle.Out();
  EXPECT_EQ(Lines(vehicle.Out(), "RECV "), std::vector<std::string>{"30 " + attitude});
  link->shutdown();
}

}  // namespace
}  // namespace corvane::e2e
