#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "domain/media/stream/formatprocessor/more.h"
#include "domain/media/stream/test_support.h"

namespace corvane::media::formatprocessor {

// Makes and initialises a processor the way New does.
class ProcessorAccess {
 public:
  template <typename P, typename F>
  static std::shared_ptr<P> Make(logging::Logger logger, std::shared_ptr<F> format, bool generate = true) {
    auto p = std::make_shared<P>(std::move(logger), 1472, std::move(format), generate);
    auto s = p->initialize();
    EXPECT_TRUE(s) << s.error().Message();
    return p;
  }
};

namespace {

const unit::Time kNTP = unit::Time(std::chrono::seconds(1'700'000'000));

rtp::Packet Packet(std::uint16_t seq, bool marker, std::vector<std::uint8_t> payload) {
  rtp::Packet p;
  p.header.payload_type = 96;
  p.header.sequence_number = seq;
  p.header.timestamp = 5000;
  p.header.ssrc = 0x01020304;
  p.header.marker = marker;
  p.payload = Bytes(std::move(payload));
  return p;
}

Bytes Filled(std::size_t n, std::initializer_list<std::uint8_t> head, std::uint8_t fill = 0xAB) {
  std::vector<std::uint8_t> v(head);
  v.resize(std::max(n, v.size()), fill);
  return Bytes(std::move(v));
}

Bytes FixtureJPEG() {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/src/domain/media/codec/testdata/frame.jpg",
                   std::ios::binary);
  return Bytes(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
}

Bytes MPEGAudioFrame(std::uint8_t padding) {
  return Filled(417 + padding, {0xFF, 0xFD, static_cast<std::uint8_t>(0x80 | (padding ? 2 : 0)), 0x04}, 0x55);
}

Bytes AC3Frame() { return Filled(768, {0x0B, 0x77, 0, 0, 0x14, 0x40}, 0x66); }

class Processors : public ::testing::Test {
 protected:
  template <typename P, typename F>
  std::shared_ptr<P> Make(std::shared_ptr<F> format, bool generate = true) {
    return ProcessorAccess::Make<P>(log.logger, std::move(format), generate);
  }

  // Packetises `unit` with one processor and feeds the packets to a second, decoding one.
  template <typename P, typename F, typename U>
  std::vector<std::shared_ptr<U>> Carry(std::shared_ptr<F> format, U unit) {
    auto sender = Make<P>(format);
    auto s = sender->ProcessUnit(unit);
    EXPECT_TRUE(s) << s.error().Message();
    for (const auto& p : unit.RTPPackets) {
      EXPECT_LE(p.MarshalSize(), 1472u);
      // Stamped from the unit's PTS and the random start, plus an offset within the unit.
      EXPECT_LE(static_cast<std::uint32_t>(p.header.timestamp - sender->RandomStart() -
                                           static_cast<std::uint32_t>(unit.PTS)),
                200000u);
    }
    auto receiver = Make<P>(format);
    std::vector<std::shared_ptr<U>> out;
    for (const auto& p : unit.RTPPackets) {
      auto u = receiver->ProcessRTPPacket(p, kNTP, unit.PTS, true);
      EXPECT_TRUE(u) << u.error().Message();
      if (!u) break;
      auto typed = std::dynamic_pointer_cast<U>(*u);
      EXPECT_TRUE(typed);
      EXPECT_EQ(typed->RTPPackets.size(), 1u);
      EXPECT_EQ((*u)->GetNTP(), kNTP);
      out.push_back(typed);
    }
    return out;
  }

  testing::TestLog log;
};

TEST_F(Processors, EveryCodecCarriesItsPayloadThroughPacketsAndBack) {
  {
    unit::VP8 u;
    u.PTS = 90000;
    u.Frame = Filled(5000, {0x10});
    auto units = Carry<vp8>(std::make_shared<format::VP8>(), u);
    ASSERT_EQ(units.size(), 4u);
    for (std::size_t i = 0; i + 1 < units.size(); ++i) EXPECT_TRUE(units[i]->Frame.empty());
    EXPECT_EQ(units.back()->Frame, u.Frame);
  }
  {
    unit::VP9 u;
    u.Frame = Filled(3000, {0x82});
    auto units = Carry<vp9>(std::make_shared<format::VP9>(), u);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units.back()->Frame, u.Frame);
  }
  {
    unit::AV1 u;
    u.TU = {Filled(20, {codec::av1::kSequenceHeader << 3}), Filled(4000, {codec::av1::kFrame << 3})};
    auto units = Carry<av1>(std::make_shared<format::AV1>(), u);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units.back()->TU, u.TU);
  }
  {
    unit::MJPEG u;
    u.Frame = FixtureJPEG();
    ASSERT_FALSE(u.Frame.empty());
    auto units = Carry<mjpeg>(std::make_shared<format::MJPEG>(), u);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units[0]->RTPPackets[0].header.payload_type, 26);
    // The rebuilt frame ends with the same entropy-coded data.
    const Bytes& out = units.back()->Frame;
    ASSERT_GE(out.size(), 600u);
    EXPECT_TRUE(std::equal(u.Frame.end() - 600, u.Frame.end(), out.end() - 600));
  }
  {
    unit::MPEG1Video u;
    std::vector<std::uint8_t> v{0, 0, 1, 0xB3, 1, 2, 3, 4, 0, 0, 1, 0x00, 0x55, 0x5F, 0xFF, 0xF8};
    for (int s = 1; s <= 4; ++s) {
      v.insert(v.end(), {0, 0, 1, static_cast<std::uint8_t>(s)});
      v.resize(v.size() + 700, 0x77);
    }
    u.Frame = Bytes(v);
    auto units = Carry<mpeg1Video>(std::make_shared<format::MPEG1Video>(), u);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0]->RTPPackets[0].header.payload_type, 32);
    EXPECT_EQ(units.back()->Frame, u.Frame);
  }
  {
    unit::MPEG1Audio u;
    u.Frames = {MPEGAudioFrame(0), MPEGAudioFrame(1), MPEGAudioFrame(0), MPEGAudioFrame(1)};
    auto units = Carry<mpeg1Audio>(std::make_shared<format::MPEG1Audio>(), u);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0]->RTPPackets[0].header.payload_type, 14);
    std::vector<Bytes> got;
    for (auto& x : units) got.insert(got.end(), x->Frames.begin(), x->Frames.end());
    EXPECT_EQ(got, u.Frames);
  }
  {
    unit::AC3 u;
    u.Frames = {AC3Frame(), AC3Frame(), AC3Frame()};
    auto format = std::make_shared<format::AC3>();
    format->payload_type = 100;
    auto units = Carry<ac3>(format, u);
    ASSERT_EQ(units.size(), 3u);  // 768-byte frames, one a packet
    EXPECT_EQ(units[0]->RTPPackets[0].header.payload_type, 100);
    std::vector<Bytes> got;
    for (auto& x : units) got.insert(got.end(), x->Frames.begin(), x->Frames.end());
    EXPECT_EQ(got, u.Frames);
  }
}

TEST_F(Processors, OversizedPacketsAreRefused) {
  // 12 + 1588 = 1600 bytes.
  auto p = Make<vp8>(std::make_shared<format::VP8>());
  auto r = p->ProcessRTPPacket(Packet(1, true, Filled(1588, {0x10}).ToVector()), kNTP, 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "payload size (1600) is greater than maximum allowed (1472)");
  // Padding does not count: it is dropped.
  rtp::Packet padded = Packet(2, true, Filled(1460, {0x10}).ToVector());
  padded.header.padding = true;
  padded.padding_size = 100;
  auto ok = p->ProcessRTPPacket(padded, kNTP, 0, false);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE((*ok)->GetRTPPackets()[0].header.padding);
  EXPECT_EQ((*ok)->GetRTPPackets()[0].MarshalSize(), 1472u);
}

// An RTP JPEG payload (type 1, Q 50, 16x16): main header at `offset`, then `n` bytes of scan data.
std::vector<std::uint8_t> JPEGPayload(std::size_t offset, std::size_t n) {
  std::vector<std::uint8_t> p = {0,
                                 static_cast<std::uint8_t>(offset >> 16),
                                 static_cast<std::uint8_t>(offset >> 8),
                                 static_cast<std::uint8_t>(offset),
                                 1,
                                 50,
                                 2,
                                 2};
  p.resize(p.size() + n, 0x5A);
  return p;
}

TEST_F(Processors, OversizedMotionJPEGIsPacketisedAgainWithinTheLimit) {
  auto p = Make<mjpeg>(std::make_shared<format::MJPEG>());
  auto process = [&](rtp::Packet pkt, bool decode) {
    auto u = p->ProcessRTPPacket(std::move(pkt), kNTP, 0, decode);
    EXPECT_TRUE(u) << u.error().Message();
    return u ? std::dynamic_pointer_cast<unit::MJPEG>(*u) : nullptr;
  };
  // Within the limit a packet passes as the camera sent it.
  auto small = process(Packet(1, true, JPEGPayload(0, 100)), false);
  ASSERT_TRUE(small);
  ASSERT_EQ(small->RTPPackets.size(), 1u);
  EXPECT_EQ(small->RTPPackets[0].payload, Bytes(JPEGPayload(0, 100)));

  // A frame in two packets of 3020 bytes: nothing until it is complete, then packets of at most
  // 1472 bytes that continue the camera's stream.
  auto first = process(Packet(2, false, JPEGPayload(0, 3000)), false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->RTPPackets.empty());
  auto last = process(Packet(3, true, JPEGPayload(3000, 3000)), false);
  ASSERT_TRUE(last);
  ASSERT_FALSE(last->Frame.empty());
  const auto& out = last->RTPPackets;
  ASSERT_EQ(out.size(), 5u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_LE(out[i].MarshalSize(), 1472u);
    EXPECT_EQ(out[i].header.ssrc, 0x01020304u);
    EXPECT_EQ(out[i].header.sequence_number, 2 + i);
    EXPECT_EQ(out[i].header.timestamp, 5000u);
    EXPECT_EQ(out[i].header.payload_type, 96);
    EXPECT_EQ(out[i].header.marker, i + 1 == out.size());
  }
  // Another receiver rebuilds the same frame from them.
  auto again = Make<mjpeg>(std::make_shared<format::MJPEG>());
  Bytes rebuilt;
  for (const auto& pkt : out) {
    auto u = again->ProcessRTPPacket(pkt, kNTP, 0, true);
    ASSERT_TRUE(u) << u.error().Message();
    rebuilt = std::dynamic_pointer_cast<unit::MJPEG>(*u)->Frame;
  }
  EXPECT_EQ(rebuilt, last->Frame);

  // From then on every frame is packetised again, numbered on.
  auto next = process(Packet(4, true, JPEGPayload(0, 100)), false);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->RTPPackets.size(), 1u);
  EXPECT_EQ(next->RTPPackets[0].header.sequence_number, 7);
  EXPECT_EQ(log.hook->With("RTP packets are too big, remuxing them into smaller ones").size(), 1u);
  EXPECT_TRUE(log.hook->With("Failed to process RTP packet").empty());
}

TEST_F(Processors, DecodingStartsWithTheFirstReaderAndNeverStops) {
  auto p = Make<vp8>(std::make_shared<format::VP8>());
  auto frame_of = [&](std::uint16_t seq, bool decode) {
    auto u =
        p->ProcessRTPPacket(Packet(seq, true, {0x10, static_cast<std::uint8_t>(seq)}), kNTP, seq, decode);
    EXPECT_TRUE(u);
    auto v = std::dynamic_pointer_cast<unit::VP8>(*u);
    EXPECT_EQ(v->RTPPackets.size(), 1u);
    EXPECT_EQ(v->PTS, seq);
    return v->Frame;
  };
  EXPECT_TRUE(frame_of(1, false).empty());
  EXPECT_EQ(frame_of(2, true), Bytes::Of({2}));
  EXPECT_EQ(frame_of(3, false), Bytes::Of({3}));
}

TEST_F(Processors, IncompletePayloadsAreNotErrors) {
  // A continuation without its start, then the start of a frame that is not finished.
  auto v = Make<vp8>(std::make_shared<format::VP8>());
  for (auto [seq, payload] :
       std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>{{1, {0x00, 1}}, {2, {0x10, 2}}}) {
    auto u = v->ProcessRTPPacket(Packet(seq, false, payload), kNTP, 0, true);
    ASSERT_TRUE(u);
    EXPECT_EQ((*u)->GetRTPPackets().size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<unit::VP8>(*u)->Frame.empty());
  }
  // Other depacketising errors are returned.
  EXPECT_FALSE(v->ProcessRTPPacket(Packet(3, true, {0x90}), kNTP, 0, true));
  auto j = Make<mjpeg>(std::make_shared<format::MJPEG>());
  EXPECT_TRUE(j->ProcessRTPPacket(Packet(1, true, {0, 0, 0, 8, 1, 50, 2, 2, 1}), kNTP, 0, true));
  auto a = Make<ac3>(std::make_shared<format::AC3>());
  EXPECT_TRUE(a->ProcessRTPPacket(Packet(1, true, {3, 2, 1, 2, 3}), kNTP, 0, true));
  EXPECT_FALSE(a->ProcessRTPPacket(Packet(2, true, {0, 2, 1, 2, 3}), kNTP, 0, true));
}

TEST_F(Processors, UnitsFromOtherSourcesAreStampedFromTheirPTS) {
  {
    auto p = Make<vp8>(std::make_shared<format::VP8>());
    unit::VP8 u;
    u.PTS = 90000;
    u.Frame = Filled(3000, {0x10});
    ASSERT_TRUE(p->ProcessUnit(u));
    ASSERT_EQ(u.RTPPackets.size(), 3u);
    for (const auto& pkt : u.RTPPackets) EXPECT_EQ(pkt.header.timestamp, 90000u + p->RandomStart());
    EXPECT_TRUE(u.RTPPackets.back().header.marker);
    EXPECT_EQ(static_cast<std::uint16_t>(u.RTPPackets[0].header.sequence_number + 1),
              u.RTPPackets[1].header.sequence_number);
    // The unit's packets are replaced by each call.
    ASSERT_TRUE(p->ProcessUnit(u));
    EXPECT_EQ(u.RTPPackets.size(), 3u);
    // Modulo 2^32.
    u.PTS = std::int64_t{0xFFFFFFFF} + 10;
    ASSERT_TRUE(p->ProcessUnit(u));
    EXPECT_EQ(u.RTPPackets[0].header.timestamp, static_cast<std::uint32_t>(9 + p->RandomStart()));
  }
  {
    // MPEG-1/2 audio at 44.1 kHz: 1152 samples a frame on the 90 kHz clock; three frames a packet.
    auto p = Make<mpeg1Audio>(std::make_shared<format::MPEG1Audio>());
    unit::MPEG1Audio u;
    u.PTS = 1000;
    for (int i = 0; i < 6; ++i) u.Frames.push_back(MPEGAudioFrame(0));
    ASSERT_TRUE(p->ProcessUnit(u));
    ASSERT_EQ(u.RTPPackets.size(), 2u);
    EXPECT_EQ(u.RTPPackets[0].header.timestamp, 1000u + p->RandomStart());
    EXPECT_EQ(u.RTPPackets[1].header.timestamp, 1000u + 3 * 1152 * 90000 / 44100 + p->RandomStart());
  }
  {
    // AC-3: 1536 samples a frame; one 768-byte frame a packet.
    auto p = Make<ac3>(std::make_shared<format::AC3>());
    unit::AC3 u;
    u.PTS = 480;
    u.Frames = {AC3Frame(), AC3Frame(), AC3Frame()};
    ASSERT_TRUE(p->ProcessUnit(u));
    ASSERT_EQ(u.RTPPackets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(u.RTPPackets[i].header.timestamp, 480u + 1536 * i + p->RandomStart());
      EXPECT_LE(u.RTPPackets[i].payload.size(), 1460u);
    }
  }
  {
    // Static payload types and the size limit of the packets made.
    auto p = Make<mpeg1Video>(std::make_shared<format::MPEG1Video>());
    unit::MPEG1Video u;
    std::vector<std::uint8_t> v{0, 0, 1, 0x00, 0x55, 0x5F, 0xFF, 0xF8, 0, 0, 1, 1};
    v.resize(10000, 0x77);
    u.Frame = Bytes(v);
    ASSERT_TRUE(p->ProcessUnit(u));
    for (const auto& pkt : u.RTPPackets) {
      EXPECT_EQ(pkt.header.payload_type, 32);
      EXPECT_LE(pkt.MarshalSize(), 1472u);
    }
  }
  // A unit of another codec, and a processor without packetiser.
  auto p = Make<vp9>(std::make_shared<format::VP9>());
  unit::VP8 other;
  other.Frame = Bytes::Of({1});
  auto wrong = p->ProcessUnit(other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "unit is not a VP9 unit");
  auto receive_only = Make<vp9>(std::make_shared<format::VP9>(), false);
  unit::VP9 u;
  u.Frame = Bytes::Of({0x82});
  EXPECT_FALSE(receive_only->ProcessUnit(u));
}

// The configuration of the MPEG-4 video fixture: visual object sequence to video object layer.
const std::vector<std::uint8_t> kConfig{0, 0, 1, 0xB0, 1, 0, 0, 1,    0xB5, 0x89,
                                        0, 0, 1, 0,    0, 0, 1, 0x20, 0x86};
const std::vector<std::uint8_t> kGOV{0, 0, 1, 0xB3, 0, 0x10, 7};
const std::vector<std::uint8_t> kVOP{0, 0, 1, 0xB6, 0x50, 0x88};

std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Processors, MPEG4VideoKeepsTheConfigurationAndSendsItWithEveryGroupOfVOPs) {
  auto format = std::make_shared<format::MPEG4Video>();
  format->payload_type = 96;
  auto p = Make<mpeg4Video>(format);

  // A configuration without a following group of VOPs changes nothing.
  ASSERT_TRUE(p->ProcessRTPPacket(Packet(1, false, Concat({kConfig, kVOP})), kNTP, 0, false));
  EXPECT_TRUE(format->SafeConfig().empty());
  // With one, every packet that starts with the configuration updates the record.
  ASSERT_TRUE(p->ProcessRTPPacket(Packet(2, true, Concat({kConfig, kGOV, kVOP})), kNTP, 0, false));
  EXPECT_EQ(format->SafeConfig(), Bytes(kConfig));
  const std::uint8_t* stored = format->SafeConfig().data();
  ASSERT_TRUE(p->ProcessRTPPacket(Packet(3, true, Concat({kConfig, kGOV, kVOP})), kNTP, 0, false));
  EXPECT_EQ(format->SafeConfig().data(), stored);  // unchanged: not written again

  // A received frame leaves with the current configuration in front of its group of VOPs.
  auto u = p->ProcessRTPPacket(Packet(4, true, Concat({kGOV, kVOP})), kNTP, 0, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(std::dynamic_pointer_cast<unit::MPEG4Video>(*u)->Frame, Bytes(Concat({kConfig, kGOV, kVOP})));
  u = p->ProcessRTPPacket(Packet(5, true, kVOP), kNTP, 0, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(std::dynamic_pointer_cast<unit::MPEG4Video>(*u)->Frame, Bytes(kVOP));

  // A unit's new configuration replaces the old one and is sent once, ahead of the group of VOPs.
  std::vector<std::uint8_t> config2 = kConfig;
  config2.back() = 0x87;
  unit::MPEG4Video unit;
  unit.PTS = 3000;
  unit.Frame = Bytes(Concat({config2, kGOV, kVOP}));
  ASSERT_TRUE(p->ProcessUnit(unit));
  EXPECT_EQ(format->SafeConfig(), Bytes(config2));
  EXPECT_EQ(unit.Frame, Bytes(Concat({config2, kGOV, kVOP})));
  ASSERT_EQ(unit.RTPPackets.size(), 1u);
  EXPECT_EQ(unit.RTPPackets[0].payload, unit.Frame);
  EXPECT_EQ(unit.RTPPackets[0].header.timestamp, 3000u + p->RandomStart());
  EXPECT_TRUE(unit.RTPPackets[0].header.marker);

  // An empty frame keeps the packets the unit had.
  unit::MPEG4Video empty;
  empty.RTPPackets.push_back(Packet(9, true, {1}));
  ASSERT_TRUE(p->ProcessUnit(empty));
  EXPECT_EQ(empty.RTPPackets.size(), 1u);

  // A frame completed over several packets; the middle of an unseen frame is passed over.
  auto q = Make<mpeg4Video>(format);
  auto part = [&](std::uint16_t seq, bool marker, std::vector<std::uint8_t> payload) {
    auto r = q->ProcessRTPPacket(Packet(seq, marker, std::move(payload)), kNTP, 0, true);
    EXPECT_TRUE(r) << r.error().Message();
    return std::dynamic_pointer_cast<unit::MPEG4Video>(*r)->Frame;
  };
  EXPECT_TRUE(part(1, true, {9, 9}).empty());
  EXPECT_TRUE(part(2, false, {0, 0, 1, 0xB6}).empty());
  EXPECT_EQ(part(3, true, {5}), Bytes::Of({0, 0, 1, 0xB6, 5}));
}

}  // namespace
}  // namespace corvane::media::formatprocessor
