#include "domain/media/codec/vp9.h"

#include <gtest/gtest.h>

#include "domain/media/codec/payload_test_support.h"

namespace corvane::media::codec::vp9 {
namespace {

using testing::DecodeAll;
using testing::Packet;
constexpr auto WithMax = testing::WithMax<EncoderOptions>;

// A frame whose uncompressed header says key frame (profile 0, frame_type 0) or not.
Bytes Frame(std::mt19937& rng, std::size_t size, bool key) {
  std::vector<std::uint8_t> v = testing::RandomBytes(rng, size).ToVector();
  v[0] = key ? 0x82 : 0x86;  // frame_marker 2, profile 0, show_existing 0, frame_type 0 or 1
  return Bytes(std::move(v));
}

TEST(VP9, RoundTripsFramesOfManySizes) {
  std::mt19937 rng(2);
  for (std::size_t max : {4, 5, 100, 1460}) {
    auto enc = Encoder::New(WithMax(max));
    ASSERT_TRUE(enc);
    Decoder dec;
    for (std::size_t size : {1, 2, 97, 98, 1457, 1458, 1459, 4000, 30000}) {
      const Bytes frame = Frame(rng, size, size % 2 == 0);
      auto packets = enc->Encode(frame);
      ASSERT_TRUE(packets);
      for (std::size_t i = 0; i < packets->size(); ++i) {
        const auto& p = (*packets)[i];
        EXPECT_LE(p.payload.size(), max);
        EXPECT_EQ(p.header.marker, i + 1 == packets->size());
        const std::uint8_t flags = p.payload[0];
        EXPECT_EQ((flags & 0x08) != 0, i == 0);                    // B
        EXPECT_EQ((flags & 0x04) != 0, i + 1 == packets->size());  // E
        EXPECT_EQ((flags & 0x40) != 0, size % 2 != 0);             // P: inter-picture predicted
        EXPECT_EQ(flags & 0x80, 0x80);                             // picture ID present
      }
      auto frames = DecodeAll<Decoder, Bytes>(dec, *packets);
      ASSERT_EQ(frames.size(), 1u) << "max " << max << " size " << size;
      EXPECT_EQ(frames[0], frame);
    }
  }
}

TEST(VP9, PictureIDAdvancesPerFrameAndWraps) {
  EncoderOptions options = WithMax(10);
  options.initial_picture_id = 0x7FFF;
  auto enc = Encoder::New(options);
  ASSERT_TRUE(enc);
  std::mt19937 rng(3);
  std::vector<std::uint16_t> ids;
  for (int f = 0; f < 2; ++f) {
    auto packets = enc->Encode(Frame(rng, 20, f == 0));
    ASSERT_TRUE(packets);
    for (const auto& p : *packets)
      ids.push_back(static_cast<std::uint16_t>(((p.payload[1] << 8) | p.payload[2])));
  }
  ASSERT_EQ(ids.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ids[i], 0xFFFF);  // M bit and 0x7FFF
  for (int i = 3; i < 6; ++i) EXPECT_EQ(ids[i], 0x8000);  // wrapped to 0
}

TEST(VP9, KeyFrameDetection) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool key;
  };
  for (const Case& c : std::vector<Case>{
           {{0x82, 0x49}, true},  // profile 0 key frame
           {{0x86}, false},       // profile 0 inter frame
           {{0xA2, 0x49}, true},  // profile 1 key frame
           {{0xB1, 0x00}, true},  // profile 3: reserved bit, then show_existing 0, frame_type 0
           {{0xB5}, false},       // profile 3 with show_existing_frame
           {{0x88}, false},       // show_existing_frame
           {{0x02}, false},       // wrong frame marker
           {{}, false},
       }) {
    EXPECT_EQ(IsKeyFrame(Bytes(c.bytes)), c.key) << std::hex << (c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

TEST(VP9, DecodesGStreamerPacketsWithScalabilityStructure) {
  auto packets = testing::ReadPacketFixture("vp9.rtp");
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].payload[0] & 0x02, 0x02);  // the fixture's key frames carry SS
  Decoder dec;
  auto frames = DecodeAll<Decoder, Bytes>(dec, packets);
  ASSERT_EQ(frames.size(), 12u);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(IsKeyFrame(frames[i]), i % 6 == 0) << i;
}

TEST(VP9, ParsesEveryDescriptorField) {
  struct Case {
    std::vector<std::uint8_t> descriptor;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {{0x0C}, true},                                      // B E only
           {{0x8C, 0x05}, true},                                // 7-bit picture ID
           {{0x8C, 0x85, 0x01}, true},                          // 15-bit picture ID
           {{0xAC, 0x85, 0x01, 0x20, 0x07}, true},              // layer indices + TL0PICIDX
           {{0xBC, 0x85, 0x01, 0x20}, true},                    // flexible: layer indices without TL0PICIDX
           {{0xFC, 0x85, 0x01, 0x20, 0x03, 0x05, 0x06}, true},  // flexible, three reference differences
           {{0xFC, 0x85, 0x01, 0x20, 0x03, 0x05, 0x07, 0x08}, false},  // a fourth one announced
           {{0x0E, 0x18, 0, 160, 0, 120, 1, 0x04, 0x01},
            true},  // SS: one layer with size, one picture with one ref
           {{0x0E, 0x38, 0, 160, 0, 120, 0, 80, 0, 60, 0}, true},  // SS: two layers with sizes, no pictures
           {{0x0E, 0x18, 0, 160, 0}, false},                       // SS size cut short
           {{0x8C}, false},                                        // picture ID missing
           {{0x8C, 0x85}, false},                                  // second byte missing
       }) {
    std::vector<std::uint8_t> payload = c.descriptor;
    payload.push_back(0x42);
    Decoder dec;
    Bytes frame;
    auto st = dec.Decode(Packet(1, true, payload), frame);
    EXPECT_EQ(st.has_value(), c.valid) << ::testing::PrintToString(c.descriptor);
    if (c.valid && st) {
      EXPECT_EQ(*st, DecodeStatus::kComplete);
      EXPECT_EQ(frame, Bytes::Of({0x42}));
    }
  }
}

TEST(VP9, IncompleteFramesAndLosses) {
  Decoder dec;
  Bytes frame;
  EXPECT_EQ(*dec.Decode(Packet(1, false, {0x00, 1}), frame), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(2, true, {0x04, 2}), frame), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(3, false, {0x08, 3}), frame), DecodeStatus::kNeedMore);
  auto lost = dec.Decode(Packet(5, true, {0x04, 5}), frame);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "discarding frame since a RTP packet is missing");
  EXPECT_EQ(*dec.Decode(Packet(6, false, {0x00, 6}), frame), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(7, false, {0x08, 7}), frame), DecodeStatus::kNeedMore);
  EXPECT_EQ(*dec.Decode(Packet(8, false, {0x00, 8}), frame), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(9, true, {0x04, 9}), frame), DecodeStatus::kComplete);
  EXPECT_EQ(frame, Bytes::Of({7, 8, 9}));
  // Descriptor without data.
  EXPECT_FALSE(dec.Decode(Packet(10, true, {0x0C}), frame));
}

}  // namespace
}  // namespace corvane::media::codec::vp9
