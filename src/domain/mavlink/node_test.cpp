#include "domain/mavlink/node.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "domain/mavlink/data_channel_endpoint.h"
#include "domain/mavlink/test_peers.h"
#include "support/log_capture.h"

namespace corvane::mavlink {
namespace {

using namespace testing;
using corvane::testing::WaitUntil;

constexpr std::uint32_t kUndefinedMessage = 0x00BEEF;  // passes unchecked

// A v2 frame of a message the dialect does not define, told apart by `index`.
std::vector<std::uint8_t> Numbered(std::uint32_t index) {
  const std::size_t len = 1 + index % 40;
  std::vector<std::uint8_t> f = {
      kStxV2, static_cast<std::uint8_t>(len), 0, 0, static_cast<std::uint8_t>(index), 1, 1, 0xEF, 0xBE, 0x00};
  for (std::size_t i = 0; i < len; ++i) f.push_back(static_cast<std::uint8_t>(index >> (8 * (i % 4))) ^ i);
  f.push_back(static_cast<std::uint8_t>(index * 7));
  f.push_back(0x5A);
  return f;
}

// Every datagram waiting on `fd`, without waiting.
std::vector<std::vector<std::uint8_t>> Drain(int fd) {
  std::vector<std::vector<std::uint8_t>> out;
  for (;;) {
    std::vector<std::uint8_t> buf(4096);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return out;
    buf.resize(static_cast<std::size_t>(n));
    out.push_back(std::move(buf));
  }
}

// Datagrams on `fd` until `want` arrived or a generous bound passed.
std::vector<std::vector<std::uint8_t>> ReceiveN(int fd, std::size_t want) {
  std::vector<std::vector<std::uint8_t>> out;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    for (auto& d : Drain(fd)) out.push_back(std::move(d));
  }
  return out;
}

// Names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::size_t NodeThreads() {
  std::size_t n = 0;
  for (const auto& name : ThreadNames()) {
    if (name.rfind("mavlink node", 0) == 0 || name.rfind("mavlink custom", 0) == 0) ++n;
  }
  return n;
}

// An open browser channel: counts what it is sent; with `hold` set, each Send waits until it is
// cleared.
class BrowserChannel final : public media::webrtc::DataChannel {
 public:
  std::string Label() const override { return "mavlink/test"; }
  std::optional<std::uint16_t> ID() const override { return 1; }
  media::webrtc::DataChannelState ReadyState() const override {
    return media::webrtc::DataChannelState::kOpen;
  }
  base::Status Send(std::span<const std::uint8_t> data) override {
    in_send.fetch_add(1);
    if (after_stop) late.fetch_add(1);
    std::this_thread::sleep_for(work);  // a send that takes a while
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !hold; });
      sent.emplace_back(data.begin(), data.end());
    }
    in_send.fetch_sub(1);
    return base::Ok();
  }
  base::Status SendText(std::string_view) override { return base::Ok(); }
  void Close() override {}
  std::uint64_t BufferedAmount() const override { return 0; }
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnMessage(std::function<void(const media::webrtc::DataChannelMessage&)>) override {}

  void Release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::chrono::microseconds work{0};
  std::vector<std::vector<std::uint8_t>> sent;
  std::atomic<int> in_send{0};
  std::atomic<bool> after_stop{false};
  std::atomic<int> late{0};
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(FindMessage(Dialect::kCommon, kUndefinedMessage), nullptr); }

  // A forwarding node: a UDP server on `port_`, a UDP client to `out_`, and `extra`.
  std::unique_ptr<Node> Start(std::vector<EndpointConf> extra, std::size_t channels) {
    NodeConf conf;
    conf.forward = true;
    conf.endpoints = {EndpointUDPServer{"127.0.0.1:" + std::to_string(port_)},
                      EndpointUDPClient{"127.0.0.1:" + std::to_string(out_.Port())}};
    for (auto& e : extra) conf.endpoints.push_back(std::move(e));
    auto node = Node::Start(std::move(conf));
    EXPECT_TRUE(node) << node.error().Message();
    if (!node) return nullptr;
    EXPECT_TRUE(WaitUntil([&] { return (*node)->ChannelCount() == channels; }, 30s));
    return std::move(*node);
  }
  // The node's channel of that type, from its open events.
  static std::shared_ptr<NodeChannel> Opened(Node& node, const std::string& type) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    while (auto ev = node.Events().Receive(ctx)) {
      if (ev->type == NodeEvent::Type::kChannelOpen && ev->channel->TypeName() == type) return ev->channel;
    }
    return nullptr;
  }

  std::shared_ptr<corvane::testing::CaptureOutput> log_ = std::make_shared<corvane::testing::CaptureOutput>();
  const std::uint16_t port_ = FreeUDPPort();
  UDPPeer vehicle_;  // sends to the server
  UDPPeer out_;      // the client's peer
};

TEST_F(NodeTest, BurstsOfFramesAreForwardedInOrderAndUnchangedToEveryOtherChannel) {
  TCPServer tcp;
  std::thread accept([&] { EXPECT_TRUE(tcp.Accept(30s)); });
  auto node = Start({EndpointTCPClient{"127.0.0.1:" + std::to_string(tcp.Port())}}, 2);
  accept.join();
  ASSERT_TRUE(node);
  ASSERT_TRUE(WaitUntil([&] { return node->ChannelCount() == 2; }, 30s));

  std::vector<std::uint8_t> tcp_want;
  std::uint32_t index = 0;
  for (int burst = 0; burst < 6; ++burst) {
    SCOPED_TRACE(burst);
    std::vector<std::vector<std::uint8_t>> want;
    // Back to back, more than one batch of the node's reads; the last datagram holds two frames.
    for (int i = 0; i < 99; ++i) {
      want.push_back(Numbered(index++));
      vehicle_.SendTo(port_, want.back());
    }
    want.push_back(Numbered(index++));
    want.push_back(Numbered(index++));
    std::vector<std::uint8_t> two = want[want.size() - 2];
    two.insert(two.end(), want.back().begin(), want.back().end());
    vehicle_.SendTo(port_, two);
    EXPECT_EQ(ReceiveN(out_.Fd(), want.size()), want);
    for (const auto& f : want) tcp_want.insert(tcp_want.end(), f.begin(), f.end());
  }
  EXPECT_EQ(ReadBytes(tcp.Conn(), tcp_want.size(), 30s), tcp_want);
  // Nothing goes back to where it came from.
  vehicle_.SendTo(port_, Numbered(index));
  ASSERT_EQ(ReceiveN(out_.Fd(), 1).size(), 1u);
  EXPECT_TRUE(Drain(vehicle_.Fd()).empty());
  node->Stop();
}

TEST_F(NodeTest, ABlockedBrowserDropsItsOwnFramesCountedWhileTheVehicleSideGetsEveryFrame) {
  auto endpoint = NewDataChannelEndpoint(corvane::testing::CaptureLogger(log_));
  auto slow = std::make_shared<BrowserChannel>();
  slow->hold = true;
  endpoint->SetDataChannel(slow);
  auto node = Start({EndpointCustom{endpoint}}, 2);
  ASSERT_TRUE(node);
  // Released before the node stops, also when an assertion ends the test early.
  struct ReleaseAtEnd {
    BrowserChannel& ch;
    ~ReleaseAtEnd() { ch.Release(); }
  } release{*slow};
  auto custom = Opened(*node, "custom");
  ASSERT_TRUE(custom);

  constexpr std::size_t kFrames = 600;  // far more than the endpoint queues
  std::vector<std::vector<std::uint8_t>> want;
  for (std::uint32_t i = 0; i < kFrames; ++i) want.push_back(Numbered(i));
  std::vector<std::vector<std::uint8_t>> got;
  for (std::size_t at = 0; at < kFrames; at += 50) {
    for (std::size_t i = at; i < at + 50; ++i) vehicle_.SendTo(port_, want[i]);
    for (auto& d : ReceiveN(out_.Fd(), 50)) got.push_back(std::move(d));
    ASSERT_EQ(got.size(), at + 50);
  }
  EXPECT_EQ(got, want);
  const std::uint64_t dropped = custom->Dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(node->DroppedEvents(), 0u);

  // Released, it gets what was queued for it, in order: exactly what was not counted as dropped.
  slow->Release();
  ASSERT_TRUE(WaitUntil([&] { return slow->Count() == kFrames - dropped; }, 30s));
  EXPECT_EQ(slow->sent.front(), want.front());
  auto next = want.begin();
  for (const auto& f : slow->sent) next = std::find(next, want.end(), f);
  EXPECT_NE(next, want.end()) << "not in the order sent, or changed";
  node->Stop();
}

TEST_F(NodeTest, StopWhileFramesFlowLeavesNoThreadAndNoSendRunning) {
  auto endpoint = NewDataChannelEndpoint(corvane::testing::CaptureLogger(log_));
  auto browser = std::make_shared<BrowserChannel>();
  browser->work = 20ms;  // busy sending whenever the node stops
  endpoint->SetDataChannel(browser);
  const std::size_t before = NodeThreads();
  auto node = Start({EndpointCustom{endpoint}}, 2);
  ASSERT_TRUE(node);
  EXPECT_TRUE(WaitUntil([&] { return NodeThreads() > before; }, 30s));

  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> sent{0};
  std::thread vehicle([&] {
    while (!done) {
      for (int i = 0; i < 32; ++i) vehicle_.SendTo(port_, Numbered(sent++));
      std::this_thread::sleep_for(1ms);  // paces the load, waits for nothing
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return browser->Count() >= 10; }, 30s));
  ASSERT_FALSE(Drain(out_.Fd()).empty());
  node->Stop();
  browser->after_stop = true;
  EXPECT_EQ(browser->in_send.load(), 0);
  EXPECT_EQ(NodeThreads(), before);
  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    while (node->Events().Receive(ctx)) {
    }
    EXPECT_FALSE(ctx.Done());  // the events ended
  }
  (void)Drain(out_.Fd());  // loopback delivers at send: what the node sent is here now

  const std::uint32_t at_stop = sent.load();
  ASSERT_TRUE(WaitUntil([&] { return sent.load() >= at_stop + 2000; }, 30s));
  done = true;
  vehicle.join();
  EXPECT_TRUE(Drain(out_.Fd()).empty());
  EXPECT_EQ(browser->late.load(), 0);
  EXPECT_FALSE(endpoint->Write(Numbered(0)));  // the node closed it
}

}  // namespace
}  // namespace corvane::mavlink
