// Added latency and CPU per viewer on the camera-to-browser road.
//
// Runs itself inside a network namespace with only loopback. An encoder in another process sends
// 720p30 H.264 Constrained Baseline at 2 Mbit/s as RTP to a UDP port; this process hands every
// packet to a media stream (ProcessRTPPacket), and every viewer is one web session with one WebRTC
// session attached to that stream, signalled through the relay to a page of one headless
// Chromium. Added latency is the time from the ProcessRTPPacket call of an access unit's last
// packet to each WriteRTP of that unit's packets into a viewer's sender (measured by a sender
// wrapper around the real one). For 0 and then 1..N viewers (N = first argument, default 8) it
// prints the latency percentiles, the process's CPU (percent of one core) and the CPU per viewer.
// With "--busy" as second argument two busy processes per CPU it may use (its affinity) spin beside
// it once the browser is up; it prints "busy_processes N cpus M" as run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "domain/media/format/format.h"
#include "domain/media/stream/media_consumer_record.h"
#include "domain/media/stream/media_stream.h"
#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/media/webrtc/viewer_cost.h"
#include "domain/session/webrtc_session_manager.h"
#include "e2e/e2e_support.h"
#include "e2e/tapped_peer_connection.h"

namespace corvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;
namespace webrtc = media::webrtc;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// When the last packet of each access unit (by RTP timestamp) went into the stream, and the
// delays seen by the senders.
class Probe final : public PacketTap {
 public:
  void In(std::uint32_t timestamp) {
    std::lock_guard lock(mu_);
    in_[timestamp] = Clock::now();
    if (in_.size() > 4096) in_.erase(in_.begin(), std::next(in_.begin(), 1024));
  }
  void Out(std::span<const std::uint8_t> packet) override {
    if (packet.size() < 12) return;
    const auto now = Clock::now();
    const std::uint32_t ts = (std::uint32_t{packet[4]} << 24) | (std::uint32_t{packet[5]} << 16) |
                             (std::uint32_t{packet[6]} << 8) | packet[7];
    std::lock_guard lock(mu_);
    auto it = in_.find(ts);
    if (it == in_.end()) {
      ++unmatched_;
      return;
    }
    samples_.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
  }
  // Percentiles (p50, p90, p99, max) in microseconds of the samples since the last call.
  std::vector<double> Take(std::size_t* count, std::uint64_t* unmatched) {
    std::vector<double> s;
    {
      std::lock_guard lock(mu_);
      s.swap(samples_);
      *unmatched = unmatched_;
      unmatched_ = 0;
    }
    *count = s.size();
    if (s.empty()) return {0, 0, 0, 0};
    std::sort(s.begin(), s.end());
    auto at = [&](double q) { return s[std::min(s.size() - 1, static_cast<std::size_t>(q * s.size()))]; };
    return {at(0.5), at(0.9), at(0.99), s.back()};
  }

 private:
  std::mutex mu_;
  std::map<std::uint32_t, Clock::time_point> in_;
  std::vector<double> samples_;
  std::uint64_t unmatched_ = 0;
};

int Run(int max_viewers, bool busy) {
  if (auto ok = webrtc::InitGStreamer(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
    return 1;
  }
  logging::StandardCore()->SetLevel(logging::Level::kError);
  // The browser first: nothing else runs yet if it does not start.
  auto relay = std::make_shared<Relay>();
  if (!relay->Start()) {
    std::fprintf(stderr, "browser driver did not start\n");
    return 1;
  }

  // The socket first, so that its port can be given to the encoder.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int rcvbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const std::string encoder =
      "exec gst-launch-1.0 -q videotestsrc is-live=true pattern=smpte ! "
      "video/x-raw,width=1280,height=720,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast bitrate=2000 key-int-max=30 ! "
      "video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 mtu=1400 config-interval=-1 "
      "aggregate-mode=zero-latency ! udpsink host=127.0.0.1 port=" +
      std::to_string(ntohs(addr.sin_port)) + " >/dev/null 2>&1";
  const pid_t encoder_pid = fork();
  if (encoder_pid == 0) {
    execl("/bin/sh", "sh", "-c", encoder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (encoder_pid < 0) return 1;

  // The stream, as an RTSP client would build it for this camera.
  auto desc = std::make_shared<media::description::Session>();
  auto h264 = std::make_shared<media::format::H264>();
  h264->payload_type = 96;
  h264->packetization_mode = 1;
  auto video = std::make_shared<media::description::Media>();
  video->type = "video";
  video->formats = {h264};
  desc->medias = {video};
  auto made = media::stream::NewMediaStream(logging::StandardLogger(), desc);
  if (!made) {
    std::fprintf(stderr, "stream: %s\n", made.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<media::stream::MediaStream> stream = *made;

  auto probe_owner = std::make_shared<Probe>();
  Probe& probe = *probe_owner;
  std::atomic<bool> stop{false};
  std::thread source([&] {
    media::stream::RunAheadOfHousekeeping();  // as the agent's camera sources do
    std::uint8_t buf[2048];
    std::optional<std::uint32_t> first;
    while (!stop) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto p = media::rtp::Packet::Unmarshal(
          media::Bytes::Copy(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n))));
      if (!p) continue;
      if (!first) first = p->header.timestamp;
      const std::int64_t pts = static_cast<std::int32_t>(p->header.timestamp - *first);
      const std::uint32_t ts = p->header.timestamp;
      const bool last = p->header.marker;
      if (last) probe.In(ts);
      stream->ProcessRTPPacket(video.get(), h264.get(), std::move(*p), std::chrono::system_clock::now(), pts);
    }
  });

  auto sweep = std::make_shared<base::ManualTimerService>();
  auto factory = std::make_shared<TappedFactory>(probe_owner);
  session::DefaultWebSessionManager registry(logging::StandardLogger(), [&](const logging::Logger& logger) {
    session::WebRTCSessionManagerOptions o;
    o.peer_connection_factory = factory;
    webrtc::PeerConnectionConfig config;
    config.local_addresses = {"127.0.0.1"};
    o.peer_connection_config = config;
    o.sweep_timer = sweep;
    return session::NewWebRTCSessionManager(logger, o);
  });

  std::vector<std::shared_ptr<Viewer>> viewers;

  // A loaded machine: two busy processes per CPU this process may use, beside everything measured.
  std::vector<pid_t> loops;
  if (busy) {
    const int count = media::webrtc::testing::BusyProcesses();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with this process, however it ends
        volatile unsigned spin = 0;
        for (;;) {
          const unsigned next = spin + 1;
          spin = next;
        }
      }
      if (pid > 0) loops.push_back(pid);
    }
  }

  auto measure = [&](int count) {
    std::this_thread::sleep_for(count == 0 ? 2s : 6s);
    std::size_t n = 0;
    std::uint64_t unmatched = 0;
    (void)probe.Take(&n, &unmatched);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(10s);
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto pct = probe.Take(&n, &unmatched);
    std::int64_t fewest = 0;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      const auto f = relay->FramesDecoded(viewers[i]->ID());
      fewest = i == 0 ? f : std::min(fewest, f);
    }
    return std::tuple{100.0 * cpu / wall, pct, n, fewest};
  };

  std::printf(
      "| viewers | CPU (one core) | CPU per viewer | added latency p50 / p90 / p99 / max (ms) | packets "
      "timed | "
      "fewest frames decoded by a viewer |\n|---|---|---|---|---|---|\n");
  const auto [idle_cpu, idle_pct, idle_n, idle_frames] = measure(0);
  std::printf("| 0 | %.1f%% | - | - | 0 | - |\n", idle_cpu);
  std::fflush(stdout);
  (void)idle_pct;
  (void)idle_n;
  (void)idle_frames;
  std::vector<int> counts;
  for (int c = 1; c < max_viewers; c *= 2) counts.push_back(c);
  counts.push_back(max_viewers);
  int web_id = 0;
  for (const int target : counts) {
    while (static_cast<int>(viewers.size()) < target) {
      auto web = registry.CreateSession("bench-" + std::to_string(web_id++), "viewer");
      auto v = std::make_shared<Viewer>(web, relay);
      if (auto ok = v->Start(stream); !ok) {
        std::fprintf(stderr, "viewer: %s\n", ok.error().Message().c_str());
        return 1;
      }
      viewers.push_back(v);
    }
    const auto [cpu, pct, n, fewest] = measure(target);
    std::printf("| %d | %.1f%% | %.2f%% | %.2f / %.2f / %.2f / %.2f | %zu | %lld |\n", target, cpu,
                (cpu - idle_cpu) / target, pct[0] / 1000, pct[1] / 1000, pct[2] / 1000, pct[3] / 1000, n,
                static_cast<long long>(fewest));
    std::fflush(stdout);
  }

  stop = true;
  source.join();
  close(fd);
  viewers.clear();
  if (auto list = registry.ListSessions()) {
    for (const auto& w : *list) (void)registry.CloseSession(w->GetID());
  }
  stream->Close();
  for (const pid_t pid : loops) kill(pid, SIGKILL);
  for (const pid_t pid : loops) waitpid(pid, nullptr, 0);
  kill(encoder_pid, SIGTERM);
  waitpid(encoder_pid, nullptr, 0);
  return 0;
}

}  // namespace
}  // namespace corvane::e2e

int main(int argc, char** argv) {
  const int viewers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const bool busy = argc > 2 && std::string(argv[2]) == "--busy";
  if (auto rc = corvane::e2e::RerunInNamespace(std::to_string(viewers) + (busy ? " --busy" : ""), true))
    return *rc;
  return corvane::e2e::Run(viewers, busy);
}
