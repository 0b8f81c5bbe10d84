// A link's telemetry to a browser over real data channels (two webrtcbin peer connections in
// this process) whose path the test narrows: a loopback UDP relay between the two carries every
// packet and polices the device-to-browser direction to a rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "domain/mavlink/connection.h"
#include "domain/mavlink/data_channel_endpoint.h"
#include "domain/mavlink/test_peers.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "interfaces/datachannel/browser_channels.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace corvane::datachannel {
namespace {

using namespace std::chrono_literals;
using corvane::testing::WaitUntil;
using media::webrtc::DataChannel;
using media::webrtc::DataChannelMessage;
using media::webrtc::ICECandidateInit;
using media::webrtc::PeerConnection;

std::int64_t RSSKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

int BoundSocket(sockaddr_in& at) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  at = mavlink::testing::Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  return fd;
}

// The path between device and browser: the device talks to one socket, the browser to the other,
// and each packet is sent on from the other socket. Device-to-browser packets beyond the rate
// (with a burst of 16 KiB) are dropped, as a narrow link's router drops them.
class Path {
 public:
  Path() {
    to_device_fd_ = BoundSocket(to_device_);
    to_browser_fd_ = BoundSocket(to_browser_);
    thread_ = std::thread([this] { run(); });
  }
  ~Path() {
    stop_ = true;
    thread_.join();
    ::close(to_device_fd_);
    ::close(to_browser_fd_);
  }
  // Bytes per second from device to browser; 0: no limit.
  void Limit(std::uint64_t rate) { rate_ = rate; }
  std::uint64_t Dropped() const { return dropped_.load(); }

  // A local candidate of the device, as the browser must see it (the relay's address), or nothing
  // for a candidate the relay does not carry (TCP, RTCP).
  std::optional<ICECandidateInit> FromDevice(const ICECandidateInit& c) {
    return rewrite(c, device_, to_browser_);
  }
  std::optional<ICECandidateInit> FromBrowser(const ICECandidateInit& c) {
    return rewrite(c, browser_, to_device_);
  }

 private:
  std::optional<ICECandidateInit> rewrite(const ICECandidateInit& c, sockaddr_in& real,
                                          const sockaddr_in& shown) {
    std::istringstream in(c.candidate);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    if (t.size() < 8 || t[1] != "1" || (t[2] != "UDP" && t[2] != "udp")) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      real = mavlink::testing::Loopback(static_cast<std::uint16_t>(std::stoi(t[5])));
    }
    t[4] = "127.0.0.1";
    t[5] = std::to_string(ntohs(shown.sin_port));
    std::string line;
    for (const auto& w : t) line += (line.empty() ? "" : " ") + w;
    ICECandidateInit out = c;
    out.candidate = line;
    return out;
  }
  // True when a device packet of `size` bytes may pass now.
  bool admit(std::size_t size) {
    const std::uint64_t rate = rate_.load();
    const auto now = std::chrono::steady_clock::now();
    const double depth = 16 * 1024;
    if (rate == 0) {
      tokens_ = depth;
    } else {
      tokens_ = std::min(depth, tokens_ + std::chrono::duration<double>(now - refilled_).count() * rate);
    }
    refilled_ = now;
    if (tokens_ < static_cast<double>(size)) return false;
    tokens_ -= static_cast<double>(size);
    return true;
  }
  void forward(int from, int to, sockaddr_in& learned, const sockaddr_in& peer, bool limited) {
    std::uint8_t buf[65536];
    for (;;) {
      sockaddr_in src{};
      socklen_t len = sizeof src;
      const ssize_t n = ::recvfrom(from, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
      if (n <= 0) return;
      sockaddr_in dst{};
      {
        std::lock_guard lock(mu_);
        learned = src;
        dst = peer;
      }
      if (dst.sin_port == 0) continue;
      if (limited && !admit(static_cast<std::size_t>(n))) {
        dropped_.fetch_add(1);
        continue;
      }
      ::sendto(to, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    }
  }
  void run() {
    while (!stop_) {
      pollfd p[2] = {{to_device_fd_, POLLIN, 0}, {to_browser_fd_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) forward(to_device_fd_, to_browser_fd_, device_, browser_, true);
      if (p[1].revents & POLLIN) forward(to_browser_fd_, to_device_fd_, browser_, device_, false);
    }
  }

  sockaddr_in to_device_{}, to_browser_{};  // the relay's two sockets' addresses
  int to_device_fd_ = -1, to_browser_fd_ = -1;
  std::mutex mu_;
  sockaddr_in device_{}, browser_{};  // the peers' real addresses, guarded by mu_
  std::atomic<std::uint64_t> rate_{0};
  double tokens_ = 0;  // the relay thread's
  std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One side's candidates for the other, rewritten by the path, held until the other side has a
// remote description.
class Candidates {
 public:
  using Rewrite = std::function<std::optional<ICECandidateInit>(const ICECandidateInit&)>;
  void Attach(const std::shared_ptr<PeerConnection>& from, const std::shared_ptr<PeerConnection>& to,
              Rewrite rewrite) {
    to_ = to;
    rewrite_ = std::move(rewrite);
    from->OnICECandidate([this](const std::optional<ICECandidateInit>& c) {
      if (!c) return;
      auto shown = rewrite_(*c);
      if (!shown) return;
      std::lock_guard lock(mu_);
      queue_.push_back(*shown);
      drainLocked();
    });
  }
  void Drain() {
    std::lock_guard lock(mu_);
    drainLocked();
  }

 private:
  void drainLocked() {
    auto to = to_.lock();
    if (!to) return;
    while (!queue_.empty()) {
      auto ok = to->AddICECandidate(queue_.front());
      if (!ok && base::Is(ok.error(), media::webrtc::ErrNoRemoteDescription())) return;
      queue_.erase(queue_.begin());
    }
  }
  std::mutex mu_;
  std::weak_ptr<PeerConnection> to_;
  Rewrite rewrite_;
  std::vector<ICECandidateInit> queue_;
};

TEST(SlowBrowser, TelemetryBeyondWhatTheBrowsersPathCarriesIsDroppedAndCountedNotBuffered) {
  auto log = std::make_shared<corvane::testing::CaptureOutput>();
  const auto logger = corvane::testing::CaptureLogger(log);
  const auto port = mavlink::testing::FreeUDPPort();
  auto link = mavlink::NewConnection(logger, {"udp-server", "127.0.0.1:" + std::to_string(port), "common"});
  ASSERT_TRUE(link->initialize(base::Context::Background()));

  // Declared before the peer connections, whose callbacks use them.
  Path path;
  Candidates to_browser, to_device;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> opened{false};
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> browser_channels;
  media::webrtc::PeerConnectionConfig config;
  config.local_addresses = {"127.0.0.1"};
  auto device = media::webrtc::NewGstPeerConnection(config, logging::StandardLogger());
  auto browser = media::webrtc::NewGstPeerConnection(config, logging::StandardLogger());
  ASSERT_TRUE(device && browser);
  struct Closer {
    std::shared_ptr<PeerConnection> device, browser;
    ~Closer() {
      (void)device->Close();  // a test's end: the state it reaches is not checked
      (void)browser->Close();
    }
  } closer{*device, *browser};
  to_browser.Attach(*device, *browser, [&](const ICECandidateInit& c) { return path.FromDevice(c); });
  to_device.Attach(*browser, *device, [&](const ICECandidateInit& c) { return path.FromBrowser(c); });
  (*browser)->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    ch->OnOpen([&] { opened = true; });
    ch->OnMessage([&](const DataChannelMessage&) { received.fetch_add(1); });
    std::lock_guard lock(mu);
    browser_channels.push_back(std::move(ch));
  });

  ASSERT_TRUE(SetupMavlinkChannelWithRole(logger, *device, link, "viewer"));
  auto offer = (*device)->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE((*device)->SetLocalDescription(*offer));
  ASSERT_TRUE((*browser)->SetRemoteDescription(*offer));
  to_browser.Drain();
  auto answer = (*browser)->CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE((*browser)->SetLocalDescription(*answer));
  ASSERT_TRUE((*device)->SetRemoteDescription(*answer));
  to_device.Drain();
  auto channel = MAVLinkChannelOf(*device, link->ID());
  ASSERT_TRUE(channel);
  ASSERT_TRUE(WaitUntil(
      [&] { return opened.load() && channel->ReadyState() == media::webrtc::DataChannelState::kOpen; }, 60s));

  // The vehicle: heartbeats over UDP, in batches of 100 every 10 ms (10,000 frames a second).
  mavlink::testing::UDPPeer vehicle;
  auto send_heartbeats = [&](int batches) {
    for (int b = 0; b < batches; ++b) {
      for (int i = 0; i < 100; ++i) vehicle.SendTo(port, mavlink::testing::kHeartbeatV2);
      std::this_thread::sleep_for(10ms);
    }
  };
  send_heartbeats(1);
  ASSERT_TRUE(WaitUntil([&] { return received.load() > 0; }, 30s));

  // 1 Mbit/s: about a third of what the vehicle sends (frames and their SCTP chunks).
  path.Limit(125'000);
  const auto rss_before = RSSKiB();
  std::uint64_t most_held = 0;
  const std::uint64_t bound = mavlink::DataChannelEndpoint::kChannelBufferBound;
  const auto flood_end = std::chrono::steady_clock::now() + 20s;
  int batches = 0;
  // Until the endpoint has been dropping for a while (the stack's own send buffer fills first).
  while (std::chrono::steady_clock::now() < flood_end &&
         (batches < 300 || !log->Has("Browser's MAVLink data channel full, dropping frames"))) {
    send_heartbeats(1);
    ++batches;
    most_held = std::max(most_held, channel->BufferedAmount());
  }
  const auto rss_after = RSSKiB();
  std::fprintf(stderr,
               "flood of %d frames over a 1 Mbit/s path: RSS %lld -> %lld KiB, most held %llu bytes, "
               "path dropped %llu packets\n",
               batches * 100, static_cast<long long>(rss_before), static_cast<long long>(rss_after),
               static_cast<unsigned long long>(most_held), static_cast<unsigned long long>(path.Dropped()));
  EXPECT_TRUE(log->Has("Browser's MAVLink data channel full, dropping frames")) << "most held " << most_held;
  EXPECT_LE(most_held, bound + mavlink::kMaxFrameLen);
  EXPECT_GT(path.Dropped(), 0u);

  // The path widens again: the same channel carries telemetry at once, nothing was closed (and the
  // device's close below comes while its association still holds the flood's backlog).
  path.Limit(0);
  ASSERT_TRUE(WaitUntil([&] { return channel->BufferedAmount() == 0; }, 60s)) << channel->BufferedAmount();
  std::fprintf(stderr, "drained: received %llu\n", static_cast<unsigned long long>(received.load()));
  const auto before = received.load();
  send_heartbeats(5);
  ASSERT_TRUE(WaitUntil([&] { return received.load() >= before + 400; }, 30s)) << received.load() - before;
  std::fprintf(stderr, "after: received %llu\n", static_cast<unsigned long long>(received.load()));
  EXPECT_EQ(channel->ReadyState(), media::webrtc::DataChannelState::kOpen);

  link->shutdown();
}

}  // namespace
}  // namespace corvane::datachannel
