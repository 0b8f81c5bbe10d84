// MAVLink relay benchmark: frames per second, loss, added latency and CPU of the routing node,
// each against a bare batched forwarder (recvmmsg/sendmmsg, no parsing) measured in the same run.
//
//   corvane_mavlink_relay_bench [--seconds 5] [--samples 3]
//       UDP -> UDP at 20,000 and 100,000 frames/s, the bare forwarder and our router (a
//       forwarding node: a UDP server on --in, a UDP client to --out), each in a child process,
//       taken in turn --samples times; then a link to 4 data channels at 5,000 frames/s in turn
//       with the bare forwarder at that rate; prints the medians, each goal and whether it was met
//   corvane_mavlink_relay_bench udp [--rate 200000] ...  UDP -> UDP at one rate, both forwarders
//   corvane_mavlink_relay_bench relay --in P --out Q     only the router (until killed)
//   corvane_mavlink_relay_bench bare --in P --out Q      only the bare forwarder (until killed)
//   corvane_mavlink_relay_bench load --in P --out Q ...  only the load: sends to P, receives on Q,
//       so another MAVLink router can be measured on the same traffic
//   corvane_mavlink_relay_bench dc [--channels 4] [--rate 5000] [--seconds 5]
//       a link (UDP server on --in) to N data-channel endpoints' channels, in this process
//
// Where --in or --out is not given, each sample takes loopback ports that were free just before it.
//
// Each frame carries its index and its send time (CLOCK_MONOTONIC) in the payload; latency is
// taken where the frame leaves the router (the receiving socket, or the data channel's send).
// The offered rate is what the generator managed to send (frames over its sending time), which
// falls short of the rate asked for when the machine is busy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/mavlink/connection.h"
#include "domain/mavlink/frame.h"
#include "domain/mavlink/node.h"
#include "mavlink_load.h"

using namespace corvane;
using namespace corvane::bench;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string mode = "all";
  int in = 0, out = 0, channels = 4;  // ports; 0: free ones, fresh for each sample
  int samples = 3;
  double rate = 200000;
  double seconds = 5;
};

// `o` with free ports in place of those not given.
Options OnFreePorts(const Options& given, Options o) {
  const auto [in, out] = FreePorts();
  o.in = given.in != 0 ? given.in : in;
  o.out = given.out != 0 ? given.out : out;
  return o;
}

std::atomic<bool> g_stop{false};

// Our router: a forwarding node, as a link runs it.
int RunRelay(const Options& o) {
  signal(SIGTERM, [](int) { g_stop = true; });
  mavlink::NodeConf conf;
  conf.forward = true;
  conf.endpoints = {mavlink::EndpointUDPServer{"127.0.0.1:" + std::to_string(o.in)},
                    mavlink::EndpointUDPClient{"127.0.0.1:" + std::to_string(o.out)}};
  auto node = mavlink::Node::Start(conf);
  if (!node) {
    std::fprintf(stderr, "relay: %s\n", node.error().Message().c_str());
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  // Channel events only; frames never leave the node's I/O thread.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread watcher([&, cancel = cancel] {
    while (!g_stop) std::this_thread::sleep_for(50ms);
    cancel();
  });
  while ((*node)->Events().Receive(ctx)) {
  }
  watcher.join();
  std::fprintf(stderr, "relay: %llu frames dropped at the event queue\n",
               static_cast<unsigned long long>((*node)->DroppedEvents()));
  (*node)->Stop();
  return 0;
}

// The anchor: what a bare C forwarder costs. Waits in poll, then moves datagrams from --in to
// --out a batch at a time, unparsed, with the same socket buffers as the node.
int RunBare(const Options& o) {
  signal(SIGTERM, [](int) { g_stop = true; });
  const int in = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int out = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int buf = 1 << 20;
  setsockopt(in, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(out, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  auto at = Loopback(o.in);
  auto to = Loopback(o.out);
  if (bind(in, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("bare");
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  static std::array<std::array<std::uint8_t, 4096>, kBatch> bufs;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  while (!g_stop) {
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    for (;;) {
      PrepareReceive(bufs, iov, msgs);
      const int n = recvmmsg(in, msgs.data(), kBatch, 0, nullptr);
      if (n <= 0) break;
      for (int k = 0; k < n; ++k) iov[k].iov_len = msgs[k].msg_len;
      (void)sendmmsg(out, msgs.data(), static_cast<unsigned>(n), 0);
      if (static_cast<std::size_t>(n) < kBatch) break;
    }
  }
  close(in);
  close(out);
  return 0;
}

struct Figures {
  std::uint64_t sent = 0, received = 0;
  double send_seconds = 0;  // from the first send to the last
  double wall = 0;
  double cpu = -1;  // the router's CPU seconds over the run; -1 when not measured
  std::vector<std::int64_t> latencies;

  double Offered() const { return send_seconds > 0 ? static_cast<double>(sent) / send_seconds : 0; }
  double Loss() const {
    return sent == 0 ? 0 : 100.0 * (1.0 - static_cast<double>(received) / static_cast<double>(sent));
  }
  double Pct(double p) const {
    if (latencies.empty()) return 0;
    return static_cast<double>(
               latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))]) /
           1e3;
  }
  double CPUPerFrameUs() const {
    return cpu < 0 || received == 0 ? -1 : 1e6 * cpu / static_cast<double>(received);
  }
};

// The load's figures; the wall time is the load's, the settling after it left out.
void Sent(Figures& f, const PacedLoad& load) {
  f.sent = load.sent;
  f.send_seconds = load.send_seconds;
  f.wall = load.wall - 0.5;
}

void Report(const std::string& what, double asked, const Figures& f) {
  std::printf(
      "%s: asked %.0f frames/s for %.1f s, offered %.0f frames/s (measured): sent %llu, received %llu, "
      "loss %.2f %%, latency p50 %.1f us, p99 %.1f us, max %.1f us",
      what.c_str(), asked, f.send_seconds, f.Offered(), static_cast<unsigned long long>(f.sent),
      static_cast<unsigned long long>(f.received), f.Loss(), f.Pct(0.50), f.Pct(0.99),
      f.latencies.empty() ? 0.0 : static_cast<double>(f.latencies.back()) / 1e3);
  if (f.cpu >= 0)
    std::printf(", CPU %.0f %% of one core, %.2f us per frame", 100.0 * f.cpu / f.wall, f.CPUPerFrameUs());
  std::printf("\n");
  std::fflush(stdout);
}

// Drives a router: sends to --in, receives on --out.
bool Load(const Options& o, pid_t router, Figures& f) {
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  auto at = Loopback(o.out);
  if (bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("bind --out");
    return false;
  }
  timeval tv{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto to = Loopback(o.in);
  // The router's UDP client channel opens at once; a first frame makes the server's channel.
  SendWarmUp(tx, to);
  f.latencies.reserve(static_cast<std::size_t>(o.rate * o.seconds));
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    static std::array<std::array<std::uint8_t, 512>, kBatch> bufs;
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    while (true) {
      PrepareReceive(bufs, iov, msgs);
      const int n = recvmmsg(rx, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) {
        if (done) return;
        continue;
      }
      const auto now = NowNs();
      for (int k = 0; k < n; ++k) {
        std::uint32_t index;
        std::int64_t ts;
        if (!ReadStamp({bufs[k].data(), msgs[k].msg_len}, index, ts) || index == kWarm) continue;
        ++f.received;
        f.latencies.push_back(now - ts);
      }
    }
  });
  std::this_thread::sleep_for(300ms);
  // Warm-up frames still in flight are not counted.
  const double cpu0 = router > 0 ? ProcessCPU(router) : 0;
  Sent(f, SendPaced(tx, to, o.rate, o.seconds));
  f.cpu = router > 0 ? ProcessCPU(router) - cpu0 : -1;
  done = true;
  receiver.join();
  std::sort(f.latencies.begin(), f.latencies.end());
  close(tx);
  close(rx);
  return true;
}

// Runs `child` (the router or the bare forwarder) in a child process and drives it.
bool Measure(const Options& o, int (*child)(const Options&), Figures& f) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    _exit(child(o));
  }
  close(pipefd[1]);
  char buf[16];
  if (read(pipefd[0], buf, sizeof buf) <= 0) {
    std::fprintf(stderr, "the forwarder did not start\n");
    close(pipefd[0]);
    return false;
  }
  const bool ok = Load(o, pid, f);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(pipefd[0]);
  return ok;
}

// A data channel that is open and timestamps each message it is given.
class StampChannel final : public media::webrtc::DataChannel {
 public:
  std::string Label() const override { return "mavlink/bench"; }
  std::optional<std::uint16_t> ID() const override { return 1; }
  media::webrtc::DataChannelState ReadyState() const override {
    return media::webrtc::DataChannelState::kOpen;
  }
  base::Status Send(std::span<const std::uint8_t> data) override {
    std::uint32_t index;
    std::int64_t ts;
    if (ReadStamp(data, index, ts) && index != kWarm) {
      std::lock_guard lock(mu);
      latencies.push_back(NowNs() - ts);
    }
    return base::Ok();
  }
  base::Status SendText(std::string_view) override { return base::Ok(); }
  void Close() override {}
  std::uint64_t BufferedAmount() const override { return 0; }
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnMessage(std::function<void(const media::webrtc::DataChannelMessage&)>) override {}

  std::mutex mu;
  std::vector<std::int64_t> latencies;
};

bool RunDataChannels(const Options& o, Figures& f) {
  logging::LoggerOptions lo;
  lo.level = logging::Level::kWarning;
  auto link = mavlink::NewConnection(logging::Logger(std::make_shared<logging::LoggerCore>(lo)),
                                     {"udp-server", "127.0.0.1:" + std::to_string(o.in), "common"});
  std::vector<std::shared_ptr<StampChannel>> channels;
  for (int i = 0; i < o.channels; ++i) {
    channels.push_back(std::make_shared<StampChannel>());
    link->AddDataChannelWithRole(channels.back(), "viewer");
  }
  if (auto ok = link->initialize(base::Context::Background()); !ok) {
    std::fprintf(stderr, "dc: %s\n", ok.error().Message().c_str());
    return false;
  }
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  auto to = Loopback(o.in);
  Sent(f, SendPaced(tx, to, o.rate, o.seconds));
  link->shutdown();
  close(tx);
  for (auto& ch : channels) f.latencies.insert(f.latencies.end(), ch->latencies.begin(), ch->latencies.end());
  std::sort(f.latencies.begin(), f.latencies.end());
  f.received = f.latencies.size() / channels.size();
  return true;
}

void Goal(bool met, const std::string& text) {
  std::printf("  goal %-4s %s\n", met ? "met" : "MISS", text.c_str());
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string s;
  std::getline(in, s);
  return s;
}

// Medians over samples of one kind.
struct Row {
  std::vector<Figures> samples;

  double Median(const std::function<double(const Figures&)>& figure) const {
    std::vector<double> v;
    for (const auto& f : samples) v.push_back(figure(f));
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double Offered() const {
    return Median([](const Figures& f) { return f.Offered(); });
  }
  double Loss() const {
    return Median([](const Figures& f) { return f.Loss(); });
  }
  double Pct(double p) const {
    return Median([p](const Figures& f) { return f.Pct(p); });
  }
  double CPUPerFrameUs() const {
    return Median([](const Figures& f) { return f.CPUPerFrameUs(); });
  }
  bool Measured() const { return !samples.empty() && samples.front().cpu >= 0; }
};

void ReportRow(const std::string& what, double asked, double seconds, const Row& r) {
  std::printf(
      "%s: asked %.0f frames/s for %.1f s; medians of %zu samples taken in turn: offered %.0f frames/s "
      "(measured), loss %.2f %%, latency p50 %.1f us, p99 %.1f us, max %.1f us",
      what.c_str(), asked, seconds, r.samples.size(), r.Offered(), r.Loss(), r.Pct(0.50), r.Pct(0.99),
      r.Median([](const Figures& f) {
        return f.latencies.empty() ? 0.0 : static_cast<double>(f.latencies.back()) / 1e3;
      }));
  if (r.Measured()) {
    std::printf(", CPU %.0f %% of one core, %.2f us per frame",
                r.Median([](const Figures& f) { return 100.0 * f.cpu / f.wall; }), r.CPUPerFrameUs());
  }
  std::printf("\n");
  std::fflush(stdout);
}

// UDP -> UDP at o.rate: the bare forwarder and the router in turn, o.samples each, each sample on
// ports of its own.
bool CompareUDP(const Options& o, Row& bare, Row& ours) {
  for (int i = 0; i < o.samples; ++i) {
    Figures b, r;
    if (!Measure(OnFreePorts(o, o), RunBare, b)) return false;
    if (!Measure(OnFreePorts(o, o), RunRelay, r)) return false;
    bare.samples.push_back(std::move(b));
    ours.samples.push_back(std::move(r));
  }
  ReportRow("bare forwarder udp -> udp", o.rate, o.seconds, bare);
  ReportRow("router udp -> udp", o.rate, o.seconds, ours);
  std::printf("  CPU per frame: router %.2f us, bare %.2f us (%.2fx)\n", ours.CPUPerFrameUs(),
              bare.CPUPerFrameUs(), ours.CPUPerFrameUs() / bare.CPUPerFrameUs());
  return true;
}

int RunAll(Options o) {
  std::printf("load average before: %s\n", LoadAverage().c_str());
  bool ok = true;
  for (double rate : {20000.0, 100000.0}) {
    o.rate = rate;
    Row bare, ours;
    if (!CompareUDP(o, bare, ours)) return 1;
    const double cpu_ratio = ours.CPUPerFrameUs() / bare.CPUPerFrameUs();
    if (rate == 20000.0) {
      const bool met = ours.Loss() == 0;
      Goal(met, "udp -> udp no loss at 20,000 frames/s (median)");
      ok = ok && met;
    } else {
      const bool met = ours.Loss() <= 1.0;
      Goal(met, "udp -> udp <= 1 % loss at 100,000 frames/s (median)");
      ok = ok && met;
    }
    Goal(cpu_ratio <= 1.5, "CPU per frame <= 1.5x the bare forwarder's");
    ok = ok && cpu_ratio <= 1.5;
  }
  Options d = o;
  d.rate = 5000;
  Row bare, dc;
  for (int i = 0; i < o.samples; ++i) {
    Figures b, c;
    if (!Measure(OnFreePorts(o, d), RunBare, b)) return 1;
    if (!RunDataChannels(OnFreePorts(o, d), c)) return 1;
    bare.samples.push_back(std::move(b));
    dc.samples.push_back(std::move(c));
  }
  ReportRow("bare forwarder udp -> udp", d.rate, d.seconds, bare);
  ReportRow("link udp -> " + std::to_string(d.channels) + " data channels (received per channel)", d.rate,
            d.seconds, dc);
  const bool met = dc.Pct(0.99) <= 5000 || dc.Pct(0.99) <= 2 * bare.Pct(0.99);
  Goal(met, "link -> data channels p99 <= 5 ms, or <= 2x the bare forwarder's p99");
  ok = ok && met;
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return ok ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int first = 1;
  if (argc > 1 && argv[1][0] != '-') {
    o.mode = argv[1];
    first = 2;
    if (o.mode == "dc") o.rate = 5000;
  }
  for (int i = first; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--in")
      o.in = std::stoi(v);
    else if (k == "--out")
      o.out = std::stoi(v);
    else if (k == "--rate")
      o.rate = std::stod(v);
    else if (k == "--seconds")
      o.seconds = std::stod(v);
    else if (k == "--channels")
      o.channels = std::stoi(v);
    else if (k == "--samples")
      o.samples = std::max(1, std::stoi(v));
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  const Options given = o;
  if ((o.mode == "relay" || o.mode == "bare" || o.mode == "load") && (o.in == 0 || o.out == 0)) {
    std::fprintf(stderr, "%s needs --in and --out\n", o.mode.c_str());
    return 2;
  }
  if (o.mode == "relay") return RunRelay(o);
  if (o.mode == "bare") return RunBare(o);
  if (o.mode == "load") {
    Figures f;
    if (!Load(o, 0, f)) return 1;
    Report("udp -> udp", o.rate, f);
    return 0;
  }
  if (o.mode == "dc") {
    Figures f;
    if (!RunDataChannels(OnFreePorts(given, o), f)) return 1;
    Report("link udp -> " + std::to_string(o.channels) + " data channels (received per channel)", o.rate, f);
    return 0;
  }
  if (o.mode == "udp") {
    Row bare, ours;
    return CompareUDP(o, bare, ours) ? 0 : 1;
  }
  if (o.mode == "all") return RunAll(o);
  std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
  return 2;
}
