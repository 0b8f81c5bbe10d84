// Packets through one media stream to N readers: throughput, allocations per packet, and memory
// over a long run. Run: corvane_media_bench [--benchmark_filter=...].
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>

#include "domain/media/stream/media_stream.h"
#include "domain/media/testdata/captures.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counts every allocation of the process (readers' workers included). GCC cannot tell that these
// operators pair malloc with free on purpose.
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

class CountingReader : public stream::MediaConsumer {
 public:
  CountingReader(std::shared_ptr<const description::Media> m, std::shared_ptr<format::Format> f)
      : media_(std::move(m)), format_(std::move(f)) {}
  std::shared_ptr<format::Format> Format() const override { return format_; }
  std::shared_ptr<const description::Media> Media() const override { return media_; }
  base::Status Process(const std::shared_ptr<const unit::Unit>& u) override {
    bytes.fetch_add(u->GetRTPPackets().size(), std::memory_order_relaxed);
    units.fetch_add(1, std::memory_order_release);
    return base::Ok();
  }
  std::atomic<std::uint64_t> units{0};
  std::atomic<std::uint64_t> bytes{0};

 private:
  std::shared_ptr<const description::Media> media_;
  std::shared_ptr<format::Format> format_;
};

long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Setup {
  std::shared_ptr<description::Session> session;
  std::shared_ptr<stream::DefaultMediaStream> stream;
  std::vector<std::shared_ptr<CountingReader>> readers;
  std::shared_ptr<const description::Media> media;
  std::shared_ptr<format::Format> format;

  Setup(std::shared_ptr<format::Format> f, const std::string& type, int reader_count) : format(std::move(f)) {
    session = std::make_shared<description::Session>();
    auto m = std::make_shared<description::Media>();
    m->type = type;
    m->formats = {format};
    media = m;
    session->medias = {media};
    logging::LoggerOptions o;
    o.level = logging::Level::kError;
    stream = *stream::NewMediaStream(logging::Logger(std::make_shared<logging::LoggerCore>(o)), session);
    for (int i = 0; i < reader_count; ++i) {
      readers.push_back(std::make_shared<CountingReader>(media, format));
      stream->AddConsumer(readers.back());
      stream->StartConsumer(base::Context::Background(), readers.back());
    }
  }

  // Waits until every reader has seen `units` units (bounded: dropped units never arrive).
  void Drain(std::uint64_t units) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto& r : readers) {
      while (r->units.load(std::memory_order_acquire) < units &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
  }
  std::uint64_t Delivered() const {
    std::uint64_t n = 0;
    for (auto& r : readers) n += r->units.load();
    return n;
  }
};

// G.711 packets of 20 ms (160 bytes): the per-packet cost of the stream and its fan-out.
void BM_FanOut(benchmark::State& state) {
  auto pcmu = std::make_shared<format::G711>();
  const int reader_count = static_cast<int>(state.range(0));
  Setup s(pcmu, "audio", reader_count);
  rtp::Packet packet;
  packet.header.payload_type = 0;
  packet.payload = Bytes(std::vector<std::uint8_t>(160, 0x7F));

  std::uint64_t sent = 0;
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    packet.header.sequence_number = static_cast<std::uint16_t>(sent);
    s.stream->ProcessRTPPacket(s.media.get(), s.format.get(), packet, unit::Time{},
                               static_cast<std::int64_t>(sent));
    ++sent;
    // Keep the rings from overflowing so that every packet is delivered, not dropped; the wait is
    // not timed, so the figure is the source's cost per packet.
    if ((sent & 511) == 0) {
      state.PauseTiming();
      s.Drain(sent - 256);
      state.ResumeTiming();
    }
  }
  s.Drain(sent);
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(sent);
  state.counters["delivered_per_packet"] = static_cast<double>(s.Delivered()) / static_cast<double>(sent);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(4)->Arg(16);

// A camera's H.264 stream (the committed capture, replayed): depacketise, remux, re-packetise, fan out.
void BM_H264Camera(benchmark::State& state) {
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  h264->packetization_mode = 1;
  Setup s(h264, "video", static_cast<int>(state.range(0)));
  const auto capture = testdata::ReadCapture("h264.rtp");
  std::uint64_t packets = 0, bytes = 0, passes = 0;
  std::uint16_t seq = 0;
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    for (auto p : capture) {
      p.header.sequence_number = seq++;
      bytes += p.payload.size();
      s.stream->ProcessRTPPacket(s.media.get(), s.format.get(), std::move(p), unit::Time{}, 0);
      ++packets;
    }
    s.Drain(++passes * 30);  // the capture holds 30 access units
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["allocs_per_packet"] =
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(packets);
}
BENCHMARK(BM_H264Camera)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// One million packets to four readers: resident memory must not grow with the stream's length.
void BM_LongRunMemory(benchmark::State& state) {
  auto pcmu = std::make_shared<format::G711>();
  Setup s(pcmu, "audio", 4);
  rtp::Packet packet;
  packet.payload = Bytes(std::vector<std::uint8_t>(160, 0x7F));
  long growth = 0;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    auto run = [&](std::uint64_t n) {
      for (std::uint64_t i = 0; i < n; ++i, ++sent) {
        packet.header.sequence_number = static_cast<std::uint16_t>(sent);
        s.stream->ProcessRTPPacket(s.media.get(), s.format.get(), packet, unit::Time{}, 0);
        if ((sent & 511) == 511) s.Drain(sent - 256);
      }
    };
    run(100'000);  // warm up: rings and allocator caches reach their size
    const long before = ResidentKiB();
    run(1'000'000);
    growth = ResidentKiB() - before;
  }
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_LongRunMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::media

BENCHMARK_MAIN();
