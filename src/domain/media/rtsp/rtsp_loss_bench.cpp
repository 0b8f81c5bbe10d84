// Delivery over a lossy, jittery UDP link: GStreamer's RTSP server (tests/peers/rtsp_server.py,
// H.264 320x240 at 30 frames/s, a key frame every second or every ten) through the test relay
// (tests/peers/rtsp_relay.h) dropping RTP at random and holding each packet back by a random
// delay, received by our client and by GStreamer's `rtspsrc latency=200` side by side, each through
// a relay of its own with the same loss and delay. For each (loss, jitter): units delivered, frames
// decoded (GStreamer's avdec_h264), the packets the client counted lost against those the relay
// dropped, the key-frame requests the camera received and the longest gap between two deliveries.
//
//   corvane_domain_media_rtsp_loss_bench [--seconds S] [--reorder-wait-ms MS] [--gop 1|10]
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <atomic>

#include "domain/media/rtsp/rtsp_client.h"
#include "domain/media/stream/test_support.h"
#include "peers/rtsp_anchor.h"
#include "peers/rtsp_relay.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace corvane::media::rtsp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps the arrival time and the Annex-B form of every unit.
class TimingReader : public stream::MediaConsumer {
 public:
  TimingReader(std::shared_ptr<const description::Media> media, std::shared_ptr<format::Format> format)
      : media_(std::move(media)), format_(std::move(format)) {}
  std::shared_ptr<format::Format> Format() const override { return format_; }
  std::shared_ptr<const description::Media> Media() const override { return media_; }
  base::Status Process(const std::shared_ptr<const unit::Unit>& u) override {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (const auto* h = dynamic_cast<const unit::H264*>(u.get())) {
      for (const auto& nalu : h->AU) {
        annexb_.append("\x00\x00\x00\x01", 4);
        annexb_.append(reinterpret_cast<const char*>(nalu.data()), nalu.size());
      }
    }
    times_.push_back(now);
    ends_.push_back(annexb_.size());
    return base::Ok();
  }
  std::vector<Clock::time_point> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  // The Annex-B form of the first `units` units.
  std::string AnnexB(std::size_t units) const {
    std::lock_guard lock(mu_);
    return units == 0 ? std::string() : annexb_.substr(0, ends_.at(std::min(units, ends_.size()) - 1));
  }

 private:
  std::shared_ptr<const description::Media> media_;
  std::shared_ptr<format::Format> format_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
  std::vector<std::size_t> ends_;  // per unit: where its Annex-B form ends
  std::string annexb_;
};

// The packets the client counted lost, from its "<n> RTP packets lost" lines.
std::uint64_t CountedLost(const media::testing::CaptureHook& hook) {
  std::uint64_t n = 0;
  for (const auto& e : hook.Entries()) {
    if (e.message.ends_with(" RTP packets lost")) n += std::stoull(e.message);
  }
  return n;
}

struct Figures {
  std::size_t delivered = 0;
  int decoded = -1;
  double longest_gap_ms = 0;
};

// Counts and the longest gap among the arrivals within `span` of the first one.
Figures Measure(const std::vector<Clock::time_point>& times, std::chrono::seconds span) {
  Figures f;
  if (times.empty()) return f;
  const auto end = times.front() + span;
  for (std::size_t i = 0; i < times.size() && times[i] < end; ++i) {
    ++f.delivered;
    if (i > 0) {
      f.longest_gap_ms = std::max(f.longest_gap_ms,
                                  std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
  }
  return f;
}

int DecodedFrames(const std::string& annexb) {
  corvane::testing::TempDir dir;
  const std::string path = dir.Path() + "/video.h264";
  std::ofstream(path, std::ios::binary) << annexb;
  corvane::testing::ProcessOptions o;
  o.argv = {"/usr/bin/gst-launch-1.0",
            "-v",
            "filesrc",
            "location=" + path,
            "!",
            "h264parse",
            "!",
            "avdec_h264",
            "!",
            "fakesink",
            "silent=false"};
  o.env = corvane::testing::GStreamerPeerEnvironment();
  auto r = corvane::testing::RunProcess(o, 120s);
  int frames = 0;
  for (auto at = r.out.find("last-message = chain"); at != std::string::npos;
       at = r.out.find("last-message = chain", at + 1)) {
    ++frames;
  }
  return frames;
}

Figures GStreamer(const std::string& url, int seconds) {
  std::vector<Clock::time_point> times;
  for (double t : corvane::testing::AnchorFrameTimes(url, seconds + 4)) {
    times.emplace_back(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t)));
  }
  Figures f = Measure(times, std::chrono::seconds(seconds));
  f.decoded = static_cast<int>(f.delivered);
  return f;
}

int Run(int seconds, std::optional<std::chrono::milliseconds> reorder_wait, int gop) {
  corvane::testing::ProcessOptions o;
  o.argv = {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtsp_server.py",
            "--report-key-frame-requests"};
  o.env = corvane::testing::GStreamerPeerEnvironment();
  corvane::testing::Process server(o);
  if (!server.WaitForOutput("READY ", 30s)) {
    fmt::print(stderr, "the GStreamer RTSP server did not start: {}\n", server.Err());
    return 1;
  }
  int port = 0;
  std::istringstream(server.Out().substr(server.Out().find("READY ") + 6)) >> port;
  const auto requests = [&] {
    const std::string out = server.Out();
    const auto at = out.rfind("PLI ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 4);
  };
  const std::string mount = gop >= 10 ? "/h264-gop10s" : "/h264-gop1s";

  logging::LoggerOptions lo;
  lo.level = logging::Level::kWarning;
  auto hook = std::make_shared<media::testing::CaptureHook>();
  auto core = std::make_shared<logging::LoggerCore>(lo);
  core->AddHook(hook);
  logging::Logger logger(core);

  fmt::print("key frame every {} s, {} s per row\n", gop >= 10 ? 10 : 1, seconds);
  fmt::print("{:>5} {:>9} {:>7} {:>8} {:>6} {:>7} {:>5} {:>9} | {:>7} {:>9}\n", "loss", "jitter", "units",
             "decoded", "lost", "dropped", "PLIs", "gap", "gst fr", "gst gap");
  struct Row {
    double loss;
    int jitter_ms;
  };
  for (const Row row : {Row{0, 0}, Row{0, 50}, Row{0, 200}, Row{0.01, 50}, Row{0.05, 100}, Row{0.10, 200}}) {
    corvane::testing::RTSPRelay ours_relay(port);
    corvane::testing::RTSPRelay gst_relay(port);
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto ours_loss = corvane::testing::RTSPRelay::RandomLoss(row.loss, 1);
    ours_relay.SetFilter(
        [ours_loss, dropped](corvane::testing::RTSPRelay::Channel c, std::span<const std::uint8_t> d) {
          const auto v = ours_loss(c, d);
          if (v == corvane::testing::RTSPRelay::Verdict::kDrop) ++*dropped;
          return v;
        });
    gst_relay.SetFilter(corvane::testing::RTSPRelay::RandomLoss(row.loss, 1));
    if (row.jitter_ms > 0) {
      ours_relay.SetDelay(
          corvane::testing::RTSPRelay::RandomDelay(std::chrono::milliseconds(row.jitter_ms), 2));
      gst_relay.SetDelay(
          corvane::testing::RTSPRelay::RandomDelay(std::chrono::milliseconds(row.jitter_ms), 2));
    }
    // GStreamer's receiver runs beside ours, on its own relay.
    std::thread gst_thread;
    Figures gst;
    gst_thread = std::thread([&] { gst = GStreamer(gst_relay.URL(mount), seconds); });

    const std::uint64_t lost_before = CountedLost(*hook);
    const int requests_before = requests();
    RTSPClientTuning tuning;
    tuning.reorder_wait = reorder_wait;
    auto client = NewRTSPClient(logger, ours_relay.URL(mount), "udp", 0ns, 0, tuning);
    if (auto st = client->Start(); !st) {
      fmt::print(stderr, "{}\n", st.error().Message());
      gst_thread.join();
      return 1;
    }
    auto s = client->GetStream();
    const auto& media = s->GetDescription()->medias.at(0);
    auto reader = std::make_shared<TimingReader>(media, media->formats.at(0));
    s->AddConsumer(reader);
    s->StartConsumer(base::Context::Background(), reader);
    std::this_thread::sleep_for(std::chrono::seconds(seconds + 2));  // the span measured, and margin
    client->Close();
    gst_thread.join();

    Figures ours = Measure(reader->Times(), std::chrono::seconds(seconds));
    ours.decoded = DecodedFrames(reader->AnnexB(ours.delivered));
    fmt::print("{:>4.0f}% {:>3}-{:>3} ms {:>7} {:>8} {:>6} {:>7} {:>5} {:>6.0f} ms | {:>7} {:>6.0f} ms\n",
               row.loss * 100, 0, row.jitter_ms, ours.delivered, ours.decoded,
               CountedLost(*hook) - lost_before, dropped->load(), requests() - requests_before,
               ours.longest_gap_ms, gst.decoded, gst.longest_gap_ms);
  }
  return 0;
}

}  // namespace
}  // namespace corvane::media::rtsp

int main(int argc, char** argv) {
  int seconds = 30;
  std::optional<std::chrono::milliseconds> reorder_wait;
  int gop = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--gop") == 0) gop = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--reorder-wait-ms") == 0)
      reorder_wait = std::chrono::milliseconds(std::atoll(argv[i + 1]));
  }
  return corvane::media::rtsp::Run(seconds, reorder_wait, gop);
}
