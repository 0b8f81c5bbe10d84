// Packets per second that RTSP clients ingest from GStreamer's RTSP server (tests/peers/rtsp_server.py,
// a high-rate H.264 mount) over TCP and UDP, and the CPU this process spends per stream.
//
//   corvane_domain_media_rtsp_bench [--streams N] [--seconds S]
#include <sys/resource.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "domain/media/rtsp/rtsp_client.h"
#include "support/subprocess.h"

namespace corvane::media::rtsp {
namespace {

using namespace std::chrono_literals;

// Counts what reaches a reader: units and the packets that carry them.
class CountingReader : public stream::MediaConsumer {
 public:
  CountingReader(std::shared_ptr<const description::Media> media, std::shared_ptr<format::Format> format)
      : media_(std::move(media)), format_(std::move(format)) {}
  std::shared_ptr<format::Format> Format() const override { return format_; }
  std::shared_ptr<const description::Media> Media() const override { return media_; }
  base::Status Process(const std::shared_ptr<const unit::Unit>& u) override {
    units.fetch_add(1, std::memory_order_relaxed);
    packets.fetch_add(u->GetRTPPackets().size(), std::memory_order_relaxed);
    return base::Ok();
  }
  std::atomic<std::uint64_t> units{0};
  std::atomic<std::uint64_t> packets{0};

 private:
  std::shared_ptr<const description::Media> media_;
  std::shared_ptr<format::Format> format_;
};

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Run(int streams, int seconds) {
  testing::ProcessOptions o;
  o.argv = {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtsp_server.py"};
  o.env = corvane::testing::GStreamerPeerEnvironment();
  testing::Process server(o);
  if (!server.WaitForOutput("READY ", 30s)) {
    fmt::print(stderr, "the GStreamer RTSP server did not start: {}\n", server.Err());
    return 1;
  }
  int port = 0;
  std::istringstream(server.Out().substr(server.Out().find("READY ") + 6)) >> port;
  const std::string url = fmt::format("rtsp://127.0.0.1:{}/fast", port);

  logging::LoggerOptions lo;
  lo.level = logging::Level::kWarning;
  lo.outputs = {logging::StderrOutput()};
  logging::Logger logger(std::make_shared<logging::LoggerCore>(lo));

  fmt::print("{:>9} {:>7} {:>12} {:>10} {:>12} {:>14}\n", "transport", "streams", "packets/s", "Mbit/s",
             "CPU % / str", "CPU us / pkt");
  for (const std::string transport : {"tcp", "udp"}) {
    std::vector<std::shared_ptr<RTSPClient>> clients;
    std::vector<std::shared_ptr<CountingReader>> readers;
    std::vector<std::shared_ptr<stream::MediaStream>> stream_list;
    for (int i = 0; i < streams; ++i) {
      auto c = NewRTSPClient(logger, url, transport, 0ns, 0);
      if (auto st = c->Start(); !st) {
        fmt::print(stderr, "{}: {}\n", transport, st.error().Message());
        return 1;
      }
      auto s = c->GetStream();
      const auto& media = s->GetDescription()->medias.at(0);
      auto r = std::make_shared<CountingReader>(media, media->formats.at(0));
      s->AddConsumer(r);
      s->StartConsumer(base::Context::Background(), r);
      clients.push_back(c);
      readers.push_back(r);
      stream_list.push_back(s);
    }
    std::this_thread::sleep_for(1s);  // encoder and queues settle
    std::uint64_t packets0 = 0, bytes0 = 0;
    for (auto& r : readers) packets0 += r->packets.load();
    for (auto& s : stream_list) bytes0 += s->BytesReceived();
    const double cpu0 = CPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CPUSeconds() - cpu0;
    std::uint64_t packets = 0, bytes = 0;
    for (auto& r : readers) packets += r->packets.load();
    for (auto& s : stream_list) bytes += s->BytesReceived();
    packets -= packets0;
    bytes -= bytes0;
    const double pps = static_cast<double>(packets) / wall;
    fmt::print("{:>9} {:>7} {:>12.0f} {:>10.2f} {:>12.2f} {:>14.2f}\n", transport, streams, pps,
               static_cast<double>(bytes) * 8 / wall / 1e6, 100.0 * cpu / wall / streams,
               packets ? cpu * 1e6 / static_cast<double>(packets) : 0.0);
    for (auto& c : clients) c->Close();
  }
  return 0;
}

}  // namespace
}  // namespace corvane::media::rtsp

int main(int argc, char** argv) {
  int streams = 1;
  int seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--streams") == 0) streams = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  return corvane::media::rtsp::Run(streams, seconds);
}
