#include "domain/media/codec/av1.h"

#include <gtest/gtest.h>

#include <fstream>

#include "domain/media/codec/payload_test_support.h"

namespace corvane::media::codec::av1 {
namespace {

using testing::DecodeAll;

EncoderOptions WithMax(std::size_t max) {
  EncoderOptions o;
  o.payload_max_size = max;
  return o;
}

rtp::Packet Packet(std::uint16_t seq, std::uint32_t ts, bool marker, std::vector<std::uint8_t> payload) {
  rtp::Packet p;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.marker = marker;
  p.payload = Bytes(std::move(payload));
  return p;
}

// An OBU without size field: header (with extension when asked), then `size` random bytes.
Bytes OBU(std::mt19937& rng, std::uint8_t type, std::size_t size, bool extension = false) {
  std::vector<std::uint8_t> v{static_cast<std::uint8_t>((type << 3) | (extension ? 0x04 : 0))};
  if (extension) v.push_back(0x28);
  const Bytes body = testing::RandomBytes(rng, size);
  v.insert(v.end(), body.begin(), body.end());
  return Bytes(std::move(v));
}

std::vector<std::uint8_t> LEB128(std::uint32_t v) {
  std::vector<std::uint8_t> out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}

// The OBUs of a low-overhead bitstream temporal unit, without size fields or temporal delimiters.
std::vector<Bytes> SplitLowOverhead(const std::vector<std::uint8_t>& tu) {
  std::vector<Bytes> out;
  for (std::size_t pos = 0; pos < tu.size();) {
    const std::uint8_t h = tu[pos];
    const std::size_t header = (h & 0x04) ? 2 : 1;
    auto size = ReadLEB128(std::span(tu).subspan(pos + header));
    EXPECT_TRUE(size);
    if (!size) break;
    std::vector<std::uint8_t> obu(tu.begin() + pos, tu.begin() + pos + header);
    obu[0] &= ~0x02;
    const std::size_t body = pos + header + size->second;
    obu.insert(obu.end(), tu.begin() + body, tu.begin() + body + size->first);
    if (((h >> 3) & 0x0F) != kTemporalDelimiter) out.push_back(Bytes(std::move(obu)));
    pos = body + size->first;
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> FixtureTemporalUnits() {
  const std::vector<std::uint8_t> data = testing::ReadFixture("av1.tu");
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t pos = 0; pos + 4 <= data.size();) {
    const std::size_t len = (std::size_t{data[pos]} << 24) | (std::size_t{data[pos + 1]} << 16) |
                            (std::size_t{data[pos + 2]} << 8) | data[pos + 3];
    out.emplace_back(data.begin() + pos + 4, data.begin() + pos + 4 + len);
    pos += 4 + len;
  }
  return out;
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
  ASSERT_EQ(*dec.Decode(Packet(1, 10, true, {0x10, 0x30, 1, 2}), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 1, 2})}));
  ASSERT_EQ(*dec.Decode(Packet(2, 20, true, {0x20, 2, 0x30, 1, 0x28, 7}), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 1}), Bytes::Of({0x28, 7})}));
  ASSERT_EQ(*dec.Decode(Packet(3, 30, true, {0x30, 1, 0x30, 1, 0x28, 0x08, 9}), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30}), Bytes::Of({0x28}), Bytes::Of({0x08, 9})}));
  // The temporal delimiter (0x12) is dropped by the receiver too.
  ASSERT_EQ(*dec.Decode(Packet(4, 40, true, {0x00, 1, 0x12, 2, 0x30, 5}), tu), DecodeStatus::kComplete);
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
    EXPECT_FALSE(dec.Decode(Packet(1, 0, true, payload), tu)) << ::testing::PrintToString(payload);
  }
}

TEST(AV1, ReassemblesAnOBUFragmentedOverThreePackets) {
  Decoder dec;
  std::vector<Bytes> tu;
  EXPECT_EQ(*dec.Decode(Packet(1, 7, false, {0x40, 3, 0x30, 1, 2}), tu), DecodeStatus::kNeedMore);
  EXPECT_EQ(*dec.Decode(Packet(2, 7, false, {0xC0, 2, 3, 4}), tu), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(3, 7, true, {0x80, 1, 5, 2, 0x28, 6}), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 1, 2, 3, 4, 5}), Bytes::Of({0x28, 6})}));
  // A fragment that is not continued.
  EXPECT_EQ(*dec.Decode(Packet(4, 8, false, {0x40, 2, 0x30, 1}), tu), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(5, 8, true, {0x00, 2, 0x30, 1}), tu));
}

TEST(AV1, SkipsWhatCannotBeCompletedAndResynchronises) {
  Decoder dec;
  std::vector<Bytes> tu;
  // Joining in the middle of a unit: its rest is passed over up to the marker.
  EXPECT_EQ(*dec.Decode(Packet(1, 100, false, {0x80, 2, 1, 2}), tu), DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(2, 100, true, {0x00, 2, 0x30, 3}), tu), DecodeStatus::kNonStartingFragment);
  ASSERT_EQ(*dec.Decode(Packet(3, 200, true, {0x00, 2, 0x30, 4}), tu), DecodeStatus::kComplete);

  // A packet lost inside a unit: reported once, the unit's rest is skipped.
  EXPECT_EQ(*dec.Decode(Packet(4, 300, false, {0x00, 2, 0x30, 5}), tu), DecodeStatus::kNeedMore);
  auto lost = dec.Decode(Packet(6, 300, false, {0x00, 2, 0x30, 6}), tu);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "discarding frame since a RTP packet is missing");
  EXPECT_EQ(*dec.Decode(Packet(7, 300, true, {0x00, 2, 0x30, 7}), tu), DecodeStatus::kNonStartingFragment);
  ASSERT_EQ(*dec.Decode(Packet(8, 400, true, {0x00, 2, 0x30, 8}), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 8})}));

  // The marked packet of a unit lost: the next unit starts cleanly and is kept.
  EXPECT_EQ(*dec.Decode(Packet(9, 500, false, {0x00, 2, 0x30, 9}), tu), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(11, 600, true, {0x00, 2, 0x30, 11}), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 11})}));

  // While skipping, a unit with a new timestamp that starts cleanly ends the skip.
  EXPECT_EQ(*dec.Decode(Packet(12, 700, false, {0x00, 2, 0x30, 12}), tu), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(14, 700, false, {0x40, 2, 0x30, 14}), tu));
  ASSERT_EQ(*dec.Decode(Packet(16, 800, true, {0x00, 2, 0x30, 16}), tu), DecodeStatus::kComplete);
  EXPECT_EQ(tu, (std::vector<Bytes>{Bytes::Of({0x30, 16})}));
}

TEST(AV1, RefusesTooManyOBUs) {
  Decoder dec;
  std::vector<Bytes> tu;
  std::vector<std::uint8_t> payload{0x00};
  for (int i = 0; i < 100; ++i) payload.insert(payload.end(), {1, 0x30});
  base::Status failed = base::Ok();
  for (std::uint16_t seq = 0; seq < 3; ++seq) {
    auto st = dec.Decode(Packet(seq, 1, seq == 2, payload), tu);
    if (!st) failed = base::Fail(st.error());
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "OBU count exceeds maximum allowed (256)");
}

TEST(AV1, CarriesRealTemporalUnitsThatAV1DecDecodes) {
  const auto units = FixtureTemporalUnits();
  ASSERT_EQ(units.size(), 6u);
  auto enc = Encoder::New(WithMax(150));
  ASSERT_TRUE(enc);
  Decoder dec;
  std::vector<std::vector<Bytes>> received;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto packets = enc->Encode({Bytes(units[i])});
    ASSERT_TRUE(packets);
    EXPECT_GT(packets->size(), 1u);
    EXPECT_EQ(((*packets)[0].payload[0] & 0x08) != 0, i == 0);  // only the first unit has a sequence header
    for (auto& p : *packets) p.header.timestamp = static_cast<std::uint32_t>(3000 * i);
    auto tus = DecodeAll<Decoder, std::vector<Bytes>>(dec, *packets);
    ASSERT_EQ(tus.size(), 1u);
    EXPECT_EQ(tus[0], SplitLowOverhead(units[i]));
    received.push_back(tus[0]);
  }

  if (!testing::HaveGStreamer({"av1parse", "av1dec"})) GTEST_SKIP() << "GStreamer AV1 missing";
  // Back into a low-overhead bitstream: a temporal delimiter, then every OBU with its size field.
  testing::TempDir dir;
  {
    std::ofstream out(dir.path() / "in.obu", std::ios::binary);
    for (const auto& tu : received) {
      out.write("\x12\x00", 2);
      for (const Bytes& obu : tu) {
        const std::size_t header = (obu[0] & 0x04) ? 2 : 1;
        std::vector<std::uint8_t> b(obu.begin(), obu.begin() + header);
        b[0] |= 0x02;
        for (auto x : LEB128(static_cast<std::uint32_t>(obu.size() - header))) b.push_back(x);
        b.insert(b.end(), obu.begin() + header, obu.end());
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      }
    }
  }
  ASSERT_TRUE(
      testing::RunGStreamer("filesrc location=" + (dir.path() / "in.obu").string() +
                            " ! 'video/x-av1,stream-format=obu-stream,alignment=byte' ! av1parse ! av1dec"
                            " ! videoconvert ! video/x-raw,format=I420 ! filesink location=" +
                            (dir.path() / "out.yuv").string()));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "out.yuv"), 6u * 160 * 120 * 3 / 2);
}

}  // namespace
}  // namespace corvane::media::codec::av1
