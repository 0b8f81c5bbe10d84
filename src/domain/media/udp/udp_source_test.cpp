#include "domain/media/udp/udp_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "base/child_process.h"
#include "domain/media/codec/h264.h"
#include "domain/media/codec/h265.h"
#include "domain/media/stream/formatprocessor/internal.h"
#include "domain/media/stream/gst_tools.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/udp/udp_listener.h"
#include "support/wait.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;
using corvane::testing::WaitUntil;
using testing::RecordingReader;
using testing::TestLog;

// A UDP sender on loopback (IPv4, or IPv6 when `v6`).
class Sender {
 public:
  explicit Sender(std::uint16_t port, bool v6 = false) : v6_(v6), port_(port) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  }
  ~Sender() { ::close(fd_); }
  void Send(const std::vector<std::uint8_t>& data) const {
    if (v6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port_);
      a.sin6_addr = in6addr_loopback;
      ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  bool v6_;
  std::uint16_t port_;
  int fd_;
};

std::vector<std::uint8_t> RTP(std::uint16_t seq, std::uint32_t ts, std::vector<std::uint8_t> payload,
                              std::uint8_t version = 2) {
  rtp::Packet p;
  p.header.version = version;
  p.header.payload_type = 96;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.ssrc = 0x1234;
  p.header.marker = true;
  p.payload = Bytes(std::move(payload));
  return p.Marshal();
}

UDPSourceConfig Config(const std::string& codec = "h264", bool rtp = true) {
  UDPSourceConfig c;
  c.Host = "127.0.0.1";
  c.Port = 0;  // any free port; the test reads it back
  c.VideoCodec = codec;
  c.RTPOverUDP = rtp;
  c.BufferSize = 4 * 1024 * 1024;
  c.MaxPacketSize = 65536;
  return c;
}

std::uint64_t Stat(UDPSource& s, const char* key) {
  const auto stats = s.GetStatistics();
  return std::get<std::uint64_t>(stats.at(key).Raw());
}

base::Result<std::shared_ptr<stream::MediaStream>> WaitStream(UDPSource& s,
                                                              std::chrono::milliseconds limit = 10s) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  auto r = s.WaitForStream(ctx);
  cancel();
  return r;
}

std::shared_ptr<RecordingReader> Read(const std::shared_ptr<stream::MediaStream>& stream) {
  const auto& media = stream->GetDescription()->medias.at(0);
  auto reader = std::make_shared<RecordingReader>(media, media->formats.at(0));
  stream->AddConsumer(reader);
  stream->StartConsumer(base::Context::Background(), reader);
  return reader;
}

// A port that another socket holds.
struct TakenPort {
  std::unique_ptr<UdpListener> holder = std::move(*UdpListener::Bind("127.0.0.1", 0));
  std::int64_t port = holder->LocalPort();
};

TEST(UDPSource, DefaultsFillZeroFields) {
  struct Case {
    bool rtp;
    std::int64_t jitter_in, jitter_out;
  };
  for (const Case& c : {Case{true, 0, 100}, Case{false, 0, 0}, Case{true, 7, 7}}) {
    UDPSourceConfig in;
    in.RTPOverUDP = c.rtp;
    in.JitterBuffer = c.jitter_in;
    UDPSource s(logging::Logger{}, in);
    EXPECT_EQ(s.Config().BufferSize, 65536);
    EXPECT_EQ(s.Config().ReadTimeout, 5000);
    EXPECT_EQ(s.Config().MaxPacketSize, 8192);
    EXPECT_EQ(s.Config().RetryInterval, 5000);
    EXPECT_EQ(s.Config().JitterBuffer, c.jitter_out);
  }
  UDPSourceConfig kept = Config();
  kept.ReadTimeout = 250;
  EXPECT_EQ(UDPSource(logging::Logger{}, kept).Config().ReadTimeout, 250);
}

TEST(UDPSource, StatisticsBeforeStart) {
  UDPSource s(logging::Logger{}, Config());
  auto st = s.GetStatistics();
  for (const char* k : {"packets_received", "packets_dropped", "bytes_received", "errors_count"}) {
    EXPECT_EQ(st.at(k).Text(), "0") << k;
  }
  EXPECT_EQ(st.at("time_since_last_packet").Text(), "0s");
  EXPECT_EQ(st.at("status").Text(), "idle");
  EXPECT_EQ(st.size(), 6u);
}

TEST(UDPSource, PortInUseWithoutRetryEndsInError) {
  TakenPort taken;
  auto c = Config();
  c.Port = taken.port;
  TestLog log;
  UDPSource s(log.logger, c);
  ASSERT_TRUE(s.Start());
  auto r = WaitStream(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to listen on UDP port: listen udp 127.0.0.1:" +
                                     std::to_string(taken.port) + ": bind: Address already in use");
  EXPECT_TRUE(WaitUntil([&] { return s.GetStatus() == "error"; }));
  EXPECT_EQ(s.Start().error().Message(), "source already error, cannot start");
  EXPECT_TRUE(s.Stop());
}

TEST(UDPSource, PortInUseWithRetryKeepsTryingUntilStop) {
  TakenPort taken;
  auto c = Config();
  c.Port = taken.port;
  c.RetryOnError = true;
  c.RetryInterval = 20;
  TestLog log;
  UDPSource s(log.logger, c);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(
      WaitUntil([&] { return log.hook->With("Failed to establish UDP connection, retrying").size() >= 3; }));
  auto retries = log.hook->With("Failed to establish UDP connection, retrying");
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(retries[i].fields.at("retry_count").Text(), std::to_string(i + 1));
  EXPECT_GE(Stat(s, "errors_count"), 3u);
  EXPECT_EQ(s.GetStatus(), "connecting");
  auto r = WaitStream(s, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "UDP stream timeout: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded()));
  // Stopped while it waits to retry: the run ends with the binding's failure.
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(s.GetStatus(), "error");
}

TEST(UDPSource, StopWakesABlockedReadAndAStartAfterIdleBeginsAfresh) {
  auto c = Config();
  c.ReadTimeout = 60000;
  TestLog log;
  UDPSource s(log.logger, c);
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.Start().error().Message(), "source already connecting, cannot start");
  auto first = WaitStream(s);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(s.GetStatus(), "streaming");
  Sender(s.BoundPort()).Send(std::vector<std::uint8_t>(11, 0));
  // The line is written after the count: wait for both.
  ASSERT_TRUE(WaitUntil([&] {
    return Stat(s, "packets_dropped") == 1 && !log.hook->With("packet too small for RTP").empty();
  }));
  EXPECT_EQ(log.hook->With("packet too small for RTP").size(), 1u);
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(log.hook->With("UDP source cleanup completed").size(), 1u);
  EXPECT_TRUE(log.hook->With("UDP source cleanup timeout, forcing stop").empty());
  EXPECT_EQ(s.GetStatus(), "idle");
  EXPECT_EQ(s.GetMediaStream(), nullptr);
  EXPECT_EQ(s.BoundPort(), 0);

  ASSERT_TRUE(s.Start());
  auto second = WaitStream(s);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(Stat(s, "packets_dropped"), 0u);
  EXPECT_NE(s.GetStatistics().at("time_since_last_packet").Text(), "0s");  // kept across starts
  EXPECT_TRUE(s.Stop());
}

TEST(UDPSource, PerDatagramFailuresAreCountedAndTheLoopGoesOn) {
  TestLog log;
  UDPSource s(log.logger, Config());
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(WaitStream(s));
  Sender out(s.BoundPort());
  out.Send(RTP(1, 0, {0x41, 1}, 1));
  ASSERT_TRUE(WaitUntil([&] {
    return Stat(s, "errors_count") == 1 && !log.hook->With("failed to process RTP packet").empty();
  }));
  auto failed = log.hook->With("failed to process RTP packet");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields.at("error").Text(), "invalid RTP version: 1");
  out.Send(RTP(2, 0, {0x41, 1}));
  ASSERT_TRUE(WaitUntil([&] { return Stat(s, "packets_received") == 2; }));
  EXPECT_EQ(s.GetStatus(), "streaming");
  (void)s.Stop();
}

TEST(UDPSource, SilenceAfterADatagramEndsTheLoopAndRetryBindsAgainOnTheSameStream) {
  auto c = Config("h264", false);
  c.ReadTimeout = 30;
  c.RetryOnError = true;
  TestLog log;
  UDPSource s(log.logger, c);
  ASSERT_TRUE(s.Start());
  auto first = WaitStream(s);
  ASSERT_TRUE(first);
  // A source that never received anything stays up through many time-outs.
  const std::uint16_t port = s.BoundPort();
  Sender(port).Send({0, 0, 0, 1, 0x09, 0xf0});
  ASSERT_TRUE(WaitUntil([&] { return !log.hook->With("Packet processing error, will retry").empty(); }));
  const auto err = log.hook->With("Packet processing error, will retry")[0].fields.at("error").Text();
  EXPECT_EQ(err.rfind("no packets received for ", 0), 0u) << err;
  // The new binding feeds the run's stream, so viewers attached to it keep their tracks.
  ASSERT_TRUE(WaitUntil([&] { return log.hook->With("UDP connection established").size() >= 2; }));
  EXPECT_EQ(s.GetMediaStream(), *first);
  EXPECT_EQ(s.GetStatus(), "streaming");
  (void)s.Stop();
}

TEST(UDPSource, SilenceWithoutRetryReachesTheWaiter) {
  auto c = Config("h264", false);
  c.ReadTimeout = 30;
  UDPSource s(logging::Logger{}, c);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(WaitStream(s));
  Sender(s.BoundPort()).Send({1, 2, 3});
  ASSERT_TRUE(WaitUntil([&] { return s.GetStatus() == "error"; }));
  auto r = WaitStream(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("no packets received for ", 0), 0u);
  (void)s.Stop();
}

TEST(UDPSource, EveryWaiterGetsTheStream) {
  UDPSource s(logging::Logger{}, Config());
  ASSERT_TRUE(s.Start());
  std::vector<std::shared_ptr<stream::MediaStream>> got(3);
  std::vector<std::thread> waiters;
  for (auto& g : got) {
    waiters.emplace_back([&] {
      if (auto r = WaitStream(s)) g = *r;
    });
  }
  for (auto& t : waiters) t.join();
  for (auto& g : got) EXPECT_EQ(g, s.GetMediaStream());
  (void)s.Stop();
  // A run that ended without failure never looks like success.
  auto after = WaitStream(s, 100ms);
  ASSERT_FALSE(after);
}

TEST(UDPSource, ListensOnIPv6) {
  EXPECT_EQ(JoinHostPort("::1", 5000), "[::1]:5000");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 5000), "127.0.0.1:5000");
  auto probe = UdpListener::Bind("::1", 0);
  if (!probe) GTEST_SKIP() << "no IPv6 loopback: " << probe.error().Message();
  probe->reset();
  auto c = Config();
  c.Host = "::1";
  UDPSource s(logging::Logger{}, c);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(WaitStream(s));
  Sender(s.BoundPort(), true).Send(RTP(1, 0, {0x41, 1}));
  EXPECT_TRUE(WaitUntil([&] { return Stat(s, "packets_received") == 1; }));
  (void)s.Stop();
}

TEST(UDPSource, RawMPEGDatagramsAreWholeFrames) {
  for (const char* codec : {"mpeg1", "mpeg4"}) {
    SCOPED_TRACE(codec);
    UDPSource s(logging::Logger{}, Config(codec, false));
    ASSERT_TRUE(s.Start());
    auto stream = WaitStream(s);
    ASSERT_TRUE(stream);
    auto reader = Read(*stream);
    Sender out(s.BoundPort());
    out.Send({0x00, 0x00, 0x01, 0xb3, 1, 2, 3});
    out.Send({9, 9, 9});
    ASSERT_TRUE(reader->WaitForCount(2));
    auto units = reader->Units();
    const Bytes* f0 = nullptr;
    if (auto* m = dynamic_cast<const unit::MPEG1Video*>(units[1].get())) f0 = &m->Frame;
    if (auto* m = dynamic_cast<const unit::MPEG4Video*>(units[1].get())) f0 = &m->Frame;
    ASSERT_NE(f0, nullptr);
    EXPECT_EQ(f0->ToVector(), (std::vector<std::uint8_t>{9, 9, 9}));
    EXPECT_FALSE(units[1]->GetRTPPackets().empty());
    (void)s.Stop();
  }
}

TEST(UDPSource, RawH265DatagramsWithoutStartCodesAreOneUnitEach) {
  TestLog log;
  UDPSource s(log.logger, Config("h265", false));
  ASSERT_TRUE(s.Start());
  auto stream = WaitStream(s);
  ASSERT_TRUE(stream);
  auto reader = Read(*stream);
  Sender out(s.BoundPort());
  out.Send({0x02, 0x01});  // too short
  ASSERT_TRUE(WaitUntil([&] {
    return Stat(s, "errors_count") == 1 && !log.hook->With("failed to process raw packet").empty();
  }));
  EXPECT_EQ(log.hook->With("failed to process raw packet")[0].fields.at("error").Text(),
            "H265 data too short");
  out.Send({0x02, 0x01, 0xd0, 0x00, 0x00, 0x01, 0x02});
  ASSERT_TRUE(reader->WaitForCount(1));
  auto* u = dynamic_cast<const unit::H265*>(reader->Units()[0].get());
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->AU.size(), 1u);
  EXPECT_EQ(u->AU[0].size(), 7u);
  (void)s.Stop();
}

TEST(UDPSource, RawUnitsCarryArrivalTime) {
  auto clock = std::make_shared<base::ManualClock>();
  UDPSourceOptions o;
  o.clock = clock;
  UDPSource s(logging::Logger{}, Config("mpeg4", false), o);
  ASSERT_TRUE(s.Start());
  auto stream = WaitStream(s);
  ASSERT_TRUE(stream);
  auto reader = Read(*stream);
  Sender out(s.BoundPort());
  out.Send({1, 2, 3});
  ASSERT_TRUE(reader->WaitForCount(1));
  clock->Advance(1s);
  out.Send({4, 5, 6});
  ASSERT_TRUE(reader->WaitForCount(2));
  auto units = reader->Units();
  EXPECT_EQ(units[1]->GetPTS() - units[0]->GetPTS(), 90000);
  EXPECT_EQ(units[0]->GetNTP(), clock->Now() - 1s);
  (void)s.Stop();
}

// --- real senders: GStreamer encodes, sends to the port, and decodes what readers got ---

class GStreamerSenders : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_ = testing::FindProgram("gst-launch-1.0");
    if (gst_.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
  }

  // Runs a GStreamer pipeline to its end.
  void Send(const std::vector<std::string>& pipeline) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), pipeline.begin(), pipeline.end());
    auto r = base::RunProgram(base::Context::Background(), gst_, args);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->status.Success()) << r->output;
  }

  std::vector<std::string> Source(int frames) {
    return {"videotestsrc", "num-buffers=" + std::to_string(frames), "!",
            "video/x-raw,width=320,height=240,framerate=30/1"};
  }

  // Encodes `frames` test pictures with `encoder` (the elements after the raw video caps) and sends
  // them to the port.
  void SendEncoded(int frames, const std::vector<std::string>& encoder, std::uint16_t port) {
    auto pipeline = Source(frames);
    pipeline.push_back("!");
    pipeline.insert(pipeline.end(), encoder.begin(), encoder.end());
    for (const std::string& a : {std::string("!"), std::string("udpsink"), std::string("host=127.0.0.1"),
                                 "port=" + std::to_string(port), std::string("sync=false")}) {
      pipeline.push_back(a);
    }
    Send(pipeline);
  }

  // Frames GStreamer decodes from the packets a reader received.
  int Decoded(const std::shared_ptr<RecordingReader>& reader, const std::string& codec) {
    std::vector<rtp::Packet> packets;
    for (const auto& u : reader->Units()) {
      for (const auto& p : u->GetRTPPackets()) packets.push_back(p);
    }
    testing::TempFile file;
    testing::WriteFramed(file.path(), packets);
    const std::string lower = codec == "H264" ? "h264" : "h265";
    auto r = base::RunProgram(base::Context::Background(), gst_,
                              {"-v", "filesrc", "location=" + file.path(), "!",
                               "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=" + codec,
                               "!", "rtpstreamdepay", "!", "rtp" + lower + "depay", "!", "avdec_" + lower,
                               "!", "fakesink", "silent=false", "sync=false"});
    if (!r) return -1;
    int frames = 0;
    for (std::size_t pos = 0; (pos = r->output.find("last-message = chain", pos)) != std::string::npos;
         ++pos) {
      ++frames;
    }
    return frames;
  }

  std::string gst_;
};

struct SenderCase {
  const char* name;
  std::string codec;
  bool rtp;
  std::vector<std::string> encoder;  // after the raw video caps, up to the sink
};

TEST_F(GStreamerSenders, EveryKindReachesAReaderAndDecodes) {
  const int frames = 30;
  const std::vector<SenderCase> cases = {
      {"raw H.264",
       "h264",
       false,
       {"x264enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=10", "!",
        "video/x-h264,stream-format=byte-stream"}},
      {"RTP H.264",
       "h264",
       true,
       {"x264enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=10", "!", "rtph264pay", "pt=96",
        "config-interval=1"}},
      {"raw H.265",
       "h265",
       false,
       {"x265enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=10", "!",
        "video/x-h265,stream-format=byte-stream"}},
      {"RTP H.265",
       "h265",
       true,
       {"x265enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=10", "!", "rtph265pay", "pt=96",
        "config-interval=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UDPSource s(logging::Logger{}, Config(c.codec, c.rtp));
    ASSERT_TRUE(s.Start());
    auto stream = WaitStream(s);
    ASSERT_TRUE(stream);
    auto reader = Read(*stream);
    SendEncoded(frames, c.encoder, s.BoundPort());
    // The last access unit waits for a start code (raw) or the next time stamp (RTP) that never comes.
    ASSERT_TRUE(WaitUntil([&] {
      std::size_t complete = 0;
      for (const auto& u : reader->Units()) complete += u->GetRTPPackets().empty() ? 0 : 1;
      return complete >= static_cast<std::size_t>(frames - 1);
    })) << reader->Units().size();
    EXPECT_EQ(Stat(s, "errors_count"), 0u);
    EXPECT_EQ(Stat(s, "packets_dropped"), 0u);
    const int decoded = Decoded(reader, c.codec == "h264" ? "H264" : "H265");
    EXPECT_GE(decoded, frames - 1);
    (void)s.Stop();
  }
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::shared_ptr<const unit::Unit>> Complete(const std::shared_ptr<RecordingReader>& reader) {
  std::vector<std::shared_ptr<const unit::Unit>> out;
  for (const auto& u : reader->Units()) {
    if (!u->GetRTPPackets().empty()) out.push_back(u);
  }
  return out;
}

// A sender restarted: two runs one after the other, the second numbered and stamped as given.
// Every run's pictures reach the reader, and presentation times never go back (the H.265 consumer
// stops at a time that goes back, taking it for B-frames).
TEST_F(GStreamerSenders, ARestartedSenderIsFollowed) {
  const int frames = 40;
  struct Case {
    const char* name;
    std::string codec;
    std::string first, second;  // payloader settings of the two runs
  } cases[] = {
      {"same SSRC, numbers and time stamps back", "h264",
       "ssrc=4660 seqnum-offset=30000 timestamp-offset=3000000000",
       "ssrc=4660 seqnum-offset=30000 timestamp-offset=3000000000"},
      {"same SSRC, numbers more than half the number space ahead", "h264",
       "ssrc=4660 seqnum-offset=1000 timestamp-offset=100000",
       "ssrc=4660 seqnum-offset=50000 timestamp-offset=200000"},
      {"same SSRC, numbers far ahead", "h264", "ssrc=4660 seqnum-offset=1000 timestamp-offset=100000",
       "ssrc=4660 seqnum-offset=9000 timestamp-offset=300000"},
      {"new SSRC, lower time stamps", "h265", "ssrc=4660 seqnum-offset=100 timestamp-offset=4000000000",
       "ssrc=22136 seqnum-offset=7 timestamp-offset=5"},
      {"new SSRC, time stamps across the wrap", "h265",
       "ssrc=4660 seqnum-offset=100 timestamp-offset=4294960000",
       "ssrc=22136 seqnum-offset=65500 timestamp-offset=2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    UDPSource s(log.logger, Config(c.codec, true));
    ASSERT_TRUE(s.Start());
    auto stream = WaitStream(s);
    ASSERT_TRUE(stream);
    auto reader = Read(*stream);
    for (int run = 1; run <= 2; ++run) {
      const std::string enc = c.codec == "h264" ? "x264enc" : "x265enc";
      SendEncoded(frames,
                  Words(enc + " tune=zerolatency speed-preset=ultrafast key-int-max=10 ! rtp" + c.codec +
                        "pay pt=96 config-interval=1 " + (run == 1 ? c.first : c.second)),
                  s.BoundPort());
      // The last picture of a run waits for the next time stamp.
      EXPECT_TRUE(WaitUntil([&] {
        return Complete(reader).size() >= static_cast<std::size_t>(run * frames - 1);
      })) << "run "
          << run << ": " << Complete(reader).size();
    }
    const auto units = Complete(reader);
    for (std::size_t i = 1; i < units.size(); ++i) {
      ASSERT_GE(units[i]->GetPTS(), units[i - 1]->GetPTS()) << "unit " << i;
    }
    EXPECT_TRUE(log.hook
                    ->With(c.codec == "h264" ? formatprocessor::h264::kReorderedWarning
                                             : formatprocessor::h265::kReorderedWarning)
                    .empty());
    EXPECT_EQ(Stat(s, "errors_count"), 0u);
    const int decoded = Decoded(reader, c.codec == "h264" ? "H264" : "H265");
    EXPECT_GE(decoded, 2 * frames - 2);
    (void)s.Stop();
  }
}

// Encoders that cut every picture into slices (x264 with tune=zerolatency makes one per thread;
// here six of at most 50 macroblocks): each picture reaches the reader as one unit holding all
// its slices, the last one included.
TEST_F(GStreamerSenders, SlicedPicturesAreOneUnitEach) {
  const int frames = 30;
  // One x264 thread: its sliced threads add slices by the number of cores.
  struct Case {
    const char* name;
    std::string codec;
    bool rtp;
    std::string encoder;  // after the raw video caps, up to the sink
    std::size_t slices;
  } cases[] = {
      {"raw H.264", "h264", false,
       "x264enc tune=zerolatency threads=1 option-string=slice-max-mbs=50 speed-preset=ultrafast "
       "key-int-max=10 ! "
       "video/x-h264,stream-format=byte-stream",
       6},
      {"raw H.264 in small datagrams", "h264", false,
       "x264enc tune=zerolatency threads=1 option-string=slice-max-mbs=50 speed-preset=ultrafast "
       "key-int-max=10 ! "
       "video/x-h264,stream-format=byte-stream ! rndbuffersize min=100 max=1400",
       6},
      {"raw H.265", "h265", false,
       "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 option-string=slices=4 ! "
       "video/x-h265,stream-format=byte-stream",
       4},
      {"RTP H.264", "h264", true,
       "x264enc tune=zerolatency threads=1 option-string=slice-max-mbs=50 speed-preset=ultrafast "
       "key-int-max=10 ! "
       "rtph264pay pt=96 "
       "config-interval=1",
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UDPSourceOptions o;
    o.raw_flush_after = 200ms;
    UDPSource s(logging::Logger{}, Config(c.codec, c.rtp), o);
    ASSERT_TRUE(s.Start());
    auto stream = WaitStream(s);
    ASSERT_TRUE(stream);
    auto reader = Read(*stream);
    SendEncoded(frames, Words(c.encoder), s.BoundPort());
    const std::size_t want = frames;
    ASSERT_TRUE(WaitUntil([&] { return Complete(reader).size() >= want; })) << Complete(reader).size();
    std::this_thread::sleep_for(300ms);  // past the raw flush: nothing more may come
    const auto units = Complete(reader);
    EXPECT_EQ(units.size(), want);
    for (std::size_t i = 0; i < units.size(); ++i) {
      std::size_t slices = 0;
      if (const auto* h = dynamic_cast<const unit::H264*>(units[i].get())) {
        for (const auto& n : h->AU) slices += codec::h264::Type(n) == 1 || codec::h264::Type(n) == 5 ? 1 : 0;
      } else if (const auto* h5 = dynamic_cast<const unit::H265*>(units[i].get())) {
        for (const auto& n : h5->AU) slices += codec::h265::Type(n) <= 21 ? 1 : 0;
      }
      EXPECT_EQ(slices, c.slices) << "unit " << i;
    }
    EXPECT_EQ(Stat(s, "errors_count"), 0u);
    EXPECT_GE(Decoded(reader, c.codec == "h264" ? "H264" : "H265"), static_cast<int>(want) - 1);
    (void)s.Stop();
  }
}

// A relay between the encoder's packets and the source that loses and swaps some of them.
TEST_F(GStreamerSenders, LossAndReorderingAreCountedAsTheRelayDidThem) {
  testing::TempFile file;
  auto pipeline = Source(60);
  for (const char* a : {"!", "x264enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=15", "!",
                        "rtph264pay", "pt=96", "mtu=400", "!", "rtpstreampay", "!", "filesink"}) {
    pipeline.push_back(a);
  }
  pipeline.push_back("location=" + file.path());
  Send(pipeline);
  auto packets = testdata::ReadFramedFile(file.path());
  ASSERT_GT(packets.size(), 120u);

  TestLog log;
  UDPSource s(log.logger, Config());
  ASSERT_TRUE(s.Start());
  auto stream = WaitStream(s);
  ASSERT_TRUE(stream);
  auto reader = Read(*stream);
  Sender out(s.BoundPort());
  const std::set<std::size_t> lost = {20, 50, 51, 90};
  std::size_t sent = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (lost.count(i) != 0) continue;
    std::size_t k = i;
    if (i == 30 || i == 70) k = i + 1;  // swapped with the next one
    if (i == 31 || i == 71) k = i - 1;
    out.Send(packets[k].Marshal());
    ++sent;
  }
  ASSERT_TRUE(WaitUntil([&] { return Stat(s, "packets_received") == sent; }));
  // A gap is given up once it has been waited on, also without a later packet.
  EXPECT_TRUE(WaitUntil([&] { return Stat(s, "packets_dropped") >= lost.size(); }));
  EXPECT_EQ(Stat(s, "packets_dropped"), lost.size());
  EXPECT_TRUE(log.hook->With("dropping late RTP packet").empty());
  EXPECT_GT(reader->Units().size(), 40u);
  (void)s.Stop();
}

}  // namespace
}  // namespace corvane::media
