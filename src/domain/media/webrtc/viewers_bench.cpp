// CPU, memory and threads of the device process per WebRTC viewer of one stream.
//
// Runs itself inside a network namespace with only loopback. An encoder in another process sends
// 720p30 H.264 at 2 Mbit/s to a UDP port; this process turns the packets into access units and
// gives them to one H.264 consumer per viewer, each on a worker thread of its own as a stream
// reader would; every viewer is one peer connection (with the "corvane-rtt" data channel) to a
// page of one headless Chromium. For 0, 1, 4 and 8 viewers it prints CPU (percent of one core),
// resident memory and threads of this process, measured over 10 seconds after a warm-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>

#include "domain/media/consumer/consumer_factory.h"
#include "domain/media/webrtc/browser_support.h"
#include "domain/media/webrtc/gst_peer_connection.h"

namespace corvane::media::webrtc {
namespace {

using testing::BrowserPeer;
using testing::json;

constexpr int kPort = 5004;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long StatusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// One reader: a bounded queue and a worker, as the stream gives each consumer.
class Reader {
 public:
  explicit Reader(std::shared_ptr<consumer::Consumer> c) : consumer_(std::move(c)) {
    worker_ = std::thread([this] {
      for (;;) {
        std::shared_ptr<const unit::Unit> u;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
          if (stop_) return;
          u = queue_.front();
          queue_.pop_front();
        }
        (void)consumer_->Process(u);
      }
    });
  }
  ~Reader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void Push(std::shared_ptr<const unit::Unit> u) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= 1024) return;
      queue_.push_back(std::move(u));
    }
    cv_.notify_one();
  }

 private:
  std::shared_ptr<consumer::Consumer> consumer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const unit::Unit>> queue_;
  bool stop_ = false;
  std::thread worker_;
};

struct Viewer {
  std::string id;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> channel;
  std::unique_ptr<Reader> reader;
  std::vector<ICECandidateInit> early;
  std::int64_t frames = 0;
};

int Run() {
  if (auto ok = InitGStreamer(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
    return 1;
  }
  const std::string encoder =
      "gst-launch-1.0 -q videotestsrc is-live=true pattern=smpte ! "
      "video/x-raw,width=1280,height=720,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast bitrate=2000 key-int-max=60 ! "
      "video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 mtu=1400 config-interval=-1 "
      "aggregate-mode=zero-latency ! udpsink host=127.0.0.1 port=" +
      std::to_string(kPort) + " >/dev/null 2>&1";
  const pid_t encoder_pid = fork();
  if (encoder_pid == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + encoder).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (encoder_pid < 0) return 1;

  std::mutex mu;
  std::map<std::string, std::unique_ptr<Viewer>> viewers;
  BrowserPeer browser;
  auto find = [&](const std::string& id) -> Viewer* {
    auto it = viewers.find(id);
    return it == viewers.end() ? nullptr : it->second.get();
  };
  if (!browser.Start([&](const json& m) {
        std::lock_guard lock(mu);
        Viewer* v = find(m.value("peer", "p0"));
        if (v == nullptr) return;
        const std::string type = m.value("type", "");
        if (type == "answer") {
          (void)v->pc->SetRemoteDescription({SDPType::kAnswer, m.value("sdp", "")});
          for (const auto& c : v->early) (void)v->pc->AddICECandidate(c);
          v->early.clear();
        } else if (type == "candidate" && !m["candidate"].is_null()) {
          auto c = ICECandidateInit::FromJSON(m["candidate"]);
          if (c && !v->pc->AddICECandidate(*c)) v->early.push_back(*c);
        } else if (type == "stats") {
          for (const auto& in : m["inbound"])
            v->frames = std::max<std::int64_t>(v->frames, in.value("framesDecoded", 0));
        }
      })) {
    std::fprintf(stderr, "browser driver did not start\n");
    return 1;
  }

  description::Session desc;
  auto h264 = std::make_shared<format::H264>();
  h264->SafeSetParams(Bytes::Of({0x67, 0x42, 0xe0, 0x1f}), Bytes::Of({0x68}));
  auto m = std::make_shared<description::Media>();
  m->type = "video";
  m->formats = {h264};
  desc.medias = {m};

  // The source: UDP packets into access units, fanned out to every reader.
  std::atomic<bool> stop{false};
  std::thread source([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<rtp::Packet> pending;
    std::uint8_t buf[2048];
    while (!stop) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto p = rtp::Packet::Unmarshal(
          Bytes::Copy(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n))));
      if (!p) continue;
      pending.push_back(*p);
      if (!p->header.marker) continue;
      auto u = std::make_shared<unit::H264>();
      u->RTPPackets = std::move(pending);
      u->NTP = std::chrono::system_clock::now();
      pending.clear();
      std::lock_guard lock(mu);
      for (auto& [id, v] : viewers) {
        if (v->reader) v->reader->Push(u);
      }
    }
    close(fd);
  });

  auto add_viewer = [&](int index) {
    auto v = std::make_unique<Viewer>();
    v->id = "p" + std::to_string(index);
    PeerConnectionConfig config;
    config.local_addresses = {"127.0.0.1"};
    v->pc = *NewGstPeerConnection(config, logging::StandardLogger());
    const std::string id = v->id;
    auto* pc = v->pc.get();
    pc->OnICECandidate([&browser, id](const std::optional<ICECandidateInit>& c) {
      browser.Send(
          {{"type", "candidate"}, {"peer", id}, {"candidate", c ? json(c->ToJSON()) : json(nullptr)}});
    });
    pc->OnNegotiationNeeded([&browser, id, pc] {
      if (pc->GetSignalingState() != SignalingState::kStable) return;
      auto offer = pc->CreateOffer();
      if (!offer || !pc->SetLocalDescription(*offer)) return;
      browser.Send({{"type", "offer"}, {"peer", id}, {"sdp", offer->sdp}});
    });
    v->channel = *pc->CreateDataChannel("corvane-rtt");
    auto consumers = consumer::ConsumerFactory().CreateAllConsumers(logging::StandardLogger(), desc);
    auto c = consumers->front();
    (void)c->OutgoingTrack()->Setup(*pc);
    v->reader = std::make_unique<Reader>(c);
    std::lock_guard lock(mu);
    viewers[id] = std::move(v);
  };

  auto measure = [&](int count) {
    std::this_thread::sleep_for(std::chrono::seconds(count == 0 ? 2 : 5));
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::int64_t min_frames = 0;
    {
      std::lock_guard lock(mu);
      bool first = true;
      for (auto& [id, v] : viewers) {
        min_frames = first ? v->frames : std::min(min_frames, v->frames);
        first = false;
      }
    }
    std::printf("| %d | %.1f%% | %.1f MB | %ld | %lld |\n", count, 100.0 * cpu / wall,
                static_cast<double>(StatusField("VmRSS")) / 1024.0, StatusField("Threads"),
                static_cast<long long>(min_frames));
    std::fflush(stdout);
  };

  std::printf(
      "| viewers | CPU (one core) | RSS | threads | fewest frames decoded by a viewer "
      "|\n|---|---|---|---|---|\n");
  measure(0);
  int made = 0;
  for (int target : {1, 4, 8}) {
    while (made < target) add_viewer(made++);
    measure(target);
  }
  stop = true;
  source.join();
  {
    std::lock_guard lock(mu);
    for (auto& [id, v] : viewers) v->reader.reset();
  }
  for (auto& [id, v] : viewers) (void)v->pc->Close();
  kill(encoder_pid, SIGTERM);
  waitpid(encoder_pid, nullptr, 0);
  return 0;
}

}  // namespace
}  // namespace corvane::media::webrtc

int main(int argc, char** argv) {
  if (std::getenv("CORVANE_WEBRTC_NETNS") == nullptr) {
    if (!corvane::media::webrtc::testing::InstallBrowserDriver()) return 1;
    const std::string cmd = std::string(
                                "CORVANE_WEBRTC_NETNS=1 CORVANE_BROWSER_QUIET=1 unshare -n -- sh -c 'ip link "
                                "set lo up && exec \"$0\"' ") +
                            "/proc/" + std::to_string(getpid()) + "/exe";
    (void)argc;
    (void)argv;
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
  }
  return corvane::media::webrtc::Run();
}
