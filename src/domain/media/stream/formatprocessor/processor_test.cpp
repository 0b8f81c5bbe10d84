#include <gtest/gtest.h>

#include "domain/media/description/session.h"
#include "domain/media/stream/formatprocessor/internal.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/testdata/captures.h"

namespace corvane::media::formatprocessor {
namespace {

constexpr std::uint32_t kCameraSSRC = 0x11223344;
const unit::Time kNTP = unit::Time(std::chrono::seconds(1'700'000'000));

rtp::Packet Packet(std::uint16_t seq, std::uint32_t ts, bool marker, std::vector<std::uint8_t> payload) {
  rtp::Packet p;
  p.header.payload_type = 96;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.ssrc = kCameraSSRC;
  p.header.marker = marker;
  p.payload = Bytes(std::move(payload));
  return p;
}

std::vector<std::uint8_t> Filled(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n, 0xAB);
  v[0] = first;
  return v;
}

class H264Processor : public ::testing::Test {
 protected:
  void SetUp() override {
    format = std::make_shared<format::H264>();
    format->payload_type = 96;
    format->packetization_mode = 1;
    auto p = New(log.logger, 1472, format, true);
    ASSERT_TRUE(p) << p.error().Message();
    processor = *p;
  }
  std::shared_ptr<unit::H264> Process(rtp::Packet p, bool decode = false) {
    auto u = processor->ProcessRTPPacket(std::move(p), kNTP, 1234, decode);
    EXPECT_TRUE(u) << u.error().Message();
    return u ? std::dynamic_pointer_cast<unit::H264>(*u) : nullptr;
  }

  testing::TestLog log;
  std::shared_ptr<format::H264> format;
  std::shared_ptr<Processor> processor;
};

TEST_F(H264Processor, FragmentedAccessUnitLeavesOnceCompleteWithTheLastTimestamp) {
  const auto sps = Filled(20, 0x67), pps = Filled(4, 0x68);
  // The camera's parameter sets, then an IDR slice in three FU-A fragments.
  std::vector<std::uint8_t> stap = {0x78, 0, 20};
  stap.insert(stap.end(), sps.begin(), sps.end());
  stap.insert(stap.end(), {0, 4});
  stap.insert(stap.end(), pps.begin(), pps.end());
  auto u0 = Process(Packet(1, 3000, false, stap));
  ASSERT_TRUE(u0);
  EXPECT_TRUE(u0->GetRTPPackets().empty());
  EXPECT_EQ(format->SafeParams().sps, Bytes(sps));
  EXPECT_EQ(format->SafeParams().pps, Bytes(pps));

  auto a = Filled(1000, 0x7C), b = Filled(1000, 0x7C), c = Filled(1000, 0x7C);
  a[1] = 0x85, b[1] = 0x05, c[1] = 0x45;
  auto u1 = Process(Packet(2, 3000, false, a));
  auto u2 = Process(Packet(3, 3000, false, b));
  auto u3 = Process(Packet(4, 3090, true, c));
  ASSERT_TRUE(u1 && u2 && u3);
  EXPECT_TRUE(u1->GetRTPPackets().empty());
  EXPECT_TRUE(u2->GetRTPPackets().empty());
  EXPECT_EQ(u3->GetPTS(), 1234);
  EXPECT_EQ(u3->GetNTP(), kNTP);
  // SPS and PPS from the format in front of the IDR slice.
  ASSERT_EQ(u3->AU.size(), 3u);
  EXPECT_EQ(u3->AU[0], Bytes(sps));
  EXPECT_EQ(u3->AU[1], Bytes(pps));
  EXPECT_EQ(u3->AU[2].size(), 1 + 3 * 998u);
  const auto& out = u3->GetRTPPackets();
  ASSERT_GE(out.size(), 3u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].header.timestamp, 3090u);
    EXPECT_NE(out[i].header.ssrc, kCameraSSRC);
    EXPECT_EQ(out[i].header.marker, i + 1 == out.size());
    EXPECT_LE(out[i].MarshalSize(), 1472u);
  }
}

TEST_F(H264Processor, RemuxKeepsParameterSetsOnlyInFrontOfKeyFrames) {
  const std::vector<std::uint8_t> sps = {0x67, 1, 2, 3}, pps = {0x68, 4};
  // An STAP-A with AUD, SPS, PPS and an IDR slice in one packet.
  std::vector<std::uint8_t> stap = {0x78, 0, 2, 0x09, 0xF0, 0, 4, 0x67, 1, 2,
                                    3,    0, 2, 0x68, 4,    0, 3, 0x65, 9, 9};
  auto idr = Process(Packet(1, 0, true, stap));
  ASSERT_TRUE(idr);
  EXPECT_EQ(idr->AU, (std::vector<Bytes>{Bytes(sps), Bytes(pps), Bytes::Of({0x65, 9, 9})}));

  auto non_idr = Process(Packet(2, 3000, true, {0x41, 7, 7}));
  ASSERT_TRUE(non_idr);
  EXPECT_EQ(non_idr->AU, (std::vector<Bytes>{Bytes::Of({0x41, 7, 7})}));
  ASSERT_EQ(non_idr->GetRTPPackets().size(), 1u);

  // Only parameter sets: nothing to send.
  auto only = Process(Packet(3, 6000, true, {0x78, 0, 4, 0x67, 1, 2, 3, 0, 2, 0x68, 4}));
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->AU.empty());
  EXPECT_TRUE(only->GetRTPPackets().empty());
}

TEST_F(H264Processor, KeyFrameBeforeAnyParameterSetLeavesWithoutThem) {
  auto u = Process(Packet(1, 0, true, {0x65, 1, 2}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->AU, (std::vector<Bytes>{Bytes::Of({0x65, 1, 2})}));
}

TEST_F(H264Processor, AggregationPacketsUpdateParameterSetsTogetherOrNotAtAll) {
  format->SafeSetParams(Bytes::Of({0x67, 0}), Bytes::Of({0x68, 0}));
  // The second size runs past the end: nothing changes (and the depacketiser refuses the packet).
  EXPECT_FALSE(
      processor->ProcessRTPPacket(Packet(1, 0, true, {0x78, 0, 2, 0x67, 5, 0, 9, 0x68, 6}), kNTP, 0, false));
  EXPECT_EQ(format->SafeParams().sps, Bytes::Of({0x67, 0}));
  EXPECT_EQ(format->SafeParams().pps, Bytes::Of({0x68, 0}));
  // Only a PPS: the SPS held stays.
  Process(Packet(2, 0, true, {0x68, 7}));
  EXPECT_EQ(format->SafeParams().sps, Bytes::Of({0x67, 0}));
  EXPECT_EQ(format->SafeParams().pps, Bytes::Of({0x68, 7}));
}

TEST_F(H264Processor, UnmarkedAccessUnitLeavesWithTheTimesOfItsOwnPackets) {
  const unit::Time later = kNTP + std::chrono::milliseconds(33);
  auto first = processor->ProcessRTPPacket(Packet(1, 3000, false, {0x41, 1}), kNTP, 100, true);
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->GetRTPPackets().empty());
  auto next = processor->ProcessRTPPacket(Packet(2, 6000, false, {0x41, 2}), later, 200, true);
  ASSERT_TRUE(next);
  const auto& u = dynamic_cast<const unit::H264&>(**next);
  EXPECT_EQ(u.AU, (std::vector<Bytes>{Bytes::Of({0x41, 1})}));
  EXPECT_EQ(u.PTS, 100);
  EXPECT_EQ(u.NTP, kNTP);
  ASSERT_EQ(u.RTPPackets.size(), 1u);
  EXPECT_EQ(u.RTPPackets[0].header.timestamp, 3000u);
  EXPECT_TRUE(u.RTPPackets[0].header.marker);
}

TEST_F(H264Processor, ChangedParameterSetsGoInFrontOfTheNextAccessUnit) {
  format->SafeSetParams(Bytes::Of({0x67, 1}), Bytes::Of({0x68, 1}));
  // The camera repeats its sets: nothing is added.
  auto same = Process(Packet(1, 0, true, {0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 1, 0, 2, 0x41, 5}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->AU, (std::vector<Bytes>{Bytes::Of({0x41, 5})}));
  // New sets alone, then a slice that is not a key frame: the slice carries them, once.
  EXPECT_TRUE(Process(Packet(2, 3000, true, {0x78, 0, 2, 0x67, 2, 0, 2, 0x68, 2}))->AU.empty());
  auto changed = Process(Packet(3, 6000, true, {0x41, 6}));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->AU,
            (std::vector<Bytes>{Bytes::Of({0x67, 2}), Bytes::Of({0x68, 2}), Bytes::Of({0x41, 6})}));
  EXPECT_EQ(Process(Packet(4, 9000, true, {0x41, 7}))->AU, (std::vector<Bytes>{Bytes::Of({0x41, 7})}));
}

TEST(WithParameterSets, OnlyH264UnitsWithoutThemGetThem) {
  auto h264 = std::make_shared<format::H264>();
  h264->SafeSetParams(Bytes::Of({0x67, 1}), Bytes::Of({0x68, 2}));
  auto unknown = std::make_shared<format::H264>();
  format::Opus opus;
  auto slice = std::make_shared<unit::H264>();
  slice->AU = {Bytes::Of({0x41, 9})};
  slice->RTPPackets = {Packet(500, 3000, true, {0x41, 9})};
  auto key = std::make_shared<unit::H264>();
  key->AU = {Bytes::Of({0x67, 1}), Bytes::Of({0x68, 2}), Bytes::Of({0x65, 9})};
  key->RTPPackets = {Packet(500, 3000, true, {0x65, 9})};
  struct Case {
    const char* name;
    const format::Format& format;
    std::shared_ptr<const unit::Unit> unit;
    std::size_t max;
  };
  for (const Case& c : std::vector<Case>{{"begins with them", *h264, key, 1472},
                                         {"sets unknown", *unknown, slice, 1472},
                                         {"not H.264", opus, slice, 1472},
                                         {"sets too big for a packet", *h264, slice, 12 + 8}}) {
    EXPECT_EQ(withParameterSets(c.format, c.unit, c.max), c.unit) << c.name;
  }

  auto primed = std::dynamic_pointer_cast<const unit::H264>(withParameterSets(*h264, slice, 1472));
  ASSERT_TRUE(primed);
  EXPECT_EQ(primed->AU,
            (std::vector<Bytes>{Bytes::Of({0x67, 1}), Bytes::Of({0x68, 2}), Bytes::Of({0x41, 9})}));
  ASSERT_EQ(primed->RTPPackets.size(), 2u);
  const auto& stap = primed->RTPPackets[0];
  EXPECT_EQ(stap.payload, Bytes::Of({0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 2}));
  EXPECT_EQ(stap.header.sequence_number, 499);
  EXPECT_EQ(stap.header.timestamp, 3000u);
  EXPECT_FALSE(stap.header.marker);
  EXPECT_EQ(slice->RTPPackets.size(), 1u);  // the shared unit is left as it was
}

TEST_F(H264Processor, OversizedPacketsAreAcceptedAndSplit) {
  auto u = Process(Packet(1, 0, true, Filled(1600, 0x41)));
  ASSERT_TRUE(u);
  ASSERT_EQ(u->GetRTPPackets().size(), 2u);
  for (const auto& p : u->GetRTPPackets()) EXPECT_LE(p.MarshalSize(), 1472u);
}

TEST_F(H264Processor, UnitsFromANonRTPSourceGetTheRandomStart) {
  auto* h = dynamic_cast<h264*>(processor.get());
  ASSERT_NE(h, nullptr);
  unit::H264 u;
  u.PTS = 90000;
  u.AU = {Bytes::Of({0x09, 0xF0}), Bytes::Of({0x67, 1}), Bytes::Of({0x68, 2}), Bytes::Of({0x65, 3})};
  ASSERT_TRUE(processor->ProcessUnit(u));
  EXPECT_EQ(format->SafeParams().sps, Bytes::Of({0x67, 1}));
  EXPECT_EQ(u.AU.size(), 3u);  // the delimiter is gone
  ASSERT_EQ(u.RTPPackets.size(), 1u);
  EXPECT_EQ(u.RTPPackets[0].header.timestamp, static_cast<std::uint32_t>(90000u + h->RandomStart()));

  unit::H264 empty;
  empty.AU = {Bytes::Of({0x09, 0xF0})};
  empty.RTPPackets.push_back(Packet(9, 9, true, {1}));
  ASSERT_TRUE(processor->ProcessUnit(empty));
  EXPECT_EQ(empty.RTPPackets.size(), 1u);  // left as it was

  unit::G711 wrong;
  EXPECT_FALSE(processor->ProcessUnit(wrong));
}

// Presentation times that go back within a second are B-frames (warned once per stream); a step
// back further than that is a camera that restarted its clock or encoder (told at info each time).
TEST(H264ProcessorOrder, TimesGoingBackAreBFramesAndAStepBackIsToldAsOne) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> pts;
    bool b_frames;
    std::size_t step_backs;
  };
  const std::vector<Case> cases = {
      {"in order", {0, 3000, 6000}, false, 0},
      {"B-frames", {0, 6000, 3000, 12000, 9000}, true, 0},
      {"a step back of 5 s", {450000, 453000, 3000, 6000}, false, 1},
      {"two step backs", {450000, 3000, 900000, 6000}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestLog log;
    auto format = std::make_shared<format::H264>();
    format->payload_type = 96;
    format->packetization_mode = 1;
    auto p = New(log.logger, 1472, format, true);
    ASSERT_TRUE(p) << p.error().Message();
    for (const auto pts : c.pts) {
      unit::H264 u;
      u.PTS = pts;
      u.AU = {Bytes::Of({0x41, 1})};
      ASSERT_TRUE((*p)->ProcessUnit(u));
    }
    EXPECT_EQ(log.hook->With(h264::kReorderedWarning).size(), c.b_frames ? 1u : 0u);
    const auto steps = log.hook->With(h264::kStepBack);
    EXPECT_EQ(steps.size(), c.step_backs);
    if (!steps.empty()) {
      EXPECT_EQ(steps[0].level, logging::Level::kInfo);
    }
  }
}

TEST(H264ProcessorNew, RefusesPacketizationModeTwo) {
  testing::TestLog log;
  auto f = std::make_shared<format::H264>();
  f->packetization_mode = 2;
  auto p = New(log.logger, 1472, f, true);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "PacketizationMode >= 2 is not supported");
}

TEST(H264ProcessorNew, WithoutGenerationPacketsPassUntilOneIsTooBig) {
  testing::TestLog log;
  auto f = std::make_shared<format::H264>();
  f->packetization_mode = 1;
  auto p = New(log.logger, 1472, f, false);
  ASSERT_TRUE(p);
  auto small = (*p)->ProcessRTPPacket(Packet(1, 0, true, {0x41, 1}), kNTP, 0, false);
  ASSERT_TRUE(small);
  ASSERT_EQ((*small)->GetRTPPackets().size(), 1u);
  EXPECT_EQ((*small)->GetRTPPackets()[0].header.ssrc, kCameraSSRC);
  auto big = (*p)->ProcessRTPPacket(Packet(2, 0, true, Filled(1600, 0x41)), kNTP, 0, false);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->GetRTPPackets().size(), 2u);
  EXPECT_EQ((*big)->GetRTPPackets()[0].header.ssrc, kCameraSSRC);  // continues the camera's numbering
  EXPECT_EQ((*big)->GetRTPPackets()[0].header.sequence_number, 2);
  EXPECT_EQ(log.hook->With("RTP packets are too big, remuxing them into smaller ones").size(), 1u);
}

TEST(H265Processor, IRAPGetsAllThreeParameterSetsAndDONLIsHonoured) {
  testing::TestLog log;
  auto f = std::make_shared<format::H265>();
  f->payload_type = 96;
  f->max_don_diff = 1;
  auto p = New(log.logger, 1472, f, true);
  ASSERT_TRUE(p);
  // An aggregation packet with DONL/DOND fields carrying VPS, SPS and PPS.
  const std::vector<std::uint8_t> ap = {48 << 1, 1,       0, 0, 0, 3, 32 << 1, 1,       1, 0, 0,
                                        3,       33 << 1, 1, 2, 0, 0, 3,       34 << 1, 1, 3};
  auto u = (*p)->ProcessRTPPacket(Packet(1, 0, true, ap), kNTP, 0, true);
  ASSERT_TRUE(u) << u.error().Message();
  auto params = f->SafeParams();
  EXPECT_EQ(params.vps, Bytes::Of({32 << 1, 1, 1}));
  EXPECT_EQ(params.sps, Bytes::Of({33 << 1, 1, 2}));
  EXPECT_EQ(params.pps, Bytes::Of({34 << 1, 1, 3}));
  // A single IDR unit (with its DONL) leaves behind the three sets.
  auto idr = (*p)->ProcessRTPPacket(Packet(2, 0, true, {19 << 1, 1, 0, 1, 7, 7}), kNTP, 0, true);
  ASSERT_TRUE(idr) << idr.error().Message();
  auto* h = dynamic_cast<const unit::H265*>(idr->get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->AU, (std::vector<Bytes>{params.vps, params.sps, params.pps, Bytes::Of({19 << 1, 1, 7, 7})}));
}

TEST(AudioProcessors, SizeLimitDecodingAndTimestamps) {
  testing::TestLog log;
  auto g711 = std::make_shared<format::G711>();
  g711->payload_type = 0;
  auto p = New(log.logger, 1472, g711, true);
  ASSERT_TRUE(p);

  auto big = (*p)->ProcessRTPPacket(Packet(1, 0, false, Filled(1600 - 12, 0)), kNTP, 0, true);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "payload size (1600) is greater than maximum allowed (1472)");

  // No decoding before a reader needs it; once begun, every packet is decoded.
  auto before = (*p)->ProcessRTPPacket(Packet(2, 0, false, {1, 2}), kNTP, 0, false);
  ASSERT_TRUE(before);
  EXPECT_TRUE(dynamic_cast<const unit::G711&>(**before).Samples.empty());
  ASSERT_TRUE((*p)->ProcessRTPPacket(Packet(3, 0, false, {1, 2}), kNTP, 0, true));
  auto after = (*p)->ProcessRTPPacket(Packet(4, 0, false, {3, 4}), kNTP, 0, false);
  ASSERT_TRUE(after);
  EXPECT_EQ(dynamic_cast<const unit::G711&>(**after).Samples, Bytes::Of({3, 4}));

  // A unit of 3000 samples: packets of 1460 samples continue the sample clock.
  unit::G711 u;
  u.PTS = 90000;
  u.Samples = Bytes(std::vector<std::uint8_t>(3000, 0x7F));
  ASSERT_TRUE((*p)->ProcessUnit(u));
  const std::uint32_t r = dynamic_cast<Common&>(**p).RandomStart();
  ASSERT_EQ(u.RTPPackets.size(), 3u);
  EXPECT_EQ(u.RTPPackets[0].header.timestamp, 90000u + r);
  EXPECT_EQ(u.RTPPackets[1].header.timestamp, 90000u + r + 1460);
  EXPECT_EQ(u.RTPPackets[2].header.timestamp, 90000u + r + 2920);

  auto lpcm = std::make_shared<format::LPCM>();
  lpcm->bit_depth = 16;
  lpcm->channel_count = 2;
  auto lp = New(log.logger, 1472, lpcm, true);
  ASSERT_TRUE(lp);
  unit::LPCM partial;
  partial.Samples = Bytes(std::vector<std::uint8_t>(6));
  EXPECT_FALSE((*lp)->ProcessUnit(partial));
}

TEST(AudioProcessors, G722PacketsPassUnchangedAndUnitsFollowItsClock) {
  testing::TestLog log;
  auto f = std::make_shared<format::G722>();
  auto p = New(log.logger, 1472, f, true);
  ASSERT_TRUE(p) << p.error().Message();
  auto u = (*p)->ProcessRTPPacket(Packet(7, 160, false, Filled(160, 0x11)), kNTP, 160, true);
  ASSERT_TRUE(u) << u.error().Message();
  const auto& g = dynamic_cast<const unit::G722&>(**u);
  EXPECT_EQ(g.Samples, Bytes(Filled(160, 0x11)));
  ASSERT_EQ(g.RTPPackets.size(), 1u);
  EXPECT_EQ(g.RTPPackets[0].header.ssrc, kCameraSSRC);
  EXPECT_EQ(g.RTPPackets[0].header.sequence_number, 7);
  EXPECT_EQ(g.RTPPackets[0].header.timestamp, 160u);
  EXPECT_FALSE((*p)->ProcessRTPPacket(Packet(8, 320, false, Filled(1600 - 12, 0)), kNTP, 320, true));

  // One octet per tick of the 8000 Hz RTP clock.
  unit::G722 made;
  made.PTS = 8000;
  made.Samples = Bytes(std::vector<std::uint8_t>(2000, 0x22));
  ASSERT_TRUE((*p)->ProcessUnit(made));
  const std::uint32_t r = dynamic_cast<Common&>(**p).RandomStart();
  ASSERT_EQ(made.RTPPackets.size(), 2u);
  EXPECT_EQ(made.RTPPackets[0].header.payload_type, 9);
  EXPECT_EQ(made.RTPPackets[0].header.timestamp, 8000u + r);
  EXPECT_EQ(made.RTPPackets[1].header.timestamp, 8000u + r + 1460);
  unit::G711 wrong;
  EXPECT_FALSE((*p)->ProcessUnit(wrong));
}

TEST(AudioProcessors, OpusUnitsAdvanceByEachPacketsDuration) {
  testing::TestLog log;
  auto f = std::make_shared<format::Opus>();
  f->payload_type = 111;
  auto p = New(log.logger, 1472, f, true);
  ASSERT_TRUE(p);
  const std::uint32_t r = dynamic_cast<Common&>(**p).RandomStart();
  unit::Opus u;
  u.PTS = 4800;
  u.Packets = {Bytes::Of({0xF8, 1}), Bytes::Of({0xF8, 2})};  // CELT 20 ms, one frame each
  ASSERT_TRUE((*p)->ProcessUnit(u));
  ASSERT_EQ(u.RTPPackets.size(), 2u);
  EXPECT_EQ(u.RTPPackets[0].header.timestamp, 4800u + r);
  EXPECT_EQ(u.RTPPackets[1].header.timestamp, 4800u + 960 + r);
}

TEST(AudioProcessors, AACCapturesDecodeAndRepacketise) {
  testing::TestLog log;
  const auto text = testdata::ReadFile("captures.sdp");
  auto s = description::ParseSDP(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  ASSERT_TRUE(s);
  for (auto [index, capture] : {std::pair{3, "aac-generic.rtp"}, std::pair{4, "aac-latm.rtp"}}) {
    auto f = (*s)->medias[index]->formats[0];
    auto p = New(log.logger, 1472, f, true);
    ASSERT_TRUE(p) << p.error().Message();
    std::size_t aus = 0;
    for (auto& pkt : testdata::ReadCapture(capture)) {
      auto u = (*p)->ProcessRTPPacket(pkt, kNTP, 0, true);
      ASSERT_TRUE(u) << capture << ": " << u.error().Message();
      auto* a = dynamic_cast<const unit::MPEG4Audio*>(u->get());
      ASSERT_NE(a, nullptr);
      aus += a->AUs.size();
      if (a->AUs.empty()) continue;
      unit::MPEG4Audio again;
      again.PTS = 1024;
      again.AUs = a->AUs;
      ASSERT_TRUE((*p)->ProcessUnit(again));
      EXPECT_FALSE(again.RTPPackets.empty());
    }
    EXPECT_GE(aus, 24u) << capture;
  }
}

TEST(GenericProcessor, FormatsWithoutAProcessorCannotGenerate) {
  testing::TestLog log;
  auto g726 = description::MakeFormat("audio", 97, "G726-32/8000", "");
  ASSERT_TRUE(g726);
  auto p = New(log.logger, 1472, *g726, true);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "we don't know how to generate RTP packets of format format.Generic");

  auto g = std::make_shared<format::Generic>();
  auto q = New(log.logger, 1472, g, false);
  ASSERT_TRUE(q);
  auto u = (*q)->ProcessRTPPacket(Packet(1, 5, true, {1, 2, 3}), kNTP, 7, true);
  ASSERT_TRUE(u);
  EXPECT_NE(dynamic_cast<const unit::Generic*>(u->get()), nullptr);
  EXPECT_EQ((*u)->GetRTPPackets().size(), 1u);
  unit::Generic gu;
  auto st = (*q)->ProcessUnit(gu);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "using a generic unit without RTP is not supported");
}

TEST(H264ProcessorCapture, EveryAccessUnitLeavesWithinTheLimit) {
  testing::TestLog log;
  auto f = std::make_shared<format::H264>();
  f->payload_type = 96;
  f->packetization_mode = 1;
  auto p = New(log.logger, 1472, f, true);
  ASSERT_TRUE(p);
  std::size_t complete = 0, key_frames = 0;
  for (auto& pkt : testdata::ReadCapture("h264.rtp")) {
    auto u = (*p)->ProcessRTPPacket(pkt, kNTP, 0, false);
    ASSERT_TRUE(u) << u.error().Message();
    const auto& h = dynamic_cast<const unit::H264&>(**u);
    if (h.RTPPackets.empty()) continue;
    ++complete;
    if (codec::h264::Type(h.AU[0]) == codec::h264::kSPS) ++key_frames;
    for (const auto& out : h.RTPPackets) EXPECT_LE(out.MarshalSize(), 1472u);
  }
  EXPECT_EQ(complete, 30u);
  EXPECT_EQ(key_frames, 3u);
}

}  // namespace
}  // namespace corvane::media::formatprocessor
