#include "domain/media/codec/mpeg4video.h"

#include <gtest/gtest.h>

#include "domain/media/codec/payload_test_support.h"

namespace corvane::media::codec::mpeg4video {
namespace {

using testing::DecodeAll;
using testing::Packet;
constexpr auto WithMax = testing::WithMax<EncoderOptions>;

Bytes VOP(std::mt19937& rng, std::size_t size) {
  std::vector<std::uint8_t> v{0, 0, 1, 0xB6};
  const Bytes body = testing::RandomBytes(rng, size);
  v.insert(v.end(), body.begin(), body.end());
  return Bytes(std::move(v));
}

TEST(MPEG4Video, RoundTripsFramesOfManySizes) {
  std::mt19937 rng(6);
  for (std::size_t max : {4, 7, 300, 1460}) {
    auto enc = Encoder::New(WithMax(max));
    ASSERT_TRUE(enc);
    Decoder dec;
    for (std::size_t size : {0, 1, 296, 297, 1456, 1457, 10000}) {
      const Bytes frame = VOP(rng, size);
      auto packets = enc->Encode(frame);
      ASSERT_TRUE(packets);
      EXPECT_EQ(packets->size(), (frame.size() + max - 1) / max);
      for (std::size_t i = 0; i < packets->size(); ++i) {
        EXPECT_LE((*packets)[i].payload.size(), max);
        EXPECT_EQ((*packets)[i].header.marker, i + 1 == packets->size());
      }
      auto frames = DecodeAll<Decoder, Bytes>(dec, *packets);
      ASSERT_EQ(frames.size(), 1u) << max << " " << size;
      EXPECT_EQ(frames[0], frame);
    }
  }
}

TEST(MPEG4Video, DecodesGStreamerPackets) {
  Decoder dec;
  auto frames = DecodeAll<Decoder, Bytes>(dec, testing::ReadPacketFixture("mpeg4video.rtp"));
  ASSERT_EQ(frames.size(), 6u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_GE(frames[i].size(), 4u);
    // Frames with the configuration (visual object sequence) in front, the others bare VOPs.
    EXPECT_EQ(frames[i][3], i == 0 || i == 2 ? 0xB0 : 0xB6) << i;
  }
}

TEST(MPEG4Video, SkipsFramesThatCannotBeCompleted) {
  Decoder dec;
  Bytes frame;
  // Joined in the middle of a frame: passed over up to its marker, as "more needed".
  EXPECT_EQ(*dec.Decode(Packet(1, false, {5, 6}), frame), DecodeStatus::kNeedMore);
  EXPECT_EQ(*dec.Decode(Packet(2, false, {0, 0, 1, 0xB6, 7}), frame), DecodeStatus::kNeedMore);
  EXPECT_EQ(*dec.Decode(Packet(3, true, {8}), frame), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(4, true, {0, 0, 1, 0xB6, 9}), frame), DecodeStatus::kComplete);
  EXPECT_EQ(frame, Bytes::Of({0, 0, 1, 0xB6, 9}));

  // A gap: reported once, then the rest of the frame is passed over.
  EXPECT_EQ(*dec.Decode(Packet(5, false, {0, 0, 1, 0xB6, 1}), frame), DecodeStatus::kNeedMore);
  auto lost = dec.Decode(Packet(7, false, {3}), frame);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "discarding frame since a RTP packet is missing");
  EXPECT_EQ(*dec.Decode(Packet(8, true, {4}), frame), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(9, true, {0, 0, 1, 0xB6, 2}), frame), DecodeStatus::kComplete);

  // A gap before a packet that starts a frame: the new frame is kept.
  EXPECT_EQ(*dec.Decode(Packet(10, false, {0, 0, 1, 0xB6, 1}), frame), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(12, false, {0, 0, 1, 0xB6, 3}), frame));
  ASSERT_EQ(*dec.Decode(Packet(13, true, {4}), frame), DecodeStatus::kComplete);
  EXPECT_EQ(frame, Bytes::Of({0, 0, 1, 0xB6, 3, 4}));
  // The same with the new frame in one packet.
  EXPECT_EQ(*dec.Decode(Packet(14, false, {0, 0, 1, 0xB6, 1}), frame), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(16, true, {0, 0, 1, 0xB6, 5}), frame), DecodeStatus::kComplete);
  EXPECT_EQ(frame, Bytes::Of({0, 0, 1, 0xB6, 5}));

  EXPECT_FALSE(dec.Decode(Packet(17, true, {}), frame));
}

}  // namespace
}  // namespace corvane::media::codec::mpeg4video
