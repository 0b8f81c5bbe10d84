// The reference for the agent's per-viewer cost: a bare webrtcbin sender.
//
// Runs itself inside a network namespace with only loopback. The same encoder process as the
// agent's viewers benchmark sends 720p30 H.264 at 2 Mbit/s as RTP to a UDP port; one thread here
// receives the packets and pushes each, with its payload type and SSRC set, into one appsrc per
// viewer. Every viewer is one pipeline with one webrtcbin (a send-only video track and the
// "corvane-rtt" data channel, as the agent's peer connections have) to a page of one headless
// Chromium. Nothing else: no stream, no reader queues, no repacketising. For 0, 1, 4 and 8
// viewers it prints the same table as the viewers benchmark.
//
// With "--latency N" it is the reference for the agent's added media latency instead, measured as
// the agent's latency benchmark (tests/e2e/camera_browser_bench.cpp) measures it, on the same RTP
// (its encoder: a key frame every 30 frames): the time from the receipt of an access unit's last
// packet to each push of it into a viewer's sender, here the viewer's appsrc. It prints that
// benchmark's table for 0 and then N viewers (all made at once); "--busy" after N spins two busy
// processes per CPU it may use beside it once the browser is up, as that benchmark does.
#include <gst/gst.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bare_viewer.h"
#include "domain/media/webrtc/browser_support.h"
#include "domain/media/webrtc/viewer_cost.h"

namespace {

using corvane::media::webrtc::testing::BrowserPeer;
using corvane::media::webrtc::testing::json;

constexpr int kPort = 5006;

using Viewer = corvane::bench::BareViewer;

using Clock = std::chrono::steady_clock;

// The agent's latency benchmark's encoder: as EncoderCommand, with a key frame every 30 frames.
std::string LatencyEncoderCommand(int port) {
  return "exec gst-launch-1.0 -q videotestsrc is-live=true pattern=smpte ! "
         "video/x-raw,width=1280,height=720,framerate=30/1 ! "
         "x264enc tune=zerolatency speed-preset=ultrafast bitrate=2000 key-int-max=30 ! "
         "video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 mtu=1400 config-interval=-1 "
         "aggregate-mode=zero-latency ! udpsink host=127.0.0.1 port=" +
         std::to_string(port) + " >/dev/null 2>&1";
}

// A process running `cmd` (through sh), or one spinning (empty `cmd`) that dies with this one;
// killed and reaped by the destructor.
class Child {
 public:
  explicit Child(const std::string& cmd) {
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!cmd.empty()) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    volatile unsigned spin = 0;
    for (;;) {
      const unsigned next = spin + 1;
      spin = next;
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// p50, p90, p99 and max of `s` (sorted here), in milliseconds from microseconds.
std::vector<double> Percentiles(std::vector<double> s) {
  if (s.empty()) return {0, 0, 0, 0};
  std::sort(s.begin(), s.end());
  auto at = [&](double q) {
    return s[std::min(s.size() - 1, static_cast<std::size_t>(q * s.size()))] / 1000;
  };
  return {at(0.5), at(0.9), at(0.99), s.back() / 1000};
}

// latency_viewers 0: the per-viewer cost table; else the added latency at that many viewers.
int Run(int latency_viewers, bool busy) {
  gst_init(nullptr, nullptr);
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Viewer>> viewers;
  BrowserPeer browser;
  if (!browser.Start([&](const json& m) {
        std::lock_guard lock(mu);
        auto it = viewers.find(m.value("peer", ""));
        if (it == viewers.end()) return;
        Viewer& v = *it->second;
        const std::string type = m.value("type", "");
        if (type == "answer") {
          if (!v.SetAnswer(m.value("sdp", ""))) std::fprintf(stderr, "%s: bad answer\n", v.id.c_str());
        } else if (type == "candidate") {
          v.AddCandidate(m["candidate"]);
        } else if (type == "stats") {
          for (const auto& in : m["inbound"]) {
            const long long f = in.value("framesDecoded", 0LL);
            if (f > v.frames.load()) v.frames.store(f);
          }
        }
      })) {
    std::fprintf(stderr, "browser driver did not start\n");
    return 1;
  }

  const int fd = corvane::media::webrtc::testing::LoopbackUdpSocket(kPort);
  if (fd < 0) return 1;
  std::optional<corvane::media::webrtc::testing::Encoder> cost_encoder;
  std::optional<Child> latency_encoder;
  if (latency_viewers == 0) {
    if (!cost_encoder.emplace(kPort).Started()) return 1;
  } else {
    const int rcvbuf = 4 << 20;  // as the agent's latency benchmark's socket
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (!latency_encoder.emplace(LatencyEncoderCommand(kPort)).Started()) return 1;
  }

  // The viewers' list as the source sees it; changed only between measurements. The latency
  // samples (microseconds from the receipt of a unit's last packet to its push into each viewer's
  // sender) are guarded by the same lock.
  std::mutex fan_mu;
  std::vector<Viewer*> fan;
  std::vector<double> samples;
  std::atomic<bool> stop{false};
  std::thread source([&] {
    std::uint8_t buf[2048];
    while (!stop) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 12) continue;
      const auto in = Clock::now();
      const bool last = (buf[1] & 0x80) != 0;  // the marker: an access unit's last packet
      std::lock_guard lock(fan_mu);
      for (Viewer* v : fan) {
        if (v->Push(buf, static_cast<std::size_t>(n)) && last && latency_viewers > 0) {
          samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - in).count());
        }
      }
    }
  });

  auto fewest = [&]() -> long long {
    std::lock_guard lock(mu);
    long long least = 0;
    bool first = true;
    for (auto& [id, v] : viewers) {
      least = first ? v->frames.load() : std::min(least, v->frames.load());
      first = false;
    }
    return least;
  };

  int made = 0;
  auto grow = [&](int target) {
    while (made < target) {
      std::unique_lock lock(mu);
      auto v = corvane::bench::MakeBareViewer(made, browser);
      Viewer* raw = v.get();
      viewers[v->id] = std::move(v);
      lock.unlock();
      std::lock_guard fan_lock(fan_mu);
      fan.push_back(raw);
      ++made;
    }
  };
  if (latency_viewers == 0) {
    corvane::media::webrtc::testing::PrintViewerHeader();
    corvane::media::webrtc::testing::MeasureViewers(0, fewest);
    for (int target : {1, 4, 8}) {
      grow(target);
      corvane::media::webrtc::testing::MeasureViewers(target, fewest);
    }
  } else {
    // As the agent's latency benchmark: a warm-up (2 s without viewers, 6 s with), then 10 s.
    std::vector<std::unique_ptr<Child>> loops;
    if (busy) {
      const int count = corvane::media::webrtc::testing::BusyProcesses();
      for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<Child>(""));
    }
    auto measure = [&](int count) {
      std::this_thread::sleep_for(std::chrono::seconds(count == 0 ? 2 : 6));
      {
        std::lock_guard lock(fan_mu);
        samples.clear();
      }
      const double cpu0 = corvane::media::webrtc::testing::CpuSeconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(10));
      const double cpu = corvane::media::webrtc::testing::CpuSeconds() - cpu0;
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      std::vector<double> taken;
      {
        std::lock_guard lock(fan_mu);
        taken.swap(samples);
      }
      return std::tuple{100.0 * cpu / wall, taken.size(), Percentiles(std::move(taken))};
    };
    std::printf(
        "| viewers | CPU (one core) | CPU per viewer | added latency p50 / p90 / p99 / max (ms) | packets "
        "timed | "
        "fewest frames decoded by a viewer |\n|---|---|---|---|---|---|\n");
    const auto [idle_cpu, idle_n, idle_pct] = measure(0);
    std::printf("| 0 | %.1f%% | - | - | 0 | - |\n", idle_cpu);
    std::fflush(stdout);
    (void)idle_n;
    (void)idle_pct;
    grow(latency_viewers);
    const auto [cpu, n, pct] = measure(latency_viewers);
    std::printf("| %d | %.1f%% | %.2f%% | %.3f / %.3f / %.3f / %.3f | %zu | %lld |\n", latency_viewers, cpu,
                (cpu - idle_cpu) / latency_viewers, pct[0], pct[1], pct[2], pct[3], n, fewest());
    std::fflush(stdout);
  }
  stop = true;
  source.join();
  close(fd);
  browser.Stop();
  viewers.clear();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int latency_viewers = 0;
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--latency" && i + 1 < argc) latency_viewers = std::max(1, std::atoi(argv[++i]));
    if (arg == "--busy") busy = true;
  }
  if (std::getenv("CORVANE_WEBRTC_NETNS") == nullptr) {
    if (!corvane::media::webrtc::testing::InstallBrowserDriver()) return 1;
    std::string cmd =
        "CORVANE_WEBRTC_NETNS=1 CORVANE_BROWSER_QUIET=1 unshare -n -- sh -c 'ip link set lo up && exec "
        "\"$0\" \"$@\"' "
        "/proc/" +
        std::to_string(getpid()) + "/exe";
    if (latency_viewers > 0) cmd += " --latency " + std::to_string(latency_viewers);
    if (busy) cmd += " --busy";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
  }
  return Run(latency_viewers, busy);
}
