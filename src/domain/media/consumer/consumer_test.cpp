#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "domain/media/consumer/consumer_factory.h"
#include "domain/media/webrtc/fake_peer_connection.h"
#include "support/log_capture.h"

namespace corvane::media::consumer {
namespace {

std::shared_ptr<const description::Media> MediaOf(std::string type,
                                                  std::vector<std::shared_ptr<format::Format>> f) {
  auto m = std::make_shared<description::Media>();
  m->type = std::move(type);
  m->formats = std::move(f);
  return m;
}

std::shared_ptr<format::G711> G711(bool mulaw, int rate, int channels) {
  auto g = std::make_shared<format::G711>();
  g->mulaw = mulaw;
  g->sample_rate = rate;
  g->channel_count = channels;
  g->payload_type = mulaw ? 0 : 8;
  return g;
}

std::shared_ptr<format::LPCM> LPCM(int depth, int rate, int channels) {
  auto l = std::make_shared<format::LPCM>();
  l->bit_depth = depth;
  l->sample_rate = rate;
  l->channel_count = channels;
  return l;
}

// A consumer built from a one-media description and set up on a fake peer connection.
struct Rig {
  std::shared_ptr<webrtc::FakePeerConnection> pc = webrtc::FakePeerConnection::Make();
  description::Session desc;
  std::vector<std::shared_ptr<Consumer>> consumers;

  void Build(std::vector<std::shared_ptr<const description::Media>> medias) {
    desc.medias = std::move(medias);
    auto made = ConsumerFactory().CreateAllConsumers(logging::StandardLogger(), desc);
    ASSERT_TRUE(made);
    consumers = *made;
    for (auto& c : consumers) ASSERT_TRUE(c->OutgoingTrack()->Setup(*pc));
  }
  std::vector<rtp::Packet> Written(std::size_t sender) {
    std::vector<rtp::Packet> out;
    for (const auto& bytes : pc->Senders().at(sender)->Written()) {
      auto p = rtp::Packet::Unmarshal(Bytes(bytes));
      EXPECT_TRUE(p);
      if (p) out.push_back(*p);
    }
    return out;
  }
};

rtp::Packet Packet(std::uint16_t seq, std::uint32_t ts, std::size_t payload, std::uint8_t fill = 0x55) {
  rtp::Packet p;
  p.header.payload_type = 0;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.ssrc = 0xABCDEF01;
  p.payload = Bytes(std::vector<std::uint8_t>(payload, fill));
  return p;
}

TEST(ConsumerFactory, OneConsumerPerCodecInTheFixedOrder) {
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Build({MediaOf("audio", {G711(true, 8000, 1)}), MediaOf("video", {h264}),
                                     MediaOf("video", {std::make_shared<format::H264>()})}));
  ASSERT_EQ(rig.consumers.size(), 2u);
  EXPECT_EQ(rig.consumers[0]->Format(), h264);
  EXPECT_EQ(rig.consumers[0]->Media(), rig.desc.medias[1]);
  EXPECT_EQ(rig.consumers[0]->OutgoingTrack()->GetCodecCapability().mime_type, "video/H264");
  EXPECT_EQ(rig.consumers[1]->OutgoingTrack()->GetCodecCapability().mime_type, "audio/PCMU");
  EXPECT_EQ(rig.pc->Senders().at(0)->Track().track_id, "video");
  EXPECT_EQ(rig.pc->Senders().at(1)->Track().track_id, "audio");

  struct Case {
    const char* why;
    std::shared_ptr<format::Format> audio;
  };
  auto opus9 = std::make_shared<format::Opus>();
  opus9->channel_count = 9;
  for (const Case& c : {Case{"opus 9 channels", opus9}, Case{"G.711 44100", G711(true, 44100, 1)},
                        Case{"LPCM 24 bit", LPCM(24, 48000, 2)},
                        Case{"MPEG-4 audio", std::make_shared<format::MPEG4Audio>()}}) {
    description::Session d;
    d.medias = {MediaOf("audio", {c.audio})};
    auto made = ConsumerFactory().CreateAllConsumers(logging::StandardLogger(), d);
    ASSERT_TRUE(made) << c.why;
    EXPECT_TRUE(made->empty()) << c.why;
  }
}

// What a browser will not receive is said with the codec, the camera and why: on every attach
// without a record of the stream, and for a media wholly unsent only at the stream's first attach.
TEST(ConsumerFactory, MediaNoBrowserReceivesIsReported) {
  using Warnings = std::vector<std::pair<std::string, std::string>>;  // codec and reason of each
  struct Case {
    const char* why;
    std::vector<std::shared_ptr<const description::Media>> medias;
    Warnings warned;
    Warnings warned_again;  // at a later attach of the same stream
  };
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  h264->packetization_mode = 1;
  const Warnings h265 = {{"video/H265", "the agent does not negotiate this codec with browsers"}};
  const std::vector<Case> cases = {
      {"H.264 alone", {MediaOf("video", {h264})}, {}, {}},
      {"H.265", {MediaOf("video", {std::make_shared<format::H265>()})}, h265, {}},
      {"H.264 with AAC",
       {MediaOf("video", {h264}), MediaOf("audio", {std::make_shared<format::MPEG4Audio>()})},
       {{"MPEG-4 Audio", "no WebRTC track for this codec"}},
       {}},
      {"H.264 with an H.265 alternative",
       {MediaOf("video", {h264, std::make_shared<format::H265>()})},
       h265,
       h265},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    description::Session d;
    d.base_url = "rtsp://127.0.0.1:8554/cam";
    d.medias = c.medias;
    const auto check = [](corvane::testing::CapturedLog& log, const Warnings& expected) {
      std::vector<std::string> warned;
      for (const auto& line : log.Lines()) {
        if (line.find("Track cannot be sent to the browser") == std::string::npos) continue;
        EXPECT_NE(line.find("camera=\"rtsp://127.0.0.1:8554/cam\""), std::string::npos) << line;
        EXPECT_NE(line.find("level=warning"), std::string::npos) << line;
        warned.push_back(line);
      }
      ASSERT_EQ(warned.size(), expected.size()) << log.All();
      for (std::size_t i = 0; i < warned.size(); ++i) {
        EXPECT_NE(warned[i].find(expected[i].first), std::string::npos) << warned[i];
        EXPECT_NE(warned[i].find(expected[i].second), std::string::npos) << warned[i];
      }
    };
    for (int attach = 0; attach < 2; ++attach) {  // no record: said every time
      corvane::testing::CapturedLog log;
      ASSERT_TRUE(ConsumerFactory().CreateAllConsumers(log.logger(), d));
      check(log, c.warned);
    }
    std::set<const description::Media*> recorded;  // what a stream keeps
    const auto first = [&](const description::Media* m) { return recorded.insert(m).second; };
    for (const auto* expected : {&c.warned, &c.warned_again}) {
      corvane::testing::CapturedLog log;
      ASSERT_TRUE(ConsumerFactory().CreateAllConsumers(log.logger(), d, first));
      check(log, *expected);
    }
  }
}

TEST(G711Consumer, StandardRateForwardsCopiesOnItsOwnTimestamps) {
  for (int channels : {1, 2}) {
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Build({MediaOf("audio", {G711(true, 8000, channels)})}));
    ASSERT_EQ(rig.consumers.size(), 1u);
    const std::size_t size = 160u * static_cast<std::size_t>(channels);
    auto u = std::make_shared<unit::G711>();
    u->RTPPackets = {Packet(500, 90000, size),
                     Packet(501, 90160 * 7, size)};  // source timestamps are ignored
    auto u2 = std::make_shared<unit::G711>();
    u2->RTPPackets = {Packet(900, 5, size)};
    ASSERT_TRUE(rig.consumers[0]->Process(u));
    ASSERT_TRUE(rig.consumers[0]->Process(u2));
    const auto out = rig.Written(0);
    ASSERT_EQ(out.size(), 3u);
    const std::uint32_t t = out[0].header.timestamp;
    EXPECT_EQ(out[1].header.timestamp, t + 160);
    EXPECT_EQ(out[2].header.timestamp, t + 320);
    EXPECT_EQ(out[0].header.sequence_number, 500);
    EXPECT_EQ(out[2].header.sequence_number, 900);
    EXPECT_EQ(out[0].header.ssrc, rig.pc->Senders()[0]->SSRC());
    // The shared unit is untouched.
    EXPECT_EQ(u->RTPPackets[0].header.timestamp, 90000u);
    EXPECT_EQ(u->RTPPackets[0].header.ssrc, 0xABCDEF01u);
  }
}

TEST(G711Consumer, OtherRatesExpandToBigEndianL16) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Build({MediaOf("audio", {G711(false, 16000, 1)})}));
  ASSERT_EQ(rig.consumers.size(), 1u);
  EXPECT_EQ(rig.consumers[0]->OutgoingTrack()->GetCodecCapability().mime_type, "audio/L16");
  auto u = std::make_shared<unit::G711>();
  u->RTPPackets = {Packet(1, 0, 400)};
  u->Samples = Bytes(std::vector<std::uint8_t>(400, 0xD5));  // A-law for the smallest positive level
  ASSERT_TRUE(rig.consumers[0]->Process(u));
  ASSERT_TRUE(rig.consumers[0]->Process(u));
  const auto out = rig.Written(0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload.size(), 800u);
  EXPECT_EQ(out[1].header.timestamp, out[0].header.timestamp + 400);
  EXPECT_EQ(out[0].payload[0], 0x00);
  EXPECT_EQ(out[0].payload[1], 0x08);  // A-law 0xD5 expands to +8
  EXPECT_EQ(MulawToLinear(0xFF), 0);
  EXPECT_EQ(MulawToLinear(0x00), -32124);
  EXPECT_EQ(AlawToLinear(0x55), -8);
  EXPECT_EQ(AlawToLinear(0xAA), 32256);
}

TEST(LPCMConsumer, PacketsHoldWholeFramesAndTimestampsRunOn) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Build({MediaOf("audio", {LPCM(16, 48000, 2)})}));
  ASSERT_EQ(rig.consumers.size(), 1u);
  auto u = std::make_shared<unit::LPCM>();
  u->RTPPackets = {Packet(1, 0, 2400)};
  u->Samples = Bytes(std::vector<std::uint8_t>(2400, 1));
  ASSERT_TRUE(rig.consumers[0]->Process(u));
  ASSERT_TRUE(rig.consumers[0]->Process(u));
  const auto out = rig.Written(0);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].payload.size(), 1188u);
  EXPECT_EQ(out[1].payload.size(), 1188u);
  EXPECT_EQ(out[2].payload.size(), 24u);
  const std::uint32_t t = out[0].header.timestamp;
  EXPECT_EQ(out[1].header.timestamp, t + 297);
  EXPECT_EQ(out[2].header.timestamp, t + 594);
  EXPECT_EQ(out[3].header.timestamp, t + 600);
  EXPECT_EQ(static_cast<std::uint16_t>(out[5].header.sequence_number - out[0].header.sequence_number), 5);
}

TEST(H264Consumer, RepacketisesAccessUnitsAt1188Bytes) {
  auto h264 = std::make_shared<format::H264>();
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Build({MediaOf("video", {h264})}));
  ASSERT_EQ(rig.consumers.size(), 1u);
  // One IDR of 3000 bytes, as the format processor sends it: FU-A packets of up to 1460 bytes.
  std::vector<std::uint8_t> idr(3000, 0xAB);
  idr[0] = 0x65;
  auto source = codec::h264::Encoder::New({});
  ASSERT_TRUE(source);
  std::uint16_t last_seq = 0;
  for (std::uint32_t ts : {1000u, 4000u}) {
    auto packets = source->Encode({Bytes(idr)});
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 3u);
    for (auto& p : *packets) p.header.timestamp = ts;
    auto u = std::make_shared<unit::H264>();
    u->RTPPackets = *packets;
    u->AU = {Bytes(idr)};
    ASSERT_TRUE(rig.consumers[0]->Process(u));
  }
  const auto out = rig.Written(0);
  ASSERT_GE(out.size(), 6u);
  std::size_t marked = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_LE(out[i].payload.size(), kWebRTCPayloadMaxSize);
    if (i > 0) {
      EXPECT_EQ(static_cast<std::uint16_t>(out[i].header.sequence_number - out[i - 1].header.sequence_number),
                1);
    }
    if (out[i].header.marker) ++marked;
    EXPECT_TRUE(out[i].header.timestamp == 1000u || out[i].header.timestamp == 4000u);
    last_seq = out[i].header.sequence_number;
  }
  EXPECT_EQ(marked, 2u);
  EXPECT_TRUE(out.back().header.marker);
  EXPECT_EQ(out.back().header.timestamp, 4000u);
  (void)last_seq;
}

// The source's numbers, one packet (one access unit) each, and the gaps the browser is shown
// between the numbers sent.
// Every video codec packetised again for the browser keeps the source's gaps as gaps.
TEST(VideoConsumers, AGapInTheSourceStaysAGapForTheBrowser) {
  struct Codec {
    std::string name;
    std::shared_ptr<format::Format> format;
    // A one-packet unit of the source, numbered `seq`, at `ts`.
    std::function<std::shared_ptr<unit::Unit>(rtp::Packet)> unit;
  };
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  const std::vector<Codec> codecs = {
      {"H.264", h264,
       [](rtp::Packet p) {
         p.header.payload_type = 96;
         p.header.marker = true;
         p.payload = Bytes(std::vector<std::uint8_t>{0x41, 0x9A, 0x02, 0x03});  // a non-IDR slice
         auto u = std::make_shared<unit::H264>();
         u->RTPPackets = {p};
         return u;
       }},
      {"H.265", std::make_shared<format::H265>(),
       [](rtp::Packet p) {
         auto u = std::make_shared<unit::H265>();
         u->PTS = p.header.timestamp;
         u->RTPPackets = {p};
         u->AU = {Bytes::Of({0x02, 0x01, 0xAA, 0xBB})};  // a trailing picture
         return u;
       }},
      {"VP8", std::make_shared<format::VP8>(),
       [](rtp::Packet p) {
         auto u = std::make_shared<unit::VP8>();
         u->RTPPackets = {p};
         u->Frame = Bytes::Of({0x31, 0x02, 0x03, 0x04});  // an inter frame
         return u;
       }},
      {"VP9", std::make_shared<format::VP9>(),
       [](rtp::Packet p) {
         auto u = std::make_shared<unit::VP9>();
         u->RTPPackets = {p};
         u->Frame = Bytes::Of({0x86, 0x02, 0x03, 0x04});
         return u;
       }},
      {"AV1", std::make_shared<format::AV1>(),
       [](rtp::Packet p) {
         auto u = std::make_shared<unit::AV1>();
         u->RTPPackets = {p};
         u->TU = {Bytes::Of({0x30, 0x02, 0x03, 0x04})};  // a frame OBU
         return u;
       }},
  };
  struct Case {
    std::string name;
    std::vector<int> source;
    std::vector<int> steps;  // between consecutive packets sent
  };
  const std::vector<Case> cases = {
      {"no loss", {10, 11, 12, 13}, {1, 1, 1}},
      {"one lost", {10, 11, 13, 14}, {1, 2, 1}},
      {"three lost", {10, 14, 15}, {4, 1}},
      {"across the wrap", {65534, 65535, 1, 2}, {1, 2, 1}},
      {"a jump far ahead shows as the longest gap", {10, 5000, 5001}, {65, 1}},
      {"a packet behind the last adds nothing", {10, 11, 9, 12}, {1, 1, 1}},
  };
  for (const auto& codec : codecs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(codec.name + ": " + c.name);
      Rig rig;
      ASSERT_NO_FATAL_FAILURE(rig.Build({MediaOf("video", {codec.format})}));
      std::uint32_t ts = 0;
      for (int seq : c.source) {
        ASSERT_TRUE(
            rig.consumers[0]->Process(codec.unit(Packet(static_cast<std::uint16_t>(seq), ts += 3000, 0))));
      }
      const auto out = rig.Written(0);
      std::vector<int> steps;
      for (std::size_t i = 1; i < out.size(); ++i) {
        steps.push_back(
            static_cast<std::uint16_t>(out[i].header.sequence_number - out[i - 1].header.sequence_number));
      }
      EXPECT_EQ(steps, c.steps);
    }
  }
}

TEST(H265Consumer, RefusesPresentationTimesGoingBack) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Build({MediaOf("video", {std::make_shared<format::H265>()})}));
  ASSERT_EQ(rig.consumers.size(), 1u);
  auto unit_at = [](std::int64_t pts) {
    auto u = std::make_shared<unit::H265>();
    u->PTS = pts;
    u->RTPPackets = {Packet(1, static_cast<std::uint32_t>(pts), 10)};
    u->AU = {Bytes::Of({0x26, 0x01, 0xAA, 0xBB})};
    return u;
  };
  EXPECT_TRUE(rig.consumers[0]->Process(unit_at(0)));
  EXPECT_TRUE(rig.consumers[0]->Process(unit_at(3000)));
  auto third = rig.consumers[0]->Process(unit_at(1500));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "WebRTC doesn't support H265 streams with B-frames");
  EXPECT_FALSE(rig.pc->Senders()[0]->Negotiable());  // H.265 is not negotiated: nothing goes out
}

TEST(Consumers, TwoBrowsersOfOneStreamCountOnTheirOwn) {
  auto g = G711(true, 8000, 1);
  Rig a, b;
  ASSERT_NO_FATAL_FAILURE(a.Build({MediaOf("audio", {g})}));
  ASSERT_NO_FATAL_FAILURE(b.Build({MediaOf("audio", {g})}));
  auto u = std::make_shared<unit::G711>();
  u->RTPPackets = {Packet(1, 0, 160)};
  ASSERT_TRUE(a.consumers[0]->Process(u));
  ASSERT_TRUE(b.consumers[0]->Process(u));
  ASSERT_TRUE(a.consumers[0]->Process(u));
  EXPECT_EQ(a.Written(0).size(), 2u);
  EXPECT_EQ(b.Written(0).size(), 1u);
  EXPECT_NE(a.Written(0)[0].header.timestamp, b.Written(0)[0].header.timestamp);  // random starts
}

TEST(Consumers, PacketsTheTrackRefusesAreDroppedAndCounted) {
  auto opus = std::make_shared<format::Opus>();
  opus->payload_type = 111;
  opus->channel_count = 2;
  struct Case {
    const char* name;
    std::shared_ptr<format::Format> format;
    std::shared_ptr<unit::Unit> unit;
  };
  auto linear = std::make_shared<unit::G711>();  // 16 kHz: expanded, then sent
  linear->RTPPackets = {Packet(1, 0, 400)};
  linear->Samples = Bytes(std::vector<std::uint8_t>(400, 0xD5));
  auto forwarded = std::make_shared<unit::Opus>();  // copies of the packets
  forwarded->RTPPackets = {Packet(1, 0, 100), Packet(2, 960, 100)};
  const Case cases[] = {{"G.711 at 16 kHz", G711(false, 16000, 1), linear}, {"Opus", opus, forwarded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Build({MediaOf("audio", {c.format})}));
    ASSERT_EQ(rig.consumers.size(), 1u);
    auto* base = dynamic_cast<ConsumerBase*>(rig.consumers[0].get());
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(base->Process(c.unit));
    EXPECT_EQ(base->DroppedWrites(), 0u);
    const std::size_t sent = rig.Written(0).size();
    ASSERT_GT(sent, 0u);
    rig.pc->Senders()[0]->FailWrites(base::Error("peer closing"));
    EXPECT_TRUE(base->Process(c.unit));  // a refused write is no error of the unit
    EXPECT_EQ(base->DroppedWrites(), sent);
  }
}

TEST(Consumers, TimestampToDurationDoesNotOverflow) {
  EXPECT_EQ(timestampToDuration(90000, 90000), std::chrono::seconds(1));
  EXPECT_EQ(timestampToDuration(297, 48000), std::chrono::nanoseconds(6187500));
  EXPECT_EQ(timestampToDuration(std::int64_t{1} << 40, 90000).count(), 12216795864177777);
}

}  // namespace
}  // namespace corvane::media::consumer
