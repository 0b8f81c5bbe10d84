// RTP over UDP into a UDP source and out of its media stream to N readers: the CPU time of the
// source's own thread per packet (socket read, parse, reorder, depacketise, re-packetise, queue to
// the readers), packets per second on one core that this gives, the added latency from sendto to
// a reader at fixed rates, and allocations per packet.
// Run: corvane_udp_source_bench [--readers 4] [--seconds 3]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/media/udp/udp_source.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvane::media {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::set<int> Threads() {
  std::set<int> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return out;
}

// CPU time of another thread of this process, by its thread id.
std::int64_t ThreadCpuNs(int tid) {
  const clockid_t id = static_cast<clockid_t>((~static_cast<unsigned>(tid)) << 3) | 6;
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// User-mode CPU time of a thread of this process, from /proc (clock ticks).
std::int64_t ThreadUserNs(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // fields after the command name
  if (p == nullptr) return 0;
  unsigned long long utime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu", &utime) != 1) return 0;
  return static_cast<std::int64_t>(utime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

constexpr std::size_t kPayload = 1000;
constexpr std::size_t kMaxPackets = 2'000'000;
std::vector<std::atomic<std::int64_t>> g_sent_at(kMaxPackets);

class TimingReader : public stream::MediaConsumer {
 public:
  TimingReader(std::shared_ptr<const description::Media> m, std::shared_ptr<format::Format> f, bool record)
      : media_(std::move(m)), format_(std::move(f)), record_(record) {
    if (record_) latencies.reserve(kMaxPackets);
  }
  std::shared_ptr<format::Format> Format() const override { return format_; }
  std::shared_ptr<const description::Media> Media() const override { return media_; }
  base::Status Process(const std::shared_ptr<const unit::Unit>& u) override {
    if (record_) {
      if (auto* h = dynamic_cast<const unit::H264*>(u.get()); h != nullptr && !h->AU.empty()) {
        const Bytes& nal = h->AU.back();
        if (nal.size() >= 9) {
          std::uint64_t index = 0;
          std::memcpy(&index, nal.data() + 1, sizeof index);
          if (index < kMaxPackets && latencies.size() < latencies.capacity()) {
            latencies.push_back(NowNs() - g_sent_at[index].load(std::memory_order_acquire));
          }
        }
      }
    }
    units.fetch_add(1, std::memory_order_release);
    return base::Ok();
  }
  std::atomic<std::uint64_t> units{0};
  std::vector<std::int64_t> latencies;

 private:
  std::shared_ptr<const description::Media> media_;
  std::shared_ptr<format::Format> format_;
  bool record_;
};

std::vector<std::uint8_t> Packet(std::uint64_t index) {
  rtp::Packet p;
  p.header.payload_type = 96;
  p.header.sequence_number = static_cast<std::uint16_t>(1000 + index);
  p.header.timestamp = static_cast<std::uint32_t>(index * 3000);
  p.header.ssrc = 0xc0ffee;
  p.header.marker = true;
  std::vector<std::uint8_t> nal(kPayload, 0x5a);
  nal[0] = 0x41;  // a non-IDR slice, one NAL unit per packet
  std::memcpy(nal.data() + 1, &index, sizeof index);
  p.payload = Bytes(std::move(nal));
  return p.Marshal();
}

struct Figures {
  double rate = 0;  // packets per second offered; 0: as fast as the source takes them
  std::uint64_t sent = 0, received = 0, delivered = 0;
  double cpu_ns_per_packet = 0;
  double user_ns_per_packet = 0;
  double p50_us = 0, p99_us = 0;
  double allocations_per_packet = 0;
  double achieved_rate = 0;
};

Figures RunOnce(double rate, double seconds, int readers) {
  UDPSourceConfig c;
  c.Host = "127.0.0.1";
  c.Port = 0;
  c.VideoCodec = "h264";
  c.RTPOverUDP = true;
  c.BufferSize = 8 * 1024 * 1024;
  c.MaxPacketSize = 2048;
  logging::LoggerOptions lo;
  lo.level = logging::Level::kWarning;
  UDPSource source(logging::Logger(std::make_shared<logging::LoggerCore>(lo)), c);
  const auto before = Threads();
  if (!source.Start()) std::abort();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto stream = source.WaitForStream(ctx);
  cancel();
  if (!stream) std::abort();
  std::vector<int> own;
  for (int t : Threads()) {
    if (before.count(t) == 0) own.push_back(t);
  }
  const auto& media = (*stream)->GetDescription()->medias.at(0);
  std::vector<std::shared_ptr<TimingReader>> rs;
  for (int i = 0; i < readers; ++i) {
    rs.push_back(std::make_shared<TimingReader>(media, media->formats.at(0), i == 0));
    (*stream)->AddConsumer(rs.back());
    (*stream)->StartConsumer(base::Context::Background(), rs.back());
  }

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(source.BoundPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint64_t total =
      std::min<std::uint64_t>(kMaxPackets, rate > 0 ? static_cast<std::uint64_t>(rate * seconds) : 200'000);
  // One packet, its number, time stamp and index rewritten before each send.
  std::vector<std::uint8_t> packet = Packet(0);
  auto send = [&](std::uint64_t i) {
    const std::uint16_t seq = htons(static_cast<std::uint16_t>(1000 + i));
    const std::uint32_t ts = htonl(static_cast<std::uint32_t>(i * 3000));
    std::memcpy(packet.data() + 2, &seq, 2);
    std::memcpy(packet.data() + 4, &ts, 4);
    std::memcpy(packet.data() + rtp::kHeaderSize + 1, &i, sizeof i);
    g_sent_at[i].store(NowNs(), std::memory_order_release);
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };

  // A warm-up packet, not counted.
  send(0);
  while (rs[0]->units.load() < 1) std::this_thread::yield();

  std::int64_t cpu0 = 0, user0 = 0;
  for (int t : own) {
    cpu0 += ThreadCpuNs(t);
    user0 += ThreadUserNs(t);
  }
  const std::uint64_t alloc0 = g_allocations.load();
  const auto start = Clock::now();
  const std::uint64_t delivered0 = rs[0]->units.load();
  for (std::uint64_t i = 1; i < total; ++i) {
    if (rate > 0) {
      std::this_thread::sleep_until(start +
                                    std::chrono::nanoseconds(static_cast<std::int64_t>(i * 1e9 / rate)));
    } else {
      // As fast as the source takes them: keep at most 256 packets in flight.
      while (i - (rs[0]->units.load(std::memory_order_acquire) - delivered0) > 256) std::this_thread::yield();
    }
    send(i);
  }
  const std::uint64_t want = delivered0 + total - 1;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (rs[0]->units.load() < want && Clock::now() < deadline) std::this_thread::yield();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::int64_t cpu1 = 0, user1 = 0;
  for (int t : own) {
    cpu1 += ThreadCpuNs(t);
    user1 += ThreadUserNs(t);
  }
  const std::uint64_t alloc1 = g_allocations.load();
  ::close(fd);

  Figures f;
  f.rate = rate;
  f.sent = total - 1;
  const auto stats = source.GetStatistics();
  f.received = std::get<std::uint64_t>(stats.at("packets_received").Raw()) - 1;
  f.delivered = rs[0]->units.load() - delivered0;
  const double n = static_cast<double>(std::max<std::uint64_t>(f.delivered, 1));
  f.cpu_ns_per_packet = static_cast<double>(cpu1 - cpu0) / n;
  f.user_ns_per_packet = static_cast<double>(user1 - user0) / n;
  f.allocations_per_packet = static_cast<double>(alloc1 - alloc0) / n;
  f.achieved_rate = static_cast<double>(f.delivered) / elapsed;
  auto lat = rs[0]->latencies;
  if (!lat.empty()) lat.erase(lat.begin());  // the warm-up packet
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    f.p50_us = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
    f.p99_us = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1000.0;
  }
  (void)source.Stop();
  return f;
}

}  // namespace
}  // namespace corvane::media

int main(int argc, char** argv) {
  std::vector<int> readers = {1, 4};
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--readers") == 0) readers = {std::atoi(argv[i + 1])};
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  std::printf("UDP RTP source -> media stream -> readers (H.264, one %zu-byte NAL unit per packet)\n",
              corvane::media::kPayload);
  std::printf("%-8s %8s %9s %9s %9s %14s %14s %12s %10s %10s %12s\n", "readers", "offered", "sent",
              "received", "delivered", "own ns/packet", "user ns/pkt", "packets/s", "p50 us", "p99 us",
              "allocs/pkt");
  for (int n : readers) {
    for (double rate : {1000.0, 10000.0, 0.0}) {
      const auto f = corvane::media::RunOnce(rate, seconds, n);
      const std::string offered = rate > 0 ? std::to_string(static_cast<int>(rate)) + "/s" : "max";
      std::printf("%-8d %8s %9llu %9llu %9llu %14.0f %14.0f %12.0f %10.1f %10.1f %12.1f\n", n,
                  offered.c_str(), static_cast<unsigned long long>(f.sent),
                  static_cast<unsigned long long>(f.received), static_cast<unsigned long long>(f.delivered),
                  f.cpu_ns_per_packet, f.user_ns_per_packet, f.achieved_rate, f.p50_us, f.p99_us,
                  f.allocations_per_packet);
    }
  }
  std::printf(
      "own ns/packet: CPU time of the source's run thread per delivered packet (read, parse, reorder,\n"
      "depacketise, re-packetise, and the stream's hand-over to each reader's queue, which wakes the\n"
      "reader's worker); user ns/pkt: the part of it in user mode (clock-tick resolution), without the\n"
      "system calls. On one core the thread takes about 1e9 / (own ns/packet) packets per second.\n");
  return 0;
}
