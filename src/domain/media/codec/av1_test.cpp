#include "domain/media/codec/av1.h"

#include <gtest/gtest.h>

#include "domain/media/codec/payload_test_support.h"

namespace corvane::media::codec::av1 {
namespace {

using testing::DecodeAll;
using testing::LEB128;
using testing::Packet;
constexpr auto WithMax = testing::WithMax<EncoderOptions>;

// An OBU without size field: header (with extension when asked), then `size` random bytes.
Bytes OBU(std::mt19937& rng, std::uint8_t type, std::size_t size, bool extension = false) {
  std::vector<std::uint8_t> v{static_cast<std::uint8_t>((type << 3) | (extension ? 0x04 : 0))};
  if (extension) v.push_back(0x28);
  const Bytes body = testing::RandomBytes(rng, size);
  v.insert(v.end(), body.begin(), body.end());
  return Bytes(std::move(v));
}

TEST(AV1, LEB128) {
  for (std::uint32_t v : {0u, 1u, 127u, 128u, 16383u, 16384u, 0xFFFFFFFFu}) {
    auto bytes = LEB128(v);
    EXPECT_EQ(LEB128Size(v), bytes.size());
    auto r = ReadLEB128(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, v);
    EXPECT_EQ(r->second, bytes.size());
  }
  EXPECT_FALSE(ReadLEB128(std::vector<std::uint8_t>{0x80, 0x80}));                    // truncated
  EXPECT_FALSE(ReadLEB128(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));  // above 32 bits
  EXPECT_FALSE(ReadLEB128(std::vector<std::uint8_t>(9, 0x80)));                       // longer than 8 bytes
  // Redundant continuation bytes are allowed within 8 bytes.
  EXPECT_EQ(ReadLEB128(std::vector<std::uint8_t>{0x81, 0x80, 0x00})->first, 1u);
}

TEST(AV1, RoundTripsTemporalUnitsOfManySizes) {
  std::mt19937 rng(4);
  for (std::size_t max : {4, 5, 130, 1460}) {
    auto enc = Encoder::New(WithMax(max));
    ASSERT_TRUE(enc);
    Decoder dec;
    for (int round = 0; round < 30; ++round) {
      std::vector<Bytes> tu;
      const bool key = round % 5 == 0;
      if (key) tu.push_back(OBU(rng, kSequenceHeader, 11));
      const int count = 1 + round % 4;
      for (int i = 0; i < count; ++i) {
        const std::size_t size =
            std::uniform_int_distribution<std::size_t>(0, round % 3 == 0 ? 9000 : 300)(rng);
        tu.push_back(OBU(rng, i % 2 ? kFrame : kMetadata, size, round % 7 == 3));
      }
      auto packets = enc->Encode(tu);
      ASSERT_TRUE(packets);
      for (std::size_t i = 0; i < packets->size(); ++i) {
        const auto& p = (*packets)[i];
        EXPECT_LE(p.payload.size(), max);
        EXPECT_EQ(p.header.marker, i + 1 == packets->size());
        EXPECT_EQ((p.payload[0] & 0x08) != 0, key && i == 0);  // N
        if (i + 1 < packets->size()) {
          // Z of a packet is Y of the one before.
          EXPECT_EQ(((*packets)[i + 1].payload[0] & 0x80) != 0, (p.payload[0] & 0x40) != 0);
        }
      }
      EXPECT_EQ((*packets)[0].payload[0] & 0x80, 0);
      EXPECT_EQ(packets->back().payload[0] & 0x40, 0);
      for (auto& p : *packets) p.header.timestamp = static_cast<std::uint32_t>(round * 3000);
      auto tus = DecodeAll<Decoder, std::vector<Bytes>>(dec, *packets);
      ASSERT_EQ(tus.size(), 1u) << "max " << max << " round " << round;
      EXPECT_EQ(tus[0], tu);
    }
  }
}

TEST(AV1, SendsOBUsWithoutSizeFieldsAndTemporalDelimiters) {
  std::mt19937 rng(5);
  auto enc = Encoder::New(WithMax(1460));
  ASSERT_TRUE(enc);
  // One element holding a temporal delimiter and two OBUs with size fields, as a low-overhead
  // bitstream carries them, then a tile list, then an OBU without size field.
  const Bytes body1 = testing::RandomBytes(rng, 200), body2 = testing::RandomBytes(rng, 3);
  std::vector<std::uint8_t> element{0x12, 0x00};
  element.push_back((kSequenceHeader << 3) | 0x02);
  for (auto b : LEB128(200)) element.push_back(b);
  element.insert(element.end(), body1.begin(), body1.end());
  element.push_back((kFrame << 3) | 0x04 | 0x02);
  element.push_back(0x10);
  for (auto b : LEB128(3)) element.push_back(b);
  element.insert(element.end(), body2.begin(), body2.end());
  const Bytes plain = OBU(rng, kFrame, 50);
  auto packets = enc->Encode({Bytes(element), Bytes::Of({(kTileList << 3), 1, 2}), plain});
  ASSERT_TRUE(packets);
  Decoder dec;
  auto tus = DecodeAll<Decoder, std::vector<Bytes>>(dec, *packets);
  ASSERT_EQ(tus.size(), 1u);
  std::vector<std::uint8_t> seq{kSequenceHeader << 3};
  seq.insert(seq.end(), body1.begin(), body1.end());
  std::vector<std::uint8_t> frame{(kFrame << 3) | 0x04, 0x10};
  frame.insert(frame.end(), body2.begin(), body2.end());
  EXPECT_EQ(tus[0], (std::vector<Bytes>{Bytes(seq), Bytes(frame), plain}));

  // Nothing left to send, or malformed OBUs.
  EXPECT_FALSE(enc->Encode({Bytes::Of({0x12, 0x00})}));
  EXPECT_FALSE(enc->Encode({Bytes::Of({0x80, 1})}));                     // forbidden bit
  EXPECT_FALSE(enc->Encode({Bytes::Of({(kFrame << 3) | 0x02, 5, 1})}));  // size beyond the element
  EXPECT_FALSE(enc->Encode({Bytes::Of({(kFrame << 3) | 0x04})}));        // extension byte missing
}

TEST(AV1, DecodesEveryElementCountForm) {
  // W = 1, 2 and 3: the last element takes the rest of the payload without a length.
  Decoder dec;
  std::vector<Bytes> tu;
  ASSERT_EQ(*dec.Decode(Packet(1, true, {0x10, 0x30, 1, 2}, 10), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 1, 2})}));
  ASSERT_EQ(*dec.Decode(Packet(2, true, {0x20, 2, 0x30, 1, 0x28, 7}, 20), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 1}), Bytes::Of({0x28, 7})}));
  ASSERT_EQ(*dec.Decode(Packet(3, true, {0x30, 1, 0x30, 1, 0x28, 0x08, 9}, 30), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30}), Bytes::Of({0x28}), Bytes::Of({0x08, 9})}));
  // The temporal delimiter (0x12) is dropped by the receiver too.
  ASSERT_EQ(*dec.Decode(Packet(4, true, {0x00, 1, 0x12, 2, 0x30, 5}, 40), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 5})}));
}

TEST(AV1, RefusesMalformedPackets) {
  for (auto payload : std::vector<std::vector<std::uint8_t>>{
           {},
           {0x00},           // aggregation header only
           {0x00, 5, 0x30},  // length beyond the payload
           {0x00, 0x80},     // truncated length
           {0x00, 0, 0x30},  // empty element
           {0x30, 1, 0x30},  // W = 3 but one element
           {0x40, 1, 0x30},  // a marked packet that ends inside an OBU
           {0x00, 1, 0x12},  // only a temporal delimiter
       }) {
    Decoder dec;
    std::vector<Bytes> tu;
    EXPECT_FALSE(dec.Decode(Packet(1, true, payload), tu)) << ::testing::PrintToString(payload);
  }
}

TEST(AV1, ReassemblesAnOBUFragmentedOverThreePackets) {
  Decoder dec;
  std::vector<Bytes> tu;
  EXPECT_EQ(*dec.Decode(Packet(1, false, {0x40, 3, 0x30, 1, 2}, 7), tu), DecodeStatus::kNeedMore);
  EXPECT_EQ(*dec.Decode(Packet(2, false, {0xC0, 2, 3, 4}, 7), tu), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(3, true, {0x80, 1, 5, 2, 0x28, 6}, 7), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 1, 2, 3, 4, 5}), Bytes::Of({0x28, 6})}));
  // A fragment that is not continued.
  EXPECT_EQ(*dec.Decode(Packet(4, false, {0x40, 2, 0x30, 1}, 8), tu), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(5, true, {0x00, 2, 0x30, 1}, 8), tu));
}

TEST(AV1, SkipsWhatCannotBeCompletedAndResynchronises) {
  Decoder dec;
  std::vector<Bytes> tu;
  // Joining in the middle of a unit: its rest is passed over up to the marker.
  EXPECT_EQ(*dec.Decode(Packet(1, false, {0x80, 2, 1, 2}, 100), tu), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(2, true, {0x00, 2, 0x30, 3}, 100), tu), DecodeStatus::kNonStartingFragment);
  ASSERT_EQ(*dec.Decode(Packet(3, true, {0x00, 2, 0x30, 4}, 200), tu), DecodeStatus::kComplete);

  // A packet lost inside a unit: reported once, the unit's rest is skipped.
  EXPECT_EQ(*dec.Decode(Packet(4, false, {0x00, 2, 0x30, 5}, 300), tu), DecodeStatus::kNeedMore);
  auto lost = dec.Decode(Packet(6, false, {0x00, 2, 0x30, 6}, 300), tu);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "discarding frame since a RTP packet is missing");
  EXPECT_EQ(*dec.Decode(Packet(7, true, {0x00, 2, 0x30, 7}, 300), tu), DecodeStatus::kNonStartingFragment);
  ASSERT_EQ(*dec.Decode(Packet(8, true, {0x00, 2, 0x30, 8}, 400), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 8})}));

  // The marked packet of a unit lost: the next unit starts cleanly and is kept.
  EXPECT_EQ(*dec.Decode(Packet(9, false, {0x00, 2, 0x30, 9}, 500), tu), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(11, true, {0x00, 2, 0x30, 11}, 600), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 11})}));

  // While skipping, a unit with a new timestamp that starts cleanly ends the skip.
  EXPECT_EQ(*dec.Decode(Packet(12, false, {0x00, 2, 0x30, 12}, 700), tu), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(14, false, {0x40, 2, 0x30, 14}, 700), tu));
  ASSERT_EQ(*dec.Decode(Packet(16, true, {0x00, 2, 0x30, 16}, 800), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 16})}));
}

TEST(AV1, RefusesTooManyOBUs) {
  Decoder dec;
  std::vector<Bytes> tu;
  std::vector<std::uint8_t> payload{0x00};
  for (int i = 0; i < 100; ++i) payload.insert(payload.end(), {1, 0x30});
  base::Status failed = base::Ok();
  for (std::uint16_t seq = 0; seq < 3; ++seq) {
    auto st = dec.Decode(Packet(seq, seq == 2, payload, 1), tu);
    if (!st) failed = base::Fail(st.error());
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "OBU count exceeds maximum allowed (256)");
}

}  // namespace
}  // namespace corvane::media::codec::av1
