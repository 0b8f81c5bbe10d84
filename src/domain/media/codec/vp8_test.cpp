#include "domain/media/codec/vp8.h"

#include <gtest/gtest.h>

#include "domain/media/codec/payload_test_support.h"

namespace corvane::media::codec::vp8 {
namespace {

using testing::DecodeAll;
using testing::Packet;
constexpr auto WithMax = testing::WithMax<EncoderOptions>;

TEST(VP8, RoundTripsFramesOfManySizes) {
  std::mt19937 rng(1);
  for (std::size_t max : {2, 3, 17, 300, 1460}) {
    auto enc = Encoder::New(WithMax(max));
    ASSERT_TRUE(enc);
    Decoder dec;
    for (std::size_t size : {1, 2, 16, 17, 299, 1459, 1460, 1461, 5000, 20000}) {
      const Bytes frame = testing::RandomBytes(rng, size);
      auto packets = enc->Encode(frame);
      ASSERT_TRUE(packets);
      for (std::size_t i = 0; i < packets->size(); ++i) {
        const auto& p = (*packets)[i];
        EXPECT_LE(p.payload.size(), max);
        EXPECT_EQ(p.header.marker, i + 1 == packets->size());
        EXPECT_EQ(p.header.timestamp, 0u);
        EXPECT_EQ(p.header.payload_type, 96);
      }
      auto frames = DecodeAll<Decoder, Bytes>(dec, *packets);
      ASSERT_EQ(frames.size(), 1u) << "max " << max << " size " << size;
      EXPECT_EQ(frames[0], frame);
    }
  }
}

TEST(VP8, EncoderNumbersPacketsConsecutively) {
  EncoderOptions options = WithMax(10);
  options.payload_type = 100;
  options.ssrc = 0x11223344;
  options.initial_sequence_number = 65534;
  auto enc = Encoder::New(options);
  ASSERT_TRUE(enc);
  auto packets = enc->Encode(Bytes(std::vector<std::uint8_t>(40, 7)));
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 5u);
  for (std::size_t i = 0; i < packets->size(); ++i) {
    EXPECT_EQ((*packets)[i].header.sequence_number, static_cast<std::uint16_t>(65534 + i));
    EXPECT_EQ((*packets)[i].header.ssrc, 0x11223344u);
    EXPECT_EQ((*packets)[i].header.payload_type, 100);
    // Only the first piece starts partition 0.
    EXPECT_EQ((*packets)[i].payload[0], i == 0 ? 0x10 : 0x00);
  }
  EXPECT_FALSE(enc->Encode(Bytes()));
}

TEST(VP8, DecodesGStreamerPacketsWithExtendedDescriptors) {
  auto packets = testing::ReadPacketFixture("vp8.rtp");
  ASSERT_FALSE(packets.empty());
  Decoder dec;
  auto frames = DecodeAll<Decoder, Bytes>(dec, packets);
  ASSERT_EQ(frames.size(), 12u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool key = (frames[i][0] & 1) == 0;
    EXPECT_EQ(key, i % 6 == 0) << i;
    if (key) {
      // Start code and the 160x120 size of a key frame.
      ASSERT_GE(frames[i].size(), 10u);
      EXPECT_EQ(frames[i][3], 0x9d);
      EXPECT_EQ(frames[i][4], 0x01);
      EXPECT_EQ(frames[i][5], 0x2a);
      EXPECT_EQ(frames[i][6] | ((frames[i][7] & 0x3F) << 8), 160);
      EXPECT_EQ(frames[i][8] | ((frames[i][9] & 0x3F) << 8), 120);
    }
  }
}

TEST(VP8, IncompleteFramesAndLosses) {
  Decoder dec;
  Bytes frame;
  // Continuations without their start.
  EXPECT_EQ(*dec.Decode(Packet(1, false, {0x00, 1}), frame), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(2, true, {0x00, 2}), frame), DecodeStatus::kNonStartingFragment);
  // A start with a partition index above 0 is not a frame start.
  EXPECT_EQ(*dec.Decode(Packet(3, false, {0x11, 3}), frame), DecodeStatus::kNonStartingFragment);

  EXPECT_EQ(*dec.Decode(Packet(10, false, {0x10, 1, 2}), frame), DecodeStatus::kNeedMore);
  auto lost = dec.Decode(Packet(12, true, {0x00, 3}), frame);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "discarding frame since a RTP packet is missing");
  // The broken frame is gone: its remaining pieces have no start.
  EXPECT_EQ(*dec.Decode(Packet(13, true, {0x00, 4}), frame), DecodeStatus::kNonStartingFragment);

  // A new start replaces an unfinished frame.
  EXPECT_EQ(*dec.Decode(Packet(20, false, {0x10, 9}), frame), DecodeStatus::kNeedMore);
  EXPECT_EQ(*dec.Decode(Packet(30, false, {0x90, 0x80, 0x81, 0x02, 5}), frame), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(31, true, {0x00, 6}), frame), DecodeStatus::kComplete);
  EXPECT_EQ(frame, Bytes::Of({5, 6}));
}

TEST(VP8, RefusesMalformedDescriptors) {
  Decoder dec;
  Bytes frame;
  for (auto payload : std::vector<std::vector<std::uint8_t>>{
           {},                        // empty
           {0x10},                    // descriptor only
           {0x90},                    // extension byte missing
           {0x90, 0x80},              // picture ID missing
           {0x90, 0x80, 0x81},        // second byte of a 15-bit picture ID missing
           {0x90, 0xF0, 0x01, 0x02},  // TL0PICIDX and TID/KEYIDX bytes leave no data
       }) {
    rtp::Packet p;
    p.header.marker = true;
    p.payload = Bytes(payload);
    EXPECT_FALSE(dec.Decode(p, frame)) << payload.size();
  }
}

TEST(VP8, RefusesFramesBeyondTheLimit) {
  auto enc = Encoder::New(WithMax(60000));
  ASSERT_TRUE(enc);
  auto packets = enc->Encode(Bytes(std::vector<std::uint8_t>(kMaxFrameSize + 1, 1)));
  ASSERT_TRUE(packets);
  Decoder dec;
  Bytes frame;
  base::Status failed = base::Ok();
  for (const auto& p : *packets) {
    auto st = dec.Decode(p, frame);
    if (!st) failed = base::Fail(st.error());
  }
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("exceeds maximum allowed"), std::string::npos);
}

}  // namespace
}  // namespace corvane::media::codec::vp8
