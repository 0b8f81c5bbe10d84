// MAVLink relay benchmark: frames per second, loss, added latency and CPU of the routing node.
//
//   corvane_mavlink_relay_bench [--in 14600] [--out 14601] [--rate 200000] [--seconds 5]
//       runs our router (a UDP server on --in, a UDP client to --out) in a child process and
//       drives it with ATTITUDE frames at --rate, received on --out.
//   corvane_mavlink_relay_bench relay --in P --out Q     only the router (until killed)
//   corvane_mavlink_relay_bench load --in P --out Q ...  only the load: sends to P, receives on Q,
//       so another MAVLink router can be measured on the same traffic
//   corvane_mavlink_relay_bench dc [--in 14602] [--channels 4] [--rate 5000] [--seconds 5]
//       a link (UDP server on --in) to N data-channel endpoints' channels, in this process
//
// Each frame carries its index and its send time (CLOCK_MONOTONIC) in the payload; latency is
// taken where the frame leaves the router (the receiving socket, or the data channel's send).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/mavlink/connection.h"
#include "domain/mavlink/frame.h"
#include "domain/mavlink/node.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ATTITUDE (id 30) v2 with index and send time in its first 12 payload bytes.
std::vector<std::uint8_t> MakeFrame(std::uint32_t index, std::int64_t ts) {
  std::vector<std::uint8_t> f(mavlink::kHeaderLenV2 + 28 + 2, 0);
  f[0] = mavlink::kStxV2;
  f[1] = 28;
  f[4] = static_cast<std::uint8_t>(index);
  f[5] = 1;
  f[6] = 1;
  f[7] = 30;
  std::memcpy(&f[10], &index, 4);
  std::memcpy(&f[14], &ts, 8);
  std::uint16_t crc = mavlink::Crc16(std::span(f).subspan(1, mavlink::kHeaderLenV2 - 1 + 28));
  crc = mavlink::Crc16(39, crc);
  f[38] = static_cast<std::uint8_t>(crc);
  f[39] = static_cast<std::uint8_t>(crc >> 8);
  return f;
}

bool ReadStamp(std::span<const std::uint8_t> f, std::uint32_t& index, std::int64_t& ts) {
  if (f.size() < 40 || f[0] != mavlink::kStxV2 || f[7] != 30) return false;
  std::memcpy(&index, &f[10], 4);
  std::memcpy(&ts, &f[14], 8);
  return true;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Options {
  std::string mode = "both";
  int in = 14600, out = 14601, channels = 4;
  double rate = 200000;
  double seconds = 5;
};

// The relay loop of a link: every frame to every other channel.
void Relay(mavlink::Node& node, std::atomic<bool>& stop) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread watcher([&, cancel = cancel] {
    while (!stop) std::this_thread::sleep_for(50ms);
    cancel();
  });
  for (;;) {
    auto ev = node.Events().Receive(ctx);
    if (!ev) break;
    if (ev->type == mavlink::NodeEvent::Type::kFrame)
      (void)node.WriteFrameExcept(ev->frame, ev->channel.get());
  }
  watcher.join();
}

std::atomic<bool> g_stop{false};

int RunRelay(const Options& o) {
  signal(SIGTERM, [](int) { g_stop = true; });
  mavlink::NodeConf conf;
  conf.endpoints = {mavlink::EndpointUDPServer{"127.0.0.1:" + std::to_string(o.in)},
                    mavlink::EndpointUDPClient{"127.0.0.1:" + std::to_string(o.out)}};
  auto node = mavlink::Node::Start(conf);
  if (!node) {
    std::fprintf(stderr, "relay: %s\n", node.error().Message().c_str());
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  Relay(**node, g_stop);
  std::fprintf(stderr, "relay: %llu frames dropped at the event queue\n",
               static_cast<unsigned long long>((*node)->DroppedEvents()));
  (*node)->Stop();
  return 0;
}

struct Figures {
  std::uint64_t sent = 0, received = 0;
  std::vector<std::int64_t> latencies;
};

void Paced(double rate, double seconds, const std::function<void(std::uint32_t)>& send_one) {
  const auto start = std::chrono::steady_clock::now();
  const auto total = static_cast<std::uint64_t>(rate * seconds);
  std::uint64_t i = 0;
  while (i < total) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed * rate) + 1);
    while (i < due) send_one(static_cast<std::uint32_t>(i++));
    if (i < total) std::this_thread::sleep_for(100us);
  }
}

void Report(const char* what, const Options& o, const Figures& f, double wall, double cpu_seconds) {
  std::vector<std::int64_t> lat = f.latencies;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))] / 1e3;
  };
  const double loss =
      f.sent == 0 ? 0 : 100.0 * (1.0 - static_cast<double>(f.received) / static_cast<double>(f.sent));
  std::printf(
      "%s: offered %.0f frames/s for %.1f s: sent %llu, received %llu (%.0f frames/s), loss %.2f %%, "
      "latency p50 %.1f us, p99 %.1f us, max %.1f us",
      what, o.rate, o.seconds, static_cast<unsigned long long>(f.sent),
      static_cast<unsigned long long>(f.received), static_cast<double>(f.received) / wall, loss, pct(0.50),
      pct(0.99), lat.empty() ? 0.0 : lat.back() / 1e3);
  if (cpu_seconds >= 0) std::printf(", router CPU %.0f %% of one core", 100.0 * cpu_seconds / wall);
  std::printf("\n");
}

double ProcessCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : s.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int RunLoad(const Options& o, pid_t router) {
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  auto at = Loopback(o.out);
  if (bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("bind --out");
    return 1;
  }
  timeval tv{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto to = Loopback(o.in);
  // The router's UDP client channel opens at once; a first frame makes the server's channel.
  for (int i = 0; i < 20; ++i) {
    auto warm = MakeFrame(0xFFFFFFFF, NowNs());
    sendto(tx, warm.data(), warm.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(10ms);
  }
  Figures f;
  f.latencies.reserve(static_cast<std::size_t>(o.rate * o.seconds));
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    std::uint8_t buf[512];
    while (true) {
      const ssize_t n = recv(rx, buf, sizeof buf, 0);
      if (n <= 0) {
        if (done) return;
        continue;
      }
      std::uint32_t index;
      std::int64_t ts;
      if (!ReadStamp({buf, static_cast<std::size_t>(n)}, index, ts) || index == 0xFFFFFFFF) continue;
      ++f.received;
      f.latencies.push_back(NowNs() - ts);
    }
  });
  std::this_thread::sleep_for(300ms);
  const double cpu0 = router > 0 ? ProcessCPU(router) : 0;
  const auto start = std::chrono::steady_clock::now();
  Paced(o.rate, o.seconds, [&](std::uint32_t i) {
    auto frame = MakeFrame(i, NowNs());
    sendto(tx, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ++f.sent;
  });
  std::this_thread::sleep_for(500ms);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 0.5;
  const double cpu = router > 0 ? ProcessCPU(router) - cpu0 : -1;
  done = true;
  receiver.join();
  Report("udp -> udp", o, f, wall, cpu);
  close(tx);
  close(rx);
  return 0;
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
    if (ReadStamp(data, index, ts) && index != 0xFFFFFFFF) {
      std::lock_guard lock(mu);
      latencies.push_back(NowNs() - ts);
    }
    return base::Ok();
  }
  base::Status SendText(std::string_view) override { return base::Ok(); }
  void Close() override {}
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnMessage(std::function<void(const media::webrtc::DataChannelMessage&)>) override {}

  std::mutex mu;
  std::vector<std::int64_t> latencies;
};

int RunDataChannels(const Options& o) {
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
    return 1;
  }
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  auto to = Loopback(o.in);
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  Paced(o.rate, o.seconds, [&](std::uint32_t i) {
    auto frame = MakeFrame(i, NowNs());
    sendto(tx, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ++f.sent;
  });
  std::this_thread::sleep_for(500ms);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 0.5;
  link->shutdown();
  close(tx);
  for (auto& ch : channels) f.latencies.insert(f.latencies.end(), ch->latencies.begin(), ch->latencies.end());
  f.received = f.latencies.size() / channels.size();
  f.sent = f.sent;
  const std::string what = "udp -> " + std::to_string(o.channels) + " data channels (received per channel)";
  Report(what.c_str(), o, f, wall, -1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int first = 1;
  if (argc > 1 && argv[1][0] != '-') {
    o.mode = argv[1];
    first = 2;
    if (o.mode == "dc") {
      o.in = 14602;
      o.rate = 5000;
    }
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
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.mode == "relay") return RunRelay(o);
  if (o.mode == "load") return RunLoad(o, 0);
  if (o.mode == "dc") return RunDataChannels(o);
  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    return RunRelay(o);
  }
  close(pipefd[1]);
  char buf[16];
  if (read(pipefd[0], buf, sizeof buf) <= 0) {
    std::fprintf(stderr, "the router did not start\n");
    return 1;
  }
  const int rc = RunLoad(o, child);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return rc;
}
