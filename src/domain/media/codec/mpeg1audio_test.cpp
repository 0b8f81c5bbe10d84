#include "domain/media/codec/mpeg1audio.h"

#include <gtest/gtest.h>

#include "domain/media/codec/payload_test_support.h"

namespace corvane::media::codec::mpeg1audio {
namespace {

using testing::DecodeAll;
using testing::Flatten;
using testing::Packet;
constexpr auto WithMax = testing::WithMax<EncoderOptions>;

// A frame with the given four header bytes and a random body up to the size the header gives.
Bytes Frame(std::mt19937& rng, std::vector<std::uint8_t> header) {
  auto h = ParseFrameHeader(header);
  EXPECT_TRUE(h);
  if (!h) return {};
  const Bytes body = testing::RandomBytes(rng, h->frame_size - 4);
  header.insert(header.end(), body.begin(), body.end());
  return Bytes(std::move(header));
}

TEST(MPEG1Audio, ParsesFrameHeaders) {
  struct Case {
    std::vector<std::uint8_t> header;
    int layer, rate;
    std::size_t size;
    std::uint32_t samples;
  };
  for (const Case& c : std::vector<Case>{
           {{0xFF, 0xFD, 0x80, 0x04}, 2, 44100, 417, 1152},  // MPEG-1 layer II 128 kbit/s
           {{0xFF, 0xFD, 0x82, 0x04}, 2, 44100, 418, 1152},  // the same, padded
           {{0xFF, 0xFB, 0x74, 0xC4}, 3, 48000, 288, 1152},  // MPEG-1 layer III 96 kbit/s
           {{0xFF, 0xFF, 0x14, 0x00}, 1, 48000, 32, 384},    // MPEG-1 layer I 32 kbit/s
           {{0xFF, 0xF3, 0x84, 0x00}, 3, 24000, 192, 576},   // MPEG-2 layer III 64 kbit/s
           {{0xFF, 0xE3, 0xE8, 0x00}, 3, 8000, 1440, 576},   // MPEG-2.5 layer III 160 kbit/s
           {{0xFF, 0xE5, 0xE8, 0x00}, 2, 8000, 2880, 1152},  // MPEG-2.5 layer II 160 kbit/s
       }) {
    auto h = ParseFrameHeader(c.header);
    ASSERT_TRUE(h) << ::testing::PrintToString(c.header);
    EXPECT_EQ(h->layer, c.layer);
    EXPECT_EQ(h->sample_rate, c.rate);
    EXPECT_EQ(h->frame_size, c.size);
    EXPECT_EQ(h->samples, c.samples);
  }
  for (auto bad : std::vector<std::vector<std::uint8_t>>{
           {0xFF, 0xFD, 0x80},        // truncated
           {0xFE, 0xFD, 0x80, 0x04},  // sync
           {0xFF, 0xED, 0x80, 0x04},  // reserved version
           {0xFF, 0xF9, 0x80, 0x04},  // reserved layer
           {0xFF, 0xFD, 0x8C, 0x04},  // reserved sampling rate
           {0xFF, 0xFD, 0xF0, 0x04},  // bit rate index 15
       }) {
    EXPECT_FALSE(ParseFrameHeader(bad)) << ::testing::PrintToString(bad);
  }
  auto free = ParseFrameHeader(std::vector<std::uint8_t>{0xFF, 0xFD, 0x00, 0x04});
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().Message(), "free-format MPEG-1/2 audio is not supported");
}

TEST(MPEG1Audio, RoundTripsFramesWithTimestampsAt90kHz) {
  std::mt19937 rng(9);
  std::vector<Bytes> frames;
  for (int i = 0; i < 9; ++i)
    frames.push_back(Frame(rng, {0xFF, 0xFD, static_cast<std::uint8_t>(i % 2 ? 0x82 : 0x80), 0x04}));
  for (std::size_t max : {8, 300, 840, 1460}) {
    auto enc = Encoder::New(WithMax(max));
    ASSERT_TRUE(enc);
    auto packets = enc->Encode(frames);
    ASSERT_TRUE(packets);
    std::vector<std::uint32_t> stamps;
    for (const auto& p : *packets) {
      EXPECT_LE(p.payload.size(), max);
      EXPECT_EQ(p.header.payload_type, 14);
      stamps.push_back(p.header.timestamp);
    }
    Decoder dec;
    EXPECT_EQ(Flatten(DecodeAll<Decoder, std::vector<Bytes>>(dec, *packets)), frames) << max;
    if (max == 1460) {
      // Three frames (417 or 418 bytes) per packet: frames 0, 3 and 6 lead them.
      EXPECT_EQ(stamps, (std::vector<std::uint32_t>{0, 3 * 1152 * 90000 / 44100, 6 * 1152 * 90000 / 44100}));
    }
    if (max == 300) {
      // Every frame in two fragments, both stamped with the frame's time.
      ASSERT_EQ(stamps.size(), 18u);
      for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(stamps[i], (i / 2) * 1152 * 90000 / 44100);
    }
  }
  EXPECT_FALSE(Encoder::New(WithMax(600))->Encode({Bytes::Of({0xFF, 0xFD, 0x00, 0x04})}));
}

TEST(MPEG1Audio, DecodesGStreamerPackets) {
  Decoder dec;
  const auto frames =
      Flatten(DecodeAll<Decoder, std::vector<Bytes>>(dec, testing::ReadPacketFixture("mpeg1audio.rtp")));
  ASSERT_EQ(frames.size(), 6u);
  for (const Bytes& f : frames) {
    auto h = ParseFrameHeader(f.span());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->frame_size, f.size());
  }
}

TEST(MPEG1Audio, FragmentsAndLosses) {
  std::mt19937 rng(10);
  const Bytes frame = Frame(rng, {0xFF, 0xFD, 0x80, 0x04});  // 417 bytes
  auto part = [&](std::size_t offset, std::size_t len) {
    std::vector<std::uint8_t> p{0, 0, static_cast<std::uint8_t>(offset >> 8),
                                static_cast<std::uint8_t>(offset)};
    p.insert(p.end(), frame.begin() + offset, frame.begin() + offset + len);
    return p;
  };
  Decoder dec;
  std::vector<Bytes> out;
  EXPECT_EQ(*dec.Decode(Packet(1, false, part(200, 217)), out), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(2, false, part(0, 200)), out), DecodeStatus::kNeedMore);
  EXPECT_EQ(*dec.Decode(Packet(3, false, part(200, 100)), out), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(4, false, part(300, 117)), out), DecodeStatus::kComplete);
  EXPECT_EQ(out, std::vector<Bytes>{frame});

  // A lost fragment, and a fragment that does not continue where the frame stands.
  EXPECT_EQ(*dec.Decode(Packet(5, false, part(0, 200)), out), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(7, false, part(200, 217)), out));
  EXPECT_EQ(*dec.Decode(Packet(8, false, part(0, 200)), out), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(9, false, part(300, 117)), out));
  // More bytes than the frame holds.
  EXPECT_EQ(*dec.Decode(Packet(10, false, part(0, 200)), out), DecodeStatus::kNeedMore);
  std::vector<std::uint8_t> long_tail = part(200, 217);
  long_tail.push_back(0);
  EXPECT_FALSE(dec.Decode(Packet(11, false, long_tail), out));
  // A whole frame followed by the start of another is not a valid packet.
  std::vector<std::uint8_t> two = part(0, 417);
  two.insert(two.end(), frame.begin(), frame.begin() + 10);
  EXPECT_FALSE(dec.Decode(Packet(12, false, two), out));
  EXPECT_FALSE(dec.Decode(Packet(13, false, {0, 0, 0, 0}), out));
}

}  // namespace
}  // namespace corvane::media::codec::mpeg1audio
