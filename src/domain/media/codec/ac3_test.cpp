#include "domain/media/codec/ac3.h"

#include <gtest/gtest.h>

#include "domain/media/codec/payload_test_support.h"

namespace corvane::media::codec::ac3 {
namespace {

using testing::DecodeAll;
using testing::Flatten;
using testing::Packet;
constexpr auto WithMax = testing::WithMax<EncoderOptions>;

Bytes Frame(std::mt19937& rng, int fscod, int frmsizecod) {
  std::vector<std::uint8_t> v{0x0B, 0x77, 0x12, 0x34, static_cast<std::uint8_t>((fscod << 6) | frmsizecod),
                              0x40};
  auto h = ParseFrameHeader(v);
  EXPECT_TRUE(h);
  if (!h) return {};
  const Bytes body = testing::RandomBytes(rng, h->frame_size - v.size());
  v.insert(v.end(), body.begin(), body.end());
  return Bytes(std::move(v));
}

TEST(AC3, ParsesFrameHeaders) {
  struct Case {
    int fscod, frmsizecod, rate;
    std::size_t size;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 48000, 128},
           {0, 20, 48000, 768},
           {0, 37, 48000, 2560},
           {1, 0, 44100, 138},
           {1, 1, 44100, 140},
           {1, 36, 44100, 2786},
           {1, 37, 44100, 2788},
           {2, 0, 32000, 192},
           {2, 37, 32000, 3840},
       }) {
    const std::vector<std::uint8_t> h{
        0x0B, 0x77, 0, 0, static_cast<std::uint8_t>((c.fscod << 6) | c.frmsizecod), 0x40};
    auto r = ParseFrameHeader(h);
    ASSERT_TRUE(r) << c.fscod << " " << c.frmsizecod;
    EXPECT_EQ(r->sample_rate, c.rate);
    EXPECT_EQ(r->frame_size, c.size) << c.fscod << " " << c.frmsizecod;
  }
  for (auto bad : std::vector<std::vector<std::uint8_t>>{
           {0x0B, 0x77, 0, 0, 0x00},        // truncated
           {0x0B, 0x78, 0, 0, 0x00, 0x40},  // sync word
           {0x0B, 0x77, 0, 0, 0xC0, 0x40},  // reserved sampling rate
           {0x0B, 0x77, 0, 0, 0x26, 0x40},  // frame size code 38
           {0x0B, 0x77, 0, 0, 0x00, 0x80},  // bsid 16: E-AC-3
       }) {
    EXPECT_FALSE(ParseFrameHeader(bad)) << ::testing::PrintToString(bad);
  }
}

TEST(AC3, RoundTripsFramesWithSampleOffsets) {
  std::mt19937 rng(11);
  std::vector<Bytes> frames;
  for (int code : {0, 1, 20, 37, 10, 0, 0, 0}) frames.push_back(Frame(rng, code == 1 ? 1 : 0, code));
  for (std::size_t max : {18, 400, 1460, 6000}) {
    auto enc = Encoder::New(WithMax(max));
    ASSERT_TRUE(enc);
    auto packets = enc->Encode(frames);
    ASSERT_TRUE(packets);
    for (const auto& p : *packets) {
      EXPECT_LE(p.payload.size(), max);
      const std::uint8_t type = p.payload[0] & 3;
      // Whole frames and last fragments are marked.
      if (type == 0 || type == 1 || type == 2) {
        EXPECT_EQ(p.header.marker, type == 0);
      }
      EXPECT_EQ(p.header.timestamp % 1536, 0u);
    }
    Decoder dec;
    EXPECT_EQ(Flatten(DecodeAll<Decoder, std::vector<Bytes>>(dec, *packets)), frames) << max;
  }

  auto enc = Encoder::New(WithMax(1460));
  ASSERT_TRUE(enc);
  auto packets = enc->Encode(frames);
  ASSERT_TRUE(packets);
  // 128 + 140 + 768 bytes; 2560 in two fragments; 640 + 3 x 128.
  ASSERT_EQ(packets->size(), 4u);
  const std::vector<std::vector<std::uint8_t>> headers{{0, 3}, {2, 2}, {3, 2}, {0, 4}};
  const std::vector<std::uint32_t> stamps{0, 3 * 1536, 3 * 1536, 4 * 1536};
  for (std::size_t i = 0; i < packets->size(); ++i) {
    EXPECT_EQ((*packets)[i].payload[0], headers[i][0]) << i;
    EXPECT_EQ((*packets)[i].payload[1], headers[i][1]) << i;
    EXPECT_EQ((*packets)[i].header.timestamp, stamps[i]) << i;
  }
  // The first fragment's type tells whether it holds at least 5/8 of the frame (1600 of 2560).
  for (auto [max, type, count] : std::vector<std::tuple<std::size_t, int, int>>{
           {1700, 1, 2}, {1602, 1, 2}, {1601, 2, 2}, {1000, 2, 3}}) {
    auto fragmenting = Encoder::New(WithMax(max));
    ASSERT_TRUE(fragmenting);
    auto fragments = fragmenting->Encode({frames[3]});
    ASSERT_TRUE(fragments);
    ASSERT_EQ(fragments->size(), static_cast<std::size_t>(count));
    EXPECT_EQ((*fragments)[0].payload[0], type) << max;
    EXPECT_EQ((*fragments)[0].payload[1], count) << max;
  }

  EXPECT_FALSE(enc->Encode({Bytes::Of({0x0B, 0x77, 0, 0})}));
}

TEST(AC3, DecodesGStreamerPackets) {
  Decoder dec;
  auto frames = Flatten(DecodeAll<Decoder, std::vector<Bytes>>(dec, testing::ReadPacketFixture("ac3.rtp")));
  ASSERT_EQ(frames.size(), 6u);
  for (const Bytes& f : frames) EXPECT_EQ(f.size(), 768u);
}

TEST(AC3, IncompleteFramesAndMalformedPackets) {
  std::mt19937 rng(12);
  const Bytes frame = Frame(rng, 0, 4);  // 192 bytes
  auto with = [&](std::uint8_t type, std::uint8_t count, std::size_t off, std::size_t len) {
    std::vector<std::uint8_t> p{type, count};
    p.insert(p.end(), frame.begin() + off, frame.begin() + off + len);
    return p;
  };
  Decoder dec;
  std::vector<Bytes> out;
  EXPECT_EQ(*dec.Decode(Packet(1, true, with(3, 2, 100, 92)), out), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(2, false, with(1, 2, 0, 130)), out), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(3, true, with(3, 2, 130, 62)), out), DecodeStatus::kComplete);
  EXPECT_EQ(out, std::vector<Bytes>{frame});

  EXPECT_EQ(*dec.Decode(Packet(4, false, with(2, 3, 0, 50)), out), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(6, false, with(3, 3, 50, 50)), out));  // a fragment lost
  EXPECT_EQ(*dec.Decode(Packet(7, false, with(3, 3, 100, 92)), out), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(8, false, with(2, 2, 0, 100)), out), DecodeStatus::kNeedMore);
  std::vector<std::uint8_t> too_long = with(3, 2, 100, 92);
  too_long.push_back(0);
  EXPECT_FALSE(dec.Decode(Packet(9, false, too_long), out));

  EXPECT_FALSE(dec.Decode(Packet(10, false, with(1, 2, 0, 192)), out));  // an initial fragment holding it all
  EXPECT_FALSE(dec.Decode(Packet(11, false, with(0, 2, 0, 192)), out));  // count mismatch
  EXPECT_FALSE(dec.Decode(Packet(12, false, with(0, 1, 0, 191)), out));  // truncated frame
  EXPECT_FALSE(dec.Decode(Packet(13, false, {0, 1}), out));
  ASSERT_EQ(*dec.Decode(Packet(14, false, with(0, 1, 0, 192)), out), DecodeStatus::kComplete);
  EXPECT_EQ(out, std::vector<Bytes>{frame});
}

}  // namespace
}  // namespace corvane::media::codec::ac3
