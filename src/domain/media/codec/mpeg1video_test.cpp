#include "domain/media/codec/mpeg1video.h"

#include <gtest/gtest.h>

#include "domain/media/codec/payload_test_support.h"

namespace corvane::media::codec::mpeg1video {
namespace {

using testing::DecodeAll;
using testing::Packet;
constexpr auto WithMax = testing::WithMax<EncoderOptions>;

struct Picture {
  Bytes frame;
  std::vector<std::size_t> slice_offsets;
};

// Sequence and GOP headers when asked, a picture header (temporal reference 341, B picture with
// forward code 0x3 and backward code 0xA), then slices of the given sizes.
Picture MakePicture(std::mt19937& rng, bool sequence, const std::vector<std::size_t>& slices) {
  std::vector<std::uint8_t> v;
  if (sequence) {
    v.insert(v.end(), {0, 0, 1, 0xB3, 0x0B, 0x00, 0x90, 0x13, 0xFF, 0xFF, 0xE0, 0x18});
    v.insert(v.end(), {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00});
  }
  std::uint8_t picture[5] = {0, 0, 0, 0, 0};
  BitWriter w(picture);
  w.Write(341, 10);
  w.Write(3, 3);        // picture_coding_type
  w.Write(0xFFFF, 16);  // vbv_delay
  w.Write(0x3, 4);      // full_pel_forward_vector, forward_f_code
  w.Write(0xA, 4);      // full_pel_backward_vector, backward_f_code
  v.insert(v.end(), {0, 0, 1, 0x00});
  v.insert(v.end(), picture, picture + 5);
  Picture p;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    p.slice_offsets.push_back(v.size());
    v.insert(v.end(), {0, 0, 1, static_cast<std::uint8_t>(1 + i % 0xAF)});
    const Bytes body = testing::RandomBytes(rng, slices[i], 2);
    v.insert(v.end(), body.begin(), body.end());
  }
  p.frame = Bytes(std::move(v));
  return p;
}

TEST(MPEG1Video, RoundTripsPicturesOfManySizes) {
  std::mt19937 rng(7);
  for (std::size_t max : {8, 64, 300, 1460}) {
    auto enc = Encoder::New(WithMax(max));
    ASSERT_TRUE(enc);
    Decoder dec;
    for (int round = 0; round < 12; ++round) {
      std::vector<std::size_t> slices;
      for (int i = 0; i <= round; ++i) {
        slices.push_back(std::uniform_int_distribution<std::size_t>(1, round % 3 == 0 ? 3000 : 200)(rng));
      }
      const Picture pic = MakePicture(rng, round % 4 == 0, slices);
      auto packets = enc->Encode(pic.frame);
      ASSERT_TRUE(packets);
      std::size_t pos = 0;
      for (std::size_t i = 0; i < packets->size(); ++i) {
        const auto& p = (*packets)[i];
        ASSERT_GT(p.payload.size(), 4u);
        EXPECT_LE(p.payload.size(), max);
        EXPECT_EQ(p.header.payload_type, 32);
        EXPECT_EQ(p.header.marker, i + 1 == packets->size());
        const std::uint32_t h = (std::uint32_t{p.payload[0]} << 24) | (std::uint32_t{p.payload[1]} << 16) |
                                (std::uint32_t{p.payload[2]} << 8) | p.payload[3];
        EXPECT_EQ((h >> 16) & 0x3FF, 341u);                      // TR
        EXPECT_EQ((h >> 8) & 7, 3u);                             // P: B picture
        EXPECT_EQ(h & 0xFF, 0xA3u);                              // FBV/BFC, FFV/FFC
        EXPECT_EQ((h & 0x2000) != 0, round % 4 == 0 && i == 0);  // S
        const std::size_t len = p.payload.size() - 4;
        // B: the packet starts at the frame's start or at a slice; E: it ends at a slice's end.
        const bool starts = pos == 0 || std::find(pic.slice_offsets.begin() + 1, pic.slice_offsets.end(),
                                                  pos) != pic.slice_offsets.end();
        const bool ends = pos + len == pic.frame.size() ||
                          std::find(pic.slice_offsets.begin() + 1, pic.slice_offsets.end(), pos + len) !=
                              pic.slice_offsets.end();
        EXPECT_EQ((h & 0x1000) != 0, starts) << i;
        EXPECT_EQ((h & 0x0800) != 0, ends) << i;
        if (i + 1 < packets->size() && len + 4 < max) {
          // A packet is only left short when the next piece would not fit, or ends a fragment.
          EXPECT_TRUE(ends);
        }
        pos += len;
      }
      auto frames = DecodeAll<Decoder, Bytes>(dec, *packets);
      ASSERT_EQ(frames.size(), 1u) << max << " " << round;
      EXPECT_EQ(frames[0], pic.frame);
    }
  }
}

TEST(MPEG1Video, SmallSlicesShareAPacket) {
  std::mt19937 rng(8);
  const Picture pic = MakePicture(rng, false, {10, 10, 10, 10, 10});
  auto enc = Encoder::New(WithMax(41));
  ASSERT_TRUE(enc);
  auto packets = enc->Encode(pic.frame);
  ASSERT_TRUE(packets);
  // The picture header with the first slice (23 bytes) and one more slice (14) fill 37 bytes;
  // then two slices, then one.
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_EQ((*packets)[0].payload.size(), 4u + 23 + 14);
  EXPECT_EQ((*packets)[1].payload.size(), 4u + 28);
  EXPECT_EQ((*packets)[2].payload.size(), 4u + 14);
}

TEST(MPEG1Video, DecodesGStreamerMPEG2Packets) {
  Decoder dec;
  auto frames = DecodeAll<Decoder, Bytes>(dec, testing::ReadPacketFixture("mpeg2video.rtp"));
  // Eight pictures: GStreamer's payloader marked only the end of its buffers, two of which hold
  // two pictures each.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0][3], 0xB3);
  for (const Bytes& f : frames) {
    ASSERT_GE(f.size(), 4u);
    EXPECT_TRUE(f[0] == 0 && f[1] == 0 && f[2] == 1 && (f[3] == 0xB3 || f[3] == 0xB8 || f[3] == 0x00));
  }
}

TEST(MPEG1Video, SkipsMPEG2HeaderExtensions) {
  const std::vector<std::uint8_t> picture{0, 0, 1, 0, 9};
  struct Case {
    std::vector<std::uint8_t> headers;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {{0x04, 0, 0, 0, 0x00, 0, 0, 0x00}, true},                          // T: extension header
           {{0x04, 0, 0, 0, 0x00, 0, 0, 0x01, 1, 2, 3, 4}, true},              // with composite display
           {{0x04, 0, 0, 0, 0x40, 0, 0, 0x00, 2, 0, 0, 0, 5, 6, 7, 8}, true},  // with 8 bytes of extensions
           {{0x04, 0, 0, 0, 0x40, 0, 0, 0x00, 0}, false},                      // extensions of length 0
           {{0x04, 0, 0, 0, 0x40, 0, 0, 0x00, 9}, false},  // extensions beyond the payload
       }) {
    std::vector<std::uint8_t> payload = c.headers;
    payload.insert(payload.end(), picture.begin(), picture.end());
    Decoder dec;
    Bytes frame;
    auto st = dec.Decode(Packet(1, true, payload), frame);
    ASSERT_EQ(st.has_value(), c.valid) << ::testing::PrintToString(c.headers);
    if (c.valid) {
      EXPECT_EQ(frame, Bytes(picture));
    }
  }
  Decoder dec;
  Bytes frame;
  EXPECT_FALSE(dec.Decode(Packet(1, true, {0x04, 0, 0, 0, 0x00, 0}), frame));  // extension header cut short
}

TEST(MPEG1Video, IncompleteFramesAndLosses) {
  Decoder dec;
  Bytes frame;
  const std::vector<std::uint8_t> h{0, 0, 0, 0};
  auto with = [&](std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> p = h;
    p.insert(p.end(), data.begin(), data.end());
    return p;
  };
  EXPECT_EQ(*dec.Decode(Packet(1, false, with({0, 0, 1, 5, 1})), frame), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(2, true, with({7})), frame), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(3, false, with({0, 0, 1, 0xB3, 1})), frame), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(5, false, with({0, 0, 1, 1, 2})), frame));
  EXPECT_EQ(*dec.Decode(Packet(6, true, with({3})), frame), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(7, false, with({0, 0, 1, 0, 1})), frame), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(8, true, with({0, 0, 1, 1, 2})), frame), DecodeStatus::kComplete);
  EXPECT_EQ(frame, Bytes::Of({0, 0, 1, 0, 1, 0, 0, 1, 1, 2}));
  // A frame's headers spread over several packets.
  EXPECT_EQ(*dec.Decode(Packet(9, false, with({0, 0, 1, 0xB3, 1})), frame), DecodeStatus::kNeedMore);
  EXPECT_EQ(*dec.Decode(Packet(10, false, with({0, 0, 1, 0xB8, 2})), frame), DecodeStatus::kNeedMore);
  EXPECT_EQ(*dec.Decode(Packet(11, false, with({0, 0, 1, 0x00, 3})), frame), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(12, true, with({0, 0, 1, 0x01, 4})), frame), DecodeStatus::kComplete);
  EXPECT_EQ(frame.size(), 20u);
  // A gap before a packet that begins a frame: the loss is reported and the new frame kept.
  EXPECT_EQ(*dec.Decode(Packet(13, false, with({0, 0, 1, 0x00, 1})), frame), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(15, false, with({0, 0, 1, 0x00, 5})), frame));
  ASSERT_EQ(*dec.Decode(Packet(16, true, with({6})), frame), DecodeStatus::kComplete);
  EXPECT_EQ(frame, Bytes::Of({0, 0, 1, 0, 5, 6}));

  EXPECT_FALSE(dec.Decode(Packet(17, true, h), frame));
  EXPECT_FALSE(dec.Decode(Packet(18, true, {0, 0}), frame));
}

}  // namespace
}  // namespace corvane::media::codec::mpeg1video
