#include <gtest/gtest.h>

#include <random>

#include "domain/media/codec/h264.h"
#include "domain/media/codec/h265.h"
#include "domain/media/codec/lpcm.h"
#include "domain/media/codec/mpeg4audio.h"
#include "domain/media/codec/opus.h"
#include "domain/media/testdata/captures.h"

namespace corvane::media::codec {
namespace {

Bytes RandomBytes(std::mt19937& rng, std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  if (n > 0 && first != 0) v[0] = first;
  return Bytes(std::move(v));
}

// Feeds packets to a decoder and collects every completed payload list.
template <typename Decoder>
std::vector<std::vector<Bytes>> DecodeAll(Decoder& d, const std::vector<rtp::Packet>& packets) {
  std::vector<std::vector<Bytes>> out;
  for (const auto& p : packets) {
    std::vector<Bytes> got;
    auto st = d.Decode(p, got);
    EXPECT_TRUE(st) << st.error().Message();
    if (st && *st == DecodeStatus::kComplete) out.push_back(std::move(got));
  }
  return out;
}

std::vector<Bytes> Flatten(const std::vector<std::vector<Bytes>>& aus) {
  std::vector<Bytes> out;
  for (const auto& au : aus) out.insert(out.end(), au.begin(), au.end());
  return out;
}

// The payloader repeats the parameter sets before every key frame; the encoder's stream has them
// once per group of pictures. Everything else must match unit for unit.
template <typename IsParam>
std::vector<Bytes> WithoutParams(const std::vector<Bytes>& nalus, IsParam is_param) {
  std::vector<Bytes> out;
  for (const auto& n : nalus) {
    if (!is_param(n)) out.push_back(n);
  }
  return out;
}

void ExpectWellFormed(const std::vector<rtp::Packet>& packets, std::size_t max_payload) {
  ASSERT_FALSE(packets.empty());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_LE(packets[i].payload.size(), max_payload);
    EXPECT_EQ(packets[i].header.marker, i + 1 == packets.size());
    if (i > 0) {
      EXPECT_EQ(packets[i].header.sequence_number,
                static_cast<std::uint16_t>(packets[i - 1].header.sequence_number + 1));
      EXPECT_EQ(packets[i].header.ssrc, packets[0].header.ssrc);
    }
  }
}

// --- H.264 ---

TEST(H264, DepacketisesTheGStreamerCaptureIntoTheEncodersNALUnits) {
  const auto packets = testdata::ReadCapture("h264.rtp");
  ASSERT_GT(packets.size(), 30u);
  h264::Decoder d;
  const auto aus = DecodeAll(d, packets);
  EXPECT_EQ(aus.size(), 30u);
  auto is_param = [](const Bytes& n) { return h264::Type(n) == h264::kSPS || h264::Type(n) == h264::kPPS; };
  const auto want = testdata::SplitAnnexB(testdata::ReadFile("h264.annexb"));
  EXPECT_EQ(WithoutParams(Flatten(aus), is_param), WithoutParams(want, is_param));
  EXPECT_EQ(aus[0][1], want[1]);  // the SPS
}

TEST(H264, RoundTripAtManySizes) {
  std::mt19937 rng(1);
  const std::size_t nal_sizes[] = {1,    2,    3,    100,  1185, 1186, 1187, 1188,
                                   1189, 1459, 1460, 1461, 2919, 5000, 70000};
  for (std::size_t max : {std::size_t{100}, std::size_t{1188}, std::size_t{1460}}) {
    for (int mode : {0, 1}) {
      auto enc = h264::Encoder::New([&] {
        h264::EncoderOptions o;
        o.payload_type = 96;
        o.payload_max_size = max;
        o.packetization_mode = mode;
        return o;
      }());
      ASSERT_TRUE(enc);
      h264::Decoder dec;
      for (int round = 0; round < 20; ++round) {
        std::vector<Bytes> au;
        const int count = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) {
          au.push_back(RandomBytes(rng, nal_sizes[rng() % std::size(nal_sizes)], i == 0 ? 0x65 : 0x41));
        }
        auto packets = enc->Encode(au);
        ASSERT_TRUE(packets) << packets.error().Message();
        ExpectWellFormed(*packets, max);
        const auto got = DecodeAll(dec, *packets);
        ASSERT_EQ(got.size(), 1u) << "max " << max << " mode " << mode;
        EXPECT_EQ(got[0], au);
      }
    }
  }
}

TEST(H264, SmallUnitsShareOneAggregationPacket) {
  auto enc = h264::Encoder::New([&] {
    h264::EncoderOptions o;
    o.payload_type = 96;
    o.initial_sequence_number = 10;
    return o;
  }());
  ASSERT_TRUE(enc);
  const std::vector<Bytes> au = {Bytes::Of({0x67, 1, 2}), Bytes::Of({0x68, 3}), Bytes::Of({0x65, 4, 5, 6})};
  auto packets = enc->Encode(au);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ((*packets)[0].payload, Bytes::Of({0x78, 0, 3, 0x67, 1, 2, 0, 2, 0x68, 3, 0, 4, 0x65, 4, 5, 6}));
  EXPECT_EQ((*packets)[0].header.sequence_number, 10);
}

TEST(H264, DecoderOutcomesAndErrors) {
  auto pkt = [](std::uint16_t seq, bool marker, std::vector<std::uint8_t> payload) {
    rtp::Packet p;
    p.header.sequence_number = seq;
    p.header.marker = marker;
    p.payload = Bytes(std::move(payload));
    return p;
  };
  std::vector<Bytes> au;
  {
    h264::Decoder d;  // a middle fragment first
    auto st = d.Decode(pkt(1, false, {0x7C, 0x05, 1, 2}), au);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, DecodeStatus::kNonStartingFragment);
  }
  {
    h264::Decoder d;  // a lost middle fragment
    ASSERT_EQ(*d.Decode(pkt(1, false, {0x7C, 0x85, 1}), au), DecodeStatus::kNeedMore);
    auto st = d.Decode(pkt(3, true, {0x7C, 0x45, 2}), au);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "discarding frame since a RTP packet is missing");
  }
  {
    h264::Decoder d;  // fragments reassemble with the rebuilt header
    ASSERT_EQ(*d.Decode(pkt(7, false, {0x7C, 0x85, 1}), au), DecodeStatus::kNeedMore);
    ASSERT_EQ(*d.Decode(pkt(8, false, {0x7C, 0x05, 2}), au), DecodeStatus::kNeedMore);
    ASSERT_EQ(*d.Decode(pkt(9, true, {0x7C, 0x45, 3}), au), DecodeStatus::kComplete);
    ASSERT_EQ(au.size(), 1u);
    EXPECT_EQ(au[0], Bytes::Of({0x65, 1, 2, 3}));
  }
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},                  // empty
      {0x7C},              // FU-A without header
      {0x7C, 0xC5, 1},     // start and end
      {0x78, 0, 9, 0x67},  // STAP-A size past the end
      {0x78, 0},           // STAP-A truncated size
      {0x79, 0, 1},        // STAP-B
      {0x1D, 0x85, 1},     // FU-B
      {0x00, 1},           // type 0
  };
  for (const auto& b : bad) {
    h264::Decoder d;
    EXPECT_FALSE(d.Decode(pkt(1, true, b), au)) << b.size();
  }
  auto e = h264::Encoder::New([&] {
    h264::EncoderOptions o;
    o.packetization_mode = 2;
    return o;
  }());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "PacketizationMode >= 2 is not supported");
}

// One packet fed to a depacketiser and what it completes: the number of NAL units of the access
// unit it ends (0: none) and that unit's timestamp.
struct BoundaryStep {
  std::uint32_t ts;
  bool marker;
  std::vector<std::uint8_t> payload;
  std::size_t units;
  std::uint32_t au_ts;
};

template <typename Decoder>
void ExpectBoundaries(const char* name, const std::vector<BoundaryStep>& steps) {
  Decoder d;
  std::uint16_t seq = 100;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    rtp::Packet p;
    p.header.sequence_number = seq++;
    p.header.timestamp = steps[i].ts;
    p.header.marker = steps[i].marker;
    p.payload = Bytes(steps[i].payload);
    std::vector<Bytes> au;
    auto st = d.Decode(p, au);
    ASSERT_TRUE(st) << name << " step " << i << ": " << st.error().Message();
    if (steps[i].units == 0) {
      EXPECT_NE(*st, DecodeStatus::kComplete) << name << " step " << i;
      continue;
    }
    ASSERT_EQ(*st, DecodeStatus::kComplete) << name << " step " << i;
    EXPECT_EQ(au.size(), steps[i].units) << name << " step " << i;
    EXPECT_EQ(d.Timestamp(), steps[i].au_ts) << name << " step " << i;
  }
}

TEST(H264, AccessUnitsEndAtTheMarkerOrAtANewTimestamp) {
  const std::vector<std::uint8_t> slice = {0x41, 1}, start = {0x7C, 0x81, 1}, end = {0x7C, 0x41, 2};
  ExpectBoundaries<h264::Decoder>("never marked", {{1, false, slice, 0, 0},
                                                   {1, false, slice, 0, 0},
                                                   {2, false, slice, 2, 1},
                                                   {3, false, start, 1, 2},
                                                   {3, false, end, 0, 0},
                                                   {4, false, slice, 1, 3}});
  ExpectBoundaries<h264::Decoder>("marked",
                                  {{1, true, slice, 1, 1}, {2, false, slice, 0, 0}, {2, true, slice, 2, 2}});
  // A fragment continues its unit whatever its timestamp.
  ExpectBoundaries<h264::Decoder>("fragment across timestamps",
                                  {{1, false, start, 0, 0}, {2, true, end, 1, 2}});
  // A marked packet that ends an unmarked access unit begins the next one, which the next
  // timestamp ends.
  ExpectBoundaries<h264::Decoder>("marker after none",
                                  {{1, false, slice, 0, 0}, {2, true, slice, 1, 1}, {3, true, slice, 1, 2}});
}

// --- H.265 ---

// The first field of a slice header, read as its RBSP: emulation prevention removed, short units
// and overlong codes refused.
TEST(SliceHeader, FirstMbInSliceAndFirstSliceSegment) {
  using Raw = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Raw nalu;
    std::optional<std::uint32_t> first_mb;
  } cases[] = {
      {"0 is a single 1 bit", {0x65, 0x88, 0x84}, 0},
      {"1", {0x41, 0x40}, 1},
      {"40 over two bytes", {0x41, 0x05, 0x30, 0x00}, 40},
      {"an emulation-prevention byte inside the code",
       {0x41, 0x00, 0x00, 0x03, 0x01, 0x80, 0x00, 0x00},
       (1u << 23) - 1 + (1u << 22)},
      {"a 03 not after two zero bytes is data", {0x41, 0x03, 0x00}, 95},
      {"the header alone", {0x41}, std::nullopt},
      {"the code runs past the end", {0x41, 0x05}, std::nullopt},
      {"a code longer than 32 bits", {0x41, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x80}, std::nullopt},
      {"not a slice", {0x67, 0x80}, std::nullopt},
      {"partition A is a slice", {0x42, 0x80}, 0},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h264::FirstMbInSlice(c.nalu), c.first_mb);
  }
  EXPECT_EQ(h265::FirstSliceSegmentInPic(Raw{0x02, 0x01, 0xd0}), true);
  EXPECT_EQ(h265::FirstSliceSegmentInPic(Raw{0x26, 0x01, 0x50}), false);
  EXPECT_EQ(h265::FirstSliceSegmentInPic(Raw{0x02, 0x01}), std::nullopt);
  EXPECT_EQ(h265::FirstSliceSegmentInPic(Raw{0x40, 0x01, 0x0c}), std::nullopt);  // a VPS
}

TEST(H265, DepacketisesTheGStreamerCaptureIntoTheEncodersNALUnits) {
  const auto packets = testdata::ReadCapture("h265.rtp");
  ASSERT_GT(packets.size(), 30u);
  h265::Decoder d;
  const auto aus = DecodeAll(d, packets);
  EXPECT_EQ(aus.size(), 30u);
  auto is_param = [](const Bytes& n) { return h265::Type(n) >= h265::kVPS && h265::Type(n) <= h265::kPPS; };
  const auto want = testdata::SplitAnnexB(testdata::ReadFile("h265.annexb"));
  EXPECT_EQ(WithoutParams(Flatten(aus), is_param), WithoutParams(want, is_param));
}

TEST(H265, RoundTripAtManySizesWithAndWithoutDONL) {
  std::mt19937 rng(2);
  const std::size_t nal_sizes[] = {2, 3, 100, 1183, 1184, 1185, 1186, 1188, 1460, 1461, 4000, 30000};
  for (int don : {0, 2}) {
    for (std::size_t max : {std::size_t{64}, std::size_t{1188}, std::size_t{1460}}) {
      auto enc = h265::Encoder::New([&] {
        h265::EncoderOptions o;
        o.payload_type = 96;
        o.payload_max_size = max;
        o.max_don_diff = don;
        return o;
      }());
      ASSERT_TRUE(enc);
      h265::Decoder dec(don);
      for (int round = 0; round < 20; ++round) {
        std::vector<Bytes> au;
        const int count = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) {
          Bytes n = RandomBytes(rng, nal_sizes[rng() % std::size(nal_sizes)]);
          auto v = n.ToVector();
          v[0] = static_cast<std::uint8_t>((i == 0 ? 19 : 1) << 1);
          if (v.size() > 1) v[1] = 1;
          au.push_back(Bytes(std::move(v)));
        }
        auto packets = enc->Encode(au);
        ASSERT_TRUE(packets) << packets.error().Message();
        ExpectWellFormed(*packets, max);
        const auto got = DecodeAll(dec, *packets);
        ASSERT_EQ(got.size(), 1u) << "max " << max << " don " << don;
        EXPECT_EQ(got[0], au);
      }
    }
  }
}

TEST(H265, NonStartingFragmentAndBadPackets) {
  std::vector<Bytes> au;
  rtp::Packet p;
  p.payload = Bytes::Of({49 << 1, 1, 0x13, 1, 2});  // FU, middle fragment of type 19
  h265::Decoder d;
  EXPECT_EQ(*d.Decode(p, au), DecodeStatus::kNonStartingFragment);
  p.header.marker = true;
  for (auto payload : {Bytes::Of({48 << 1, 1, 0, 9, 1}), Bytes::Of({50 << 1, 1, 0}), Bytes::Of({1})}) {
    p.payload = payload;
    h265::Decoder fresh;
    EXPECT_FALSE(fresh.Decode(p, au));
  }
}

TEST(H265, AccessUnitsEndAtTheMarkerOrAtANewTimestamp) {
  const std::vector<std::uint8_t> slice = {0x02, 0x01, 1}, start = {0x62, 0x01, 0x81, 1},
                                  end = {0x62, 0x01, 0x41, 2};
  ExpectBoundaries<h265::Decoder>(
      "never marked",
      {{1, false, slice, 0, 0}, {2, false, start, 1, 1}, {3, false, end, 0, 0}, {4, true, slice, 1, 3}});
  ExpectBoundaries<h265::Decoder>("never marked, then the next",
                                  {{1, false, slice, 0, 0}, {2, false, slice, 1, 1}});
}

// --- MPEG-4 audio ---

mpeg4audio::Layout AUHeaders(int size, int index, int delta) {
  mpeg4audio::Layout l;
  l.size_length = size;
  l.index_length = index;
  l.index_delta_length = delta;
  return l;
}
mpeg4audio::Layout LATM() {
  mpeg4audio::Layout l;
  l.latm = true;
  return l;
}

TEST(MPEG4Audio, DepacketisesBothGStreamerForms) {
  auto generic = mpeg4audio::Decoder::New(AUHeaders(13, 3, 3));
  ASSERT_TRUE(generic);
  const auto g = Flatten(DecodeAll(*generic, testdata::ReadCapture("aac-generic.rtp")));
  auto latm = mpeg4audio::Decoder::New(LATM());
  ASSERT_TRUE(latm);
  const auto l = Flatten(DecodeAll(*latm, testdata::ReadCapture("aac-latm.rtp")));
  // 25 buffers of 1024 samples from the source at 44.1 kHz: one AU per 1024 samples either way.
  EXPECT_GE(g.size(), 24u);
  EXPECT_EQ(g.size(), l.size());
  for (const auto& au : g) EXPECT_GT(au.size(), 0u);
}

TEST(MPEG4Audio, RoundTripAtManySizes) {
  std::mt19937 rng(3);
  for (bool latm : {false, true}) {
    for (std::size_t max : {std::size_t{32}, std::size_t{300}, std::size_t{1460}}) {
      mpeg4audio::Layout layout = latm ? LATM() : AUHeaders(13, 3, 3);
      auto enc = mpeg4audio::Encoder::New([&] {
        mpeg4audio::EncoderOptions o;
        o.payload_type = 97;
        o.payload_max_size = max;
        o.layout = layout;
        return o;
      }());
      ASSERT_TRUE(enc);
      auto dec = mpeg4audio::Decoder::New(layout);
      ASSERT_TRUE(dec);
      for (int round = 0; round < 10; ++round) {
        std::vector<Bytes> aus;
        const int count = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < count; ++i) aus.push_back(RandomBytes(rng, 1 + rng() % 3000));
        auto packets = enc->Encode(aus);
        ASSERT_TRUE(packets) << packets.error().Message();
        for (const auto& p : *packets) EXPECT_LE(p.payload.size(), max);
        EXPECT_TRUE(packets->back().header.marker);
        const auto got = Flatten(DecodeAll(*dec, *packets));
        EXPECT_EQ(got, aus) << "latm " << latm << " max " << max;
        // The first packet of each unit carries the unit's sample offset.
        EXPECT_EQ(packets->front().header.timestamp, 0u);
        for (std::size_t i = 1; i < packets->size(); ++i) {
          EXPECT_GE((*packets)[i].header.timestamp, (*packets)[i - 1].header.timestamp);
          EXPECT_EQ((*packets)[i].header.timestamp % mpeg4audio::kSamplesPerAccessUnit, 0u);
        }
        EXPECT_LE(packets->back().header.timestamp, (count - 1) * mpeg4audio::kSamplesPerAccessUnit);
      }
    }
  }
}

TEST(MPEG4Audio, RefusesWhatItCannotRead) {
  auto dec = mpeg4audio::Decoder::New(AUHeaders(13, 3, 3));
  ASSERT_TRUE(dec);
  std::vector<Bytes> aus;
  rtp::Packet p;
  p.header.marker = true;
  for (auto payload :
       {Bytes::Of({0}), Bytes::Of({0, 0}), Bytes::Of({0, 16, 0}), Bytes::Of({0, 32, 0xFF, 0xF8, 1})}) {
    p.payload = payload;
    EXPECT_FALSE(dec->Decode(p, aus));
  }
  EXPECT_FALSE(mpeg4audio::Decoder::New(LATM(), /*cpresent=*/true));
  auto too_big = mpeg4audio::Encoder::New([&] {
    mpeg4audio::EncoderOptions o;
    o.layout = AUHeaders(6, 2, 2);
    return o;
  }());
  ASSERT_TRUE(too_big);
  EXPECT_FALSE(too_big->Encode({Bytes(std::vector<std::uint8_t>(64))}));
}

// --- LPCM, G.711 and Opus ---

TEST(LPCM, WholeSampleFramesAndSampleOffsets) {
  auto enc = lpcm::Encoder::New([&] {
    lpcm::EncoderOptions o;
    o.payload_type = 96;
    o.payload_max_size = 100;
    o.bit_depth = 16;
    o.channel_count = 2;
    return o;
  }());
  ASSERT_TRUE(enc);
  std::mt19937 rng(4);
  const Bytes samples = RandomBytes(rng, 1000);  // 250 frames of 4 bytes; 25 frames a packet
  auto packets = enc->Encode(samples);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 10u);
  auto dec = lpcm::Decoder::New(16, 2);
  ASSERT_TRUE(dec);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    EXPECT_EQ((*packets)[i].header.timestamp, 25 * i);
    Bytes out;
    ASSERT_EQ(*dec->Decode((*packets)[i], out), DecodeStatus::kComplete);
    joined.insert(joined.end(), out.begin(), out.end());
  }
  EXPECT_EQ(Bytes(joined), samples);
  EXPECT_FALSE(enc->Encode(RandomBytes(rng, 1001)));
  rtp::Packet odd;
  odd.payload = RandomBytes(rng, 3);
  Bytes out;
  EXPECT_FALSE(dec->Decode(odd, out));
}

TEST(LPCM, ReadsTheGStreamerCaptures) {
  for (auto [name, depth, channels] : {std::tuple{"l16.rtp", 16, 2}, std::tuple{"pcmu.rtp", 8, 1}}) {
    auto dec = lpcm::Decoder::New(depth, channels);
    ASSERT_TRUE(dec);
    const auto packets = testdata::ReadCapture(name);
    ASSERT_FALSE(packets.empty());
    for (const auto& p : packets) {
      Bytes out;
      ASSERT_TRUE(dec->Decode(p, out)) << name;
      EXPECT_EQ(out, p.payload);
    }
  }
}

TEST(Opus, PacketDurationFromTheTOCByte) {
  struct Case {
    std::vector<std::uint8_t> packet;
    std::uint32_t samples;
  };
  const Case cases[] = {
      {{}, 0},
      {{0 << 3}, 480},             // SILK 10 ms, one frame
      {{1 << 3}, 960},             // SILK 20 ms
      {{3 << 3}, 2880},            // SILK 60 ms
      {{(10 << 3) | 1}, 3840},     // SILK 40 ms, two frames
      {{12 << 3}, 480},            // hybrid 10 ms
      {{(15 << 3) | 2}, 1920},     // hybrid 20 ms, two frames
      {{16 << 3}, 120},            // CELT 2.5 ms
      {{31 << 3}, 960},            // CELT 20 ms
      {{(31 << 3) | 3, 5}, 4800},  // five CELT 20 ms frames
      {{(31 << 3) | 3}, 0},        // code 3 without its count byte
  };
  for (const auto& c : cases) EXPECT_EQ(opus::PacketDuration(Bytes(c.packet)), c.samples);
  for (const auto& p : testdata::ReadCapture("opus.rtp")) EXPECT_EQ(opus::PacketDuration(p.payload), 960u);
}

TEST(Opus, OnePacketPerPayload) {
  auto enc = opus::Encoder::New([&] {
    opus::EncoderOptions o;
    o.payload_type = 111;
    o.payload_max_size = 10;
    return o;
  }());
  ASSERT_TRUE(enc);
  auto p = enc->Encode(Bytes::Of({0xF8, 1, 2}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload, Bytes::Of({0xF8, 1, 2}));
  EXPECT_EQ(p->header.payload_type, 111);
  EXPECT_FALSE(enc->Encode(Bytes(std::vector<std::uint8_t>(11))));
}

}  // namespace
}  // namespace corvane::media::codec
