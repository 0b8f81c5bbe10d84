// The RTSP client against a real camera stand-in: GStreamer's RTSP server (tests/peers/rtsp_server.py)
// on loopback. What arrives must reach the stream's readers and decode with a decoder not ours.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <span>
#include <sstream>
#include <thread>

#include "domain/media/rtsp/rtsp_client.h"
#include "domain/media/stream/gst_tools.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/udp/udp_source.h"
#include "peers/rtsp_relay.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace corvane::media::rtsp {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Process;
using corvane::testing::ProcessOptions;
using corvane::testing::RTSPRelay;

class Camera {
 public:
  Camera() {
    ProcessOptions o;
    o.argv = {"/usr/bin/python3",
              std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtsp_server.py",
              "--user",
              "camera",
              "--password",
              "s3cret",
              "--report-key-frame-requests"};
    o.env = corvane::testing::GStreamerPeerEnvironment();
    process_ = std::make_unique<Process>(o);
    if (!process_->WaitForOutput("READY ", 30s)) {
      throw std::runtime_error("the GStreamer RTSP server did not start: " + process_->Err());
    }
    std::istringstream in(process_->Out().substr(process_->Out().find("READY ") + 6));
    in >> plain_ >> basic_ >> digest_;
  }

  int PlainPort() const { return plain_; }
  // The Picture Loss Indications the camera has received so far.
  int KeyFrameRequests() const { return LastCount("PLI "); }
  // The Generic NACK messages the camera has received so far.
  int Nacks() const { return LastCount("NACK "); }
  int LastCount(const std::string& tag) const {
    const std::string out = process_->Out();
    const auto at = out.rfind(tag);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + tag.size());
  }
  std::string Plain(const std::string& path) const {
    return fmt::format("rtsp://127.0.0.1:{}{}", plain_, path);
  }
  std::string Basic(const std::string& userinfo) const {
    return fmt::format("rtsp://{}@127.0.0.1:{}/h264", userinfo, basic_);
  }
  std::string Digest(const std::string& userinfo) const {
    return fmt::format("rtsp://{}@127.0.0.1:{}/h264", userinfo, digest_);
  }

 private:
  std::unique_ptr<Process> process_;
  int plain_ = 0, basic_ = 0, digest_ = 0;
};

class GstServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RTSPClient> Connect(const std::string& url, const std::string& transport,
                                      RTSPClientTuning tuning = {}) {
    auto c = NewRTSPClient(log.logger, url, transport, 0ns, 0, std::move(tuning));
    clients_.push_back(c);
    return c;
  }

  // Starts a reader on the first format of the first media of `type`.
  std::shared_ptr<media::testing::RecordingReader> Read(const std::shared_ptr<RTSPClient>& client,
                                                        const std::string& type) {
    auto s = client->GetStream();
    for (const auto& m : s->GetDescription()->medias) {
      if (m->type != type) continue;
      auto r = std::make_shared<media::testing::RecordingReader>(m, m->formats.at(0));
      s->AddConsumer(r);
      s->StartConsumer(base::Context::Background(), r);
      return r;
    }
    ADD_FAILURE() << "no " << type << " media";
    return nullptr;
  }

  void TearDown() override {
    for (auto& c : clients_) c->Close();
  }

  media::testing::TestLog log;
  Camera camera;
  std::vector<std::shared_ptr<RTSPClient>> clients_;
};

template <typename UnitT>
std::string AnnexB(const std::vector<std::shared_ptr<const unit::Unit>>& units) {
  std::string out;
  for (const auto& u : units) {
    const auto* v = dynamic_cast<const UnitT*>(u.get());
    if (v == nullptr) continue;
    for (const auto& nalu : v->AU) {
      out.append("\x00\x00\x00\x01", 4);
      out.append(reinterpret_cast<const char*>(nalu.data()), nalu.size());
    }
  }
  return out;
}

// Frames that GStreamer's parser and libav decoder make of an Annex-B file.
int DecodedFrames(const std::string& data, const std::string& parser, const std::string& decoder) {
  corvane::testing::TempDir dir;
  const std::string path = dir.Path() + "/video.es";
  std::ofstream(path, std::ios::binary) << data;
  ProcessOptions o;
  o.argv = {"/usr/bin/gst-launch-1.0",
            "-v",
            "filesrc",
            "location=" + path,
            "!",
            parser,
            "!",
            decoder,
            "!",
            "fakesink",
            "silent=false"};
  o.env = corvane::testing::GStreamerPeerEnvironment();
  auto r = corvane::testing::RunProcess(o, 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  int frames = 0;
  for (std::size_t at = r.out.find("last-message = chain"); at != std::string::npos;
       at = r.out.find("last-message = chain", at + 1)) {
    ++frames;
  }
  return frames;
}

bool HasNALType(const std::vector<std::shared_ptr<const unit::Unit>>& units, int type) {
  for (const auto& u : units) {
    const auto* v = dynamic_cast<const unit::H264*>(u.get());
    if (v == nullptr) continue;
    for (const auto& nalu : v->AU) {
      if (!nalu.empty() && (nalu[0] & 0x1F) == type) return true;
    }
  }
  return false;
}

TEST_F(GstServerTest, H264AndPCMUOverTCPReachReadersAndDecode) {
  auto client = Connect(camera.Plain("/h264"), "tcp");
  ASSERT_TRUE(client->Start());
  auto video = Read(client, "video");
  auto audio = Read(client, "audio");
  ASSERT_TRUE(video && audio);
  ASSERT_TRUE(video->WaitForCount(20, 20s));
  ASSERT_TRUE(audio->WaitForCount(10, 20s));

  const auto units = video->Units();
  EXPECT_TRUE(HasNALType(units, 7));  // SPS
  EXPECT_TRUE(HasNALType(units, 5));  // IDR slice
  EXPECT_GE(DecodedFrames(AnnexB<unit::H264>(units), "h264parse", "avdec_h264"), 10);
  for (std::size_t i = 1; i < units.size(); ++i) EXPECT_GE(units[i]->GetPTS(), units[i - 1]->GetPTS());

  const auto sounds = audio->Units();
  for (const auto& u : sounds) EXPECT_FALSE(dynamic_cast<const unit::G711&>(*u).Samples.empty());
  // 8 kHz PCMU: presentation times advance with the samples.
  EXPECT_GT(sounds.back()->GetPTS(), sounds.front()->GetPTS());
  EXPECT_TRUE(log.hook->With("Failed to get PTS for RTP packet").empty());
}

std::size_t KeyFrames(const std::vector<std::shared_ptr<const unit::Unit>>& units) {
  std::size_t n = 0;
  for (const auto& u : units) {
    if (HasNALType({u}, 5)) ++n;
  }
  return n;
}

// A viewer's key-frame request on the stream goes to the camera as an RTCP Picture Loss Indication
// over either transport, and GStreamer's RTSP server has its encoder make a key frame at once: the
// mount's own next one is two minutes away.
TEST_F(GstServerTest, AKeyFrameRequestMakesTheCameraSendAKeyFrame) {
  for (const std::string transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    auto client = Connect(camera.Plain("/h264-gop120s"), transport);
    ASSERT_TRUE(client->Start());
    auto video = Read(client, "video");
    ASSERT_TRUE(video);
    // The stream's first picture is the only key frame until one is asked for.
    ASSERT_TRUE(video->WaitForCount(30, 30s));
    ASSERT_EQ(KeyFrames(video->Units()), 1u);
    auto stream = client->GetStream();
    stream->RequestKeyFrame(video->Media().get());
    EXPECT_TRUE(corvane::testing::WaitUntil([&] { return KeyFrames(video->Units()) >= 2; }, 60s))
        << KeyFrames(video->Units()) << " key frames in " << video->Units().size() << " pictures";
    EXPECT_FALSE(log.hook->With("Requesting a key frame from the camera").empty());

    // After Close the request goes nowhere.
    client->Close();
    stream->RequestKeyFrame(video->Media().get());
  }
}

TEST_F(GstServerTest, H265OverUDPDecodes) {
  auto client = Connect(camera.Plain("/h265"), "udp");
  ASSERT_TRUE(client->Start());
  auto video = Read(client, "video");
  ASSERT_TRUE(video);
  // Two intra periods: a packet lost on the way costs at most one period of frames.
  ASSERT_TRUE(video->WaitForCount(40, 30s));
  EXPECT_GE(DecodedFrames(AnnexB<unit::H265>(video->Units()), "h265parse", "avdec_h265"), 15);
}

TEST_F(GstServerTest, AACWithTheAutomaticTransport) {
  auto client = Connect(camera.Plain("/aac"), "automatic");
  ASSERT_TRUE(client->Start());
  auto audio = Read(client, "audio");
  ASSERT_TRUE(audio);
  ASSERT_TRUE(audio->WaitForCount(10, 20s));
  const auto units = audio->Units();
  for (const auto& u : units) {
    const auto& aac = dynamic_cast<const unit::MPEG4Audio&>(*u);
    ASSERT_FALSE(aac.AUs.empty());
    EXPECT_GT(aac.AUs[0].size(), 0u);
  }
  // 1024 samples per access unit at 48 kHz.
  EXPECT_EQ((units[2]->GetPTS() - units[1]->GetPTS()) % 1024, 0);
  // Loopback UDP arrives: no switch to TCP.
  for (const auto& e : log.hook->Entries())
    EXPECT_FALSE(e.message.starts_with("Rtsp transport ")) << e.message;
}

TEST_F(GstServerTest, BasicAndDigestCredentials) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {camera.Basic("camera:s3cret"), true},     {camera.Digest("camera:s3cret"), true},
      {camera.Basic("camera:wrong"), false},     {camera.Digest("camera:wrong"), false},
      {camera.Digest("intruder:s3cret"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MaskURL(c.url));
    auto client = Connect(c.url, "tcp");
    auto st = client->Start();
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().Message();
      auto video = Read(client, "video");
      ASSERT_TRUE(video && video->WaitForCount(3, 20s));
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrRTSPAuthentication())) << st.error().Message();
      EXPECT_FALSE(base::Is(st.error(), ErrRTSPConnection()));
    }
    client->Close();
  }
  for (const auto& e : log.hook->Entries()) {
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("wrong"), std::string::npos) << e.message;
  }
}

TEST_F(GstServerTest, AMissingMountIsNotFound) {
  auto client = Connect(camera.Plain("/nothing-here"), "tcp");
  auto st = client->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRTSPStreamNotFound()));
  EXPECT_EQ(st.error().Message(), "RTSP stream not found: " + camera.Plain("/nothing-here"));
  EXPECT_EQ(client->GetStream(), nullptr);
}

// What a relay filter saw of the RTP it let through, read by the test while the relay runs.
struct RTPTrace {
  std::atomic<std::uint64_t> index{0};  // RTP packets seen so far
  std::atomic<std::uint32_t> first_ts{0};
  std::atomic<std::uint32_t> dropped_ts{0};
};

std::uint32_t Timestamp(std::span<const std::uint8_t> rtp) {
  return rtp.size() < 8 ? 0
                        : (std::uint32_t{rtp[4]} << 24) | (std::uint32_t{rtp[5]} << 16) |
                              (std::uint32_t{rtp[6]} << 8) | rtp[7];
}

TEST_F(GstServerTest, UDPLossGivesTheGapUpWithoutWaitingForAWindowOfPackets) {
  RTSPRelay relay(camera.PlainPort());
  // After 100 packets (one swapped with its successor on the way), one is lost and 30 follow;
  // then the link goes quiet, so nothing else pushes the packets after the gap out.
  constexpr std::uint64_t kDropAt = 100;
  auto trace = std::make_shared<RTPTrace>();
  relay.SetFilter([trace](RTSPRelay::Channel channel, std::span<const std::uint8_t> rtp) {
    if (channel != RTSPRelay::Channel::kRTP) return RTSPRelay::Verdict::kPass;
    const std::uint64_t i = trace->index++;
    if (i == 0) trace->first_ts = Timestamp(rtp);
    if (i == 50) return RTSPRelay::Verdict::kHold;
    if (i == kDropAt) {
      trace->dropped_ts = Timestamp(rtp);
      return RTSPRelay::Verdict::kDrop;
    }
    return i <= kDropAt + 30 ? RTSPRelay::Verdict::kPass : RTSPRelay::Verdict::kDrop;
  });
  auto client = Connect(relay.URL("/lossy"), "udp");
  auto started = client->Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto video = Read(client, "video");
  ASSERT_TRUE(video);
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return trace->index > kDropAt + 30; }, 30s));
  const auto after_gap =
      static_cast<std::int64_t>(static_cast<std::int32_t>(trace->dropped_ts - trace->first_ts));
  // Frames after the lost packet's frame arrive although fewer than a window of packets followed.
  EXPECT_TRUE(corvane::testing::WaitUntil(
      [&] {
        const auto units = video->Units();
        return !units.empty() && units.back()->GetPTS() > after_gap;
      },
      10s));
  // The swapped pair is put back in order; only the dropped packet counts as lost.
  EXPECT_TRUE(corvane::testing::WaitUntil([&] { return !log.hook->With("1 RTP packets lost").empty(); }));
  for (const auto& e : log.hook->Entries()) {
    if (e.message.ends_with("RTP packets lost")) {
      EXPECT_EQ(e.message, "1 RTP packets lost");
    }
  }
}

TEST_F(GstServerTest, RTCPWithoutRTPDoesNotKeepAUDPSessionAlive) {
  RTSPRelay relay(camera.PlainPort());
  relay.SetFilter(RTSPRelay::DropRTP());

  // Automatic transport: the camera's RTCP arrives over UDP, its RTP does not, so TCP is taken.
  RTSPClientTuning automatic;
  automatic.initial_udp_read_timeout = 1500ms;
  auto client = Connect(relay.URL("/lossy"), "automatic", automatic);
  ASSERT_TRUE(client->Start());
  auto video = Read(client, "video");
  ASSERT_TRUE(video);
  ASSERT_TRUE(video->WaitForCount(10, 20s));
  EXPECT_GE(relay.Totals().rtcp_passed, 1u);
  EXPECT_FALSE(log.hook->With("Rtsp transport no UDP packets received, switching to TCP").empty());
  client->Close();

  // UDP only: RTP that stops while RTCP goes on ends the session (with no silence waited out).
  relay.SetFilter(nullptr);
  RTSPClientTuning udp;
  udp.read_timeout = 1s;
  udp.stall_limit = 0s;
  auto udp_client = Connect(relay.URL("/lossy"), "udp", udp);
  ASSERT_TRUE(udp_client->Start());
  auto udp_video = Read(udp_client, "video");
  ASSERT_TRUE(udp_video && udp_video->WaitForCount(5, 20s));
  relay.SetFilter(RTSPRelay::DropRTP());
  const auto rtcp_before = relay.Totals().rtcp_passed;
  auto waited = std::async(std::launch::async, [&] { return udp_client->Wait(base::Context::Background()); });
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  const auto result = waited.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "RTSP connection reset: UDP timeout");
  EXPECT_GE(relay.Totals().rtcp_passed, rtcp_before + 3);
}

// The packets the agent counted lost, from its "<n> RTP packets lost" lines.
std::uint64_t CountedLost(const media::testing::CaptureHook& hook) {
  std::uint64_t n = 0;
  for (const auto& e : hook.Entries()) {
    if (e.message.ends_with(" RTP packets lost")) n += std::stoull(e.message);
  }
  return n;
}

std::size_t Pictures(const std::vector<std::shared_ptr<const unit::Unit>>& units) {
  std::size_t n = 0;
  for (const auto& u : units) {
    const auto* v = dynamic_cast<const unit::H264*>(u.get());
    if (v != nullptr && !v->AU.empty()) ++n;
  }
  return n;
}

// A link that passes its first kLead RTP packets as they are (an order starts at its first packet:
// one behind it is a late one), then loses and delays `packets` (a fixed sequence), then passes
// everything at once, so that every packet lost is followed by packets that came.
struct ImperfectLink {
  static constexpr std::uint64_t kLead = 50;
  double loss = 0;
  std::chrono::milliseconds jitter{0};
  std::uint64_t packets = 0;

  struct Seen {
    std::atomic<std::uint64_t> rtp{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> delayed{0};
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  void Apply(RTSPRelay& relay) const {
    auto loses = RTSPRelay::RandomLoss(loss, 47);
    auto delays = RTSPRelay::RandomDelay(jitter, 46);
    const auto impaired = [n = packets](std::uint64_t i) { return i >= kLead && i < kLead + n; };
    relay.SetFilter([loses, seen = seen, impaired](RTSPRelay::Channel c, std::span<const std::uint8_t> d) {
      if (c != RTSPRelay::Channel::kRTP || !impaired(seen->rtp++)) return RTSPRelay::Verdict::kPass;
      const auto v = loses(c, d);
      if (v == RTSPRelay::Verdict::kDrop) ++seen->dropped;
      return v;
    });
    relay.SetDelay([delays, seen = seen, impaired](RTSPRelay::Channel c) {
      if (c != RTSPRelay::Channel::kRTP || !impaired(seen->delayed++)) return std::chrono::microseconds(0);
      return delays(c);
    });
  }
};

// (loss, jitter) between the camera and the agent, on each way a camera reaches it: RTSP over UDP
// through the relay, RTSP over TCP (which the relay cannot spoil), and plain RTP to the UDP source
// through the relay. The camera sends a key frame only at its start and when asked. Outcomes: the
// packets counted lost are exactly those that never came; the pictures go on; after a loss on an
// RTSP path the camera is asked for a key frame, at most once each gap, and its answer reaches the
// reader; without loss nothing is asked. A camera that offers retransmission is asked (NACK) for
// what was lost over UDP and sends it again, so little is lost for good; one that does not is
// never asked.
TEST_F(GstServerTest, ImperfectLinksLoseOnlyWhatNeverCameAndAskForAKeyFrameAfterALoss) {
  struct Case {
    std::string path;  // "udp", "tcp": RTSP; "udp source": plain RTP
    double loss;
    int jitter_ms;
    bool resends = false;  // the camera sends lost packets again on NACK
  };
  const std::vector<Case> cases = {
      {"udp", 0, 0},          {"udp", 0, 200},          {"udp", 0.05, 0},        {"udp", 0.05, 100},
      {"tcp", 0, 0},          {"udp source", 0, 0},     {"udp source", 0.05, 0}, {"udp source", 0, 200},
      {"udp", 0.05, 0, true}, {"udp", 0.05, 100, true}, {"tcp", 0, 0, true},
  };
  constexpr std::uint64_t kPackets = 600;  // about two seconds of the camera's video
  const std::string gst = media::testing::FindProgram("gst-launch-1.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} loss {} jitter 0-{} ms{}", c.path, c.loss, c.jitter_ms,
                             c.resends ? ", retransmitting camera" : ""));
    media::testing::TestLog row;
    RTSPRelay relay(camera.PlainPort());
    ImperfectLink link{.loss = c.loss, .jitter = std::chrono::milliseconds(c.jitter_ms), .packets = kPackets};
    link.Apply(relay);
    const int requests_before = camera.KeyFrameRequests(), nacks_before = camera.Nacks();
    const auto started = std::chrono::steady_clock::now();

    std::shared_ptr<media::testing::RecordingReader> video;
    std::shared_ptr<RTSPClient> client;
    std::shared_ptr<UDPSource> source;
    std::unique_ptr<Process> sender;
    if (c.path == "udp source") {
      if (gst.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
      // A socket buffer as large as the RTSP client's: a loaded machine's kernel drops none.
      UDPSourceConfig config{
          .Host = "127.0.0.1", .VideoCodec = "h264", .BufferSize = 1 << 20, .RTPOverUDP = true};
      source = NewUDPSource(row.logger, config);
      ASSERT_TRUE(source->Start());
      std::shared_ptr<stream::MediaStream> s;
      ASSERT_TRUE(
          corvane::testing::WaitUntil([&] { return (s = source->GetMediaStream()) != nullptr; }, 10s));
      const auto& m = s->GetDescription()->medias.at(0);
      video = std::make_shared<media::testing::RecordingReader>(m, m->formats.at(0));
      s->AddConsumer(video);
      s->StartConsumer(base::Context::Background(), video);
      ProcessOptions o;
      o.argv = {"/bin/sh", "-c",
                "exec " + gst +
                    " -q videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 "
                    "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=3600 "
                    "! rtph264pay config-interval=-1 pt=96 ! udpsink host=127.0.0.1 port=" +
                    std::to_string(relay.ForwardUDP(source->BoundPort()))};
      o.env = corvane::testing::GStreamerPeerEnvironment();
      sender = std::make_unique<Process>(o);
    } else {
      client = NewRTSPClient(row.logger, relay.URL(c.resends ? "/h264-gop120s-rtx" : "/h264-gop120s"), c.path,
                             0ns, 0);
      clients_.push_back(client);
      auto st = client->Start();
      ASSERT_TRUE(st) << st.error().Message();
      video = Read(client, "video");
      ASSERT_TRUE(video);
    }
    // The impaired packets and a second's worth after them (over TCP the relay sees no RTP: the
    // reader's pictures are counted instead).
    const bool relayed = c.path != "tcp";
    ASSERT_TRUE(corvane::testing::WaitUntil(
        [&] {
          return relayed ? link.seen->rtp >= ImperfectLink::kLead + kPackets + 300
                         : Pictures(video->Units()) >= 90;
        },
        60s));
    const std::uint64_t dropped = link.seen->dropped;
    EXPECT_EQ(dropped > 0, c.loss > 0);
    const auto lost = [&] {
      return source ? std::get<std::uint64_t>(source->GetStatistics().at("packets_dropped").Raw())
                    : CountedLost(*row.hook);
    };
    if (c.resends && c.loss > 0) {
      // Lost for good is what was lost again on its second way (the relay drops at the same
      // rate); counted once its second wait is over and a report or two later.
      ASSERT_TRUE(corvane::testing::WaitUntil(
          [&] { return link.seen->rtp >= ImperfectLink::kLead + kPackets + 600; }, 30s));
      EXPECT_GE(camera.Nacks() - nacks_before, 1);
      EXPECT_LE(lost() * 4, dropped);
    } else {
      if (!c.resends) {
        EXPECT_EQ(camera.Nacks(), nacks_before);
      }
      // Lost packets are reported once a second.
      EXPECT_TRUE(corvane::testing::WaitUntil([&] { return lost() >= dropped; }, 5s));
      EXPECT_EQ(lost(), dropped);
    }
    EXPECT_GE(Pictures(video->Units()), 45u);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (client) {
      const int requests = camera.KeyFrameRequests() - requests_before;
      if (c.resends && c.loss > 0) {
        EXPECT_LE(requests, static_cast<int>(seconds / 0.5) + 1);
      } else if (c.loss > 0) {
        EXPECT_GE(requests, 1);
        EXPECT_LE(requests, static_cast<int>(seconds / 0.5) + 1);
        // The camera's answer reaches the reader: its own next key frame is two minutes away.
        EXPECT_TRUE(corvane::testing::WaitUntil([&] { return KeyFrames(video->Units()) >= 2; }, 10s));
        EXPECT_FALSE(row.hook->With("Requesting a key frame from the camera").empty());
      } else {
        EXPECT_EQ(requests, 0);
        EXPECT_EQ(KeyFrames(video->Units()), 1u);
      }
      client->Close();
    } else {
      sender.reset();
      EXPECT_TRUE(source->Stop());
    }
  }
}

// Eight viewers that each ask for a key frame twenty times a second: the camera receives one
// request each gap, whatever the transport.
TEST_F(GstServerTest, ManyViewersAskingReachTheCameraOncePerGap) {
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    auto client = Connect(camera.Plain("/h264-gop120s"), transport);
    ASSERT_TRUE(client->Start());
    auto video = Read(client, "video");
    ASSERT_TRUE(video && video->WaitForCount(10, 20s));
    auto stream = client->GetStream();
    const int before = camera.KeyFrameRequests();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> viewers;
    for (int v = 0; v < 8; ++v) {
      viewers.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
          stream->RequestKeyFrame(video->Media().get());
          std::this_thread::sleep_for(50ms);
        }
      });
    }
    for (auto& t : viewers) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The last request put off goes out at the end of its gap.
    const int expected = static_cast<int>(seconds / 0.5);
    EXPECT_TRUE(
        corvane::testing::WaitUntil([&] { return camera.KeyFrameRequests() - before >= expected; }, 5s));
    const int requests = camera.KeyFrameRequests() - before;
    EXPECT_LE(requests, static_cast<int>(seconds / 0.5) + 2);
    EXPECT_GE(KeyFrames(video->Units()), 2u);
    client->Close();
  }
}

}  // namespace
}  // namespace corvane::media::rtsp
