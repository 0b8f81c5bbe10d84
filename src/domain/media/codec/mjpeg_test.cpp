#include "domain/media/codec/mjpeg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "domain/media/codec/payload_test_support.h"

namespace corvane::media::codec::mjpeg {
namespace {

using testing::DecodeAll;
using testing::Packet;
constexpr auto WithMax = testing::WithMax<EncoderOptions>;

// The segments of a JPEG file up to SOS by marker (the last of each kind), and the data after SOS.
struct Parsed {
  std::map<std::uint8_t, std::vector<std::uint8_t>> segments;
  std::vector<std::vector<std::uint8_t>> dqt;  // every DQT segment's body
  std::vector<std::uint8_t> scan;
};

Parsed Parse(const Bytes& jpeg) {
  Parsed out;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    EXPECT_EQ(jpeg[pos], 0xFF);
    const std::uint8_t marker = jpeg[pos + 1];
    const std::size_t len = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    std::vector<std::uint8_t> body(jpeg.begin() + pos + 4, jpeg.begin() + pos + 2 + len);
    if (marker == 0xDB) out.dqt.push_back(body);
    out.segments[marker] = body;
    pos += 2 + len;
    if (marker == 0xDA) {
      out.scan.assign(jpeg.begin() + pos, jpeg.end());
      break;
    }
  }
  return out;
}

// The 64-entry tables of all DQT segments, by table id.
std::map<int, std::vector<std::uint8_t>> Tables(const Parsed& p) {
  std::map<int, std::vector<std::uint8_t>> out;
  for (const auto& seg : p.dqt) {
    for (std::size_t i = 0; i + 65 <= seg.size(); i += 65)
      out[seg[i] & 0x0F].assign(seg.begin() + i + 1, seg.begin() + i + 65);
  }
  return out;
}

Bytes FixtureJPEG() {
  auto v = testing::ReadFixture("frame.jpg");
  return Bytes(std::move(v));
}

TEST(MJPEG, TablesOfAQFactorMatchLibjpegQuality) {
  // frame.jpg was made by jpegenc (libjpeg) at quality 70.
  const auto tables = Tables(Parse(FixtureJPEG()));
  ASSERT_EQ(tables.size(), 2u);
  const QuantizationTables t = MakeTables(70);
  EXPECT_EQ(tables.at(0), std::vector<std::uint8_t>(t.luma.begin(), t.luma.end()));
  EXPECT_EQ(tables.at(1), std::vector<std::uint8_t>(t.chroma.begin(), t.chroma.end()));
  // Q 50 is the base table; the ends of the range clamp to 1 and 255.
  EXPECT_EQ(MakeTables(50).luma[0], 16);
  EXPECT_EQ(MakeTables(50).chroma[63], 99);
  EXPECT_EQ(MakeTables(99).luma[0], 1);
  EXPECT_EQ(MakeTables(1).luma[63], 255);
  EXPECT_EQ(MakeTables(0).luma, MakeTables(1).luma);
}

TEST(MJPEG, CarriesAJPEGFrameAndRebuildsIt) {
  const Bytes jpeg = FixtureJPEG();
  const Parsed original = Parse(jpeg);
  for (std::size_t max : {273, 400, 1460}) {
    auto enc = Encoder::New(WithMax(max));
    ASSERT_TRUE(enc);
    auto packets = enc->Encode(jpeg);
    ASSERT_TRUE(packets);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < packets->size(); ++i) {
      const Bytes& p = (*packets)[i].payload;
      EXPECT_LE(p.size(), max);
      EXPECT_EQ((*packets)[i].header.payload_type, 26);
      EXPECT_EQ((*packets)[i].header.marker, i + 1 == packets->size());
      EXPECT_EQ((std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3], offset);
      EXPECT_EQ(p[4], 1);    // 4:2:0
      EXPECT_EQ(p[5], 255);  // tables in band
      EXPECT_EQ(p[6], 20);   // 160 / 8
      EXPECT_EQ(p[7], 15);   // 120 / 8
      std::size_t header = 8;
      if (i == 0) {
        EXPECT_EQ(p[9], 0);  // 8-bit tables
        EXPECT_EQ((p[10] << 8) | p[11], 128);
        header += 4 + 128;
      }
      offset += p.size() - header;
    }
    EXPECT_EQ(offset, original.scan.size());

    Decoder dec;
    auto frames = DecodeAll<Decoder, Bytes>(dec, *packets);
    ASSERT_EQ(frames.size(), 1u);
    const Parsed rebuilt = Parse(frames[0]);
    EXPECT_EQ(rebuilt.scan, original.scan);
    EXPECT_EQ(Tables(rebuilt), Tables(original));
    // SOF0: 8 bits, 120x160, three components, Y sampled 2x2.
    const auto& sof = rebuilt.segments.at(0xC0);
    EXPECT_EQ(sof, (std::vector<std::uint8_t>{8, 0, 120, 0, 160, 3, 0, 0x22, 0, 1, 0x11, 1, 2, 0x11, 1}));
    EXPECT_EQ(rebuilt.segments.count(0xDD), 0u);
  }
}

TEST(MJPEG, DecodedPixelsMatchTheOriginal) {
  if (!testing::HaveGStreamer({"jpegdec", "jpegparse"})) GTEST_SKIP() << "GStreamer missing";
  const Bytes jpeg = FixtureJPEG();
  auto enc = Encoder::New(WithMax(400));
  ASSERT_TRUE(enc);
  auto packets = enc->Encode(jpeg);
  ASSERT_TRUE(packets);
  Decoder dec;
  auto frames = DecodeAll<Decoder, Bytes>(dec, *packets);
  ASSERT_EQ(frames.size(), 1u);

  testing::TempDir dir;
  std::ofstream(dir.path() / "a.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  std::ofstream(dir.path() / "b.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(frames[0].data()), static_cast<std::streamsize>(frames[0].size()));
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(
        testing::RunGStreamer("filesrc location=" + (dir.path() / (std::string(name) + ".jpg")).string() +
                              " ! jpegparse ! jpegdec ! video/x-raw,format=I420 ! filesink location=" +
                              (dir.path() / (std::string(name) + ".yuv")).string()));
  }
  std::ifstream a(dir.path() / "a.yuv", std::ios::binary), b(dir.path() / "b.yuv", std::ios::binary);
  const std::vector<char> pa{std::istreambuf_iterator<char>(a), {}},
      pb{std::istreambuf_iterator<char>(b), {}};
  EXPECT_EQ(pa.size(), 160u * 120 * 3 / 2);
  EXPECT_TRUE(pa == pb);
}

TEST(MJPEG, RestartIntervalsTravelInTheRestartHeader) {
  // frame.jpg with a DRI segment put before its SOS.
  const Bytes jpeg = FixtureJPEG();
  std::vector<std::uint8_t> v = jpeg.ToVector();
  std::size_t sos = 2;
  while (!(v[sos] == 0xFF && v[sos + 1] == 0xDA)) sos += 2 + ((v[sos + 2] << 8) | v[sos + 3]);
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(sos), {0xFF, 0xDD, 0x00, 0x04, 0x01, 0x2C});
  auto enc = Encoder::New(WithMax(400));
  ASSERT_TRUE(enc);
  auto packets = enc->Encode(Bytes(v));
  ASSERT_TRUE(packets);
  for (const auto& p : *packets) {
    EXPECT_EQ(p.payload[4], 65);
    EXPECT_EQ((p.payload[8] << 8) | p.payload[9], 300);
    EXPECT_EQ((p.payload[10] << 8) | p.payload[11], 0xFFFF);
  }
  Decoder dec;
  auto frames = DecodeAll<Decoder, Bytes>(dec, *packets);
  ASSERT_EQ(frames.size(), 1u);
  const Parsed rebuilt = Parse(frames[0]);
  EXPECT_EQ(rebuilt.segments.at(0xDD), (std::vector<std::uint8_t>{0x01, 0x2C}));
  EXPECT_EQ(rebuilt.scan, Parse(jpeg).scan);
}

TEST(MJPEG, EncoderRefusesWhatTheFormatCannotCarry) {
  const std::vector<std::uint8_t> base = FixtureJPEG().ToVector();
  auto find = [&](std::uint8_t marker) {
    std::size_t pos = 2;
    while (base[pos + 1] != marker) pos += 2 + ((base[pos + 2] << 8) | base[pos + 3]);
    return pos;
  };
  auto enc = Encoder::New(WithMax(1460));
  ASSERT_TRUE(enc);
  auto refusal = [&](std::vector<std::uint8_t> v) {
    auto r = enc->Encode(Bytes(std::move(v)));
    return r ? std::string("accepted") : r.error().Message();
  };
  // Offsets in the frame header segment: marker (2), length (2), precision, height, width, count,
  // then id, sampling and table of each component.
  const std::size_t sof = find(0xC0);
  auto v = base;
  v[find(0xC4) + 6] ^= 1;  // a changed Huffman code count
  EXPECT_EQ(refusal(v), "JPEG frames with other than the standard Huffman tables are not supported");
  v = base;
  v[sof + 1] = 0xC2;
  EXPECT_EQ(refusal(v), "only baseline JPEG frames are supported");
  v = base;
  v[sof + 11] = 0x11;  // 4:4:4
  EXPECT_EQ(refusal(v), "only 4:2:2 and 4:2:0 JPEG frames are supported");
  v = base;
  v[sof + 7] = 0x08;  // width 2048
  v[sof + 8] = 0x00;
  EXPECT_EQ(refusal(v), "JPEG frame size 2048x120 is not supported");
  v = base;
  v[sof + 18] = 0;  // Cr with the luma table
  EXPECT_EQ(refusal(v), "JPEG chroma components use different quantization tables");
  v = base;
  v[sof + 15] = 2;  // Cb and Cr with a table that is not there
  v[sof + 18] = 2;
  EXPECT_EQ(refusal(v), "JPEG frame lacks its quantization tables");
  EXPECT_EQ(refusal({0xFF, 0xD8, 0xFF, 0xD9}), "JPEG frame has no image data");
  EXPECT_EQ(refusal({0x00, 0x01, 0x02}), "JPEG frame does not start with SOI");
  v = base;
  v.resize(find(0xDA) + 14);  // nothing after the scan header
  EXPECT_EQ(refusal(v), "JPEG frame has no image data");
  v = base;
  v.resize(sof + 10);
  EXPECT_EQ(refusal(v), "JPEG frame is truncated");
  EXPECT_EQ(refusal(base), "accepted");
}

TEST(MJPEG, DecoderTablesAndLosses) {
  // Type 0 (4:2:2), Q 50, 16x16, one packet: the tables are those of Q 50.
  Decoder dec;
  Bytes jpeg;
  ASSERT_EQ(*dec.Decode(Packet(1, true, {0, 0, 0, 0, 0, 50, 2, 2, 0xAA, 0xFF, 0xD9}), jpeg),
            DecodeStatus::kComplete);
  Parsed p = Parse(jpeg);
  const QuantizationTables t = MakeTables(50);
  EXPECT_EQ(Tables(p).at(0), std::vector<std::uint8_t>(t.luma.begin(), t.luma.end()));
  EXPECT_EQ(Tables(p).at(1), std::vector<std::uint8_t>(t.chroma.begin(), t.chroma.end()));
  EXPECT_EQ(p.segments.at(0xC0)[7], 0x21);
  EXPECT_EQ(p.scan, (std::vector<std::uint8_t>{0xAA, 0xFF, 0xD9}));  // EOI not doubled
  ASSERT_EQ(*dec.Decode(Packet(2, true, {0, 0, 0, 0, 0, 50, 2, 2, 0xAA}), jpeg), DecodeStatus::kComplete);
  EXPECT_EQ(Parse(jpeg).scan, (std::vector<std::uint8_t>{0xAA, 0xFF, 0xD9}));  // EOI added

  // In-band tables of Q 200 are kept for later frames that send none.
  std::vector<std::uint8_t> first{0, 0, 0, 0, 1, 200, 2, 2, 0, 0, 0, 128};
  for (int i = 0; i < 128; ++i) first.push_back(static_cast<std::uint8_t>(i + 1));
  first.push_back(0xAB);
  ASSERT_EQ(*dec.Decode(Packet(3, true, first), jpeg), DecodeStatus::kComplete);
  ASSERT_EQ(*dec.Decode(Packet(4, true, {0, 0, 0, 0, 1, 200, 2, 2, 0, 0, 0, 0, 0xAC}), jpeg),
            DecodeStatus::kComplete);
  EXPECT_EQ(Tables(Parse(jpeg)).at(1)[0], 65);
  auto missing = dec.Decode(Packet(5, true, {0, 0, 0, 0, 1, 201, 2, 2, 0, 0, 0, 0, 0xAC}), jpeg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "quantization tables of Q 201 were not received");
  // 16-bit tables.
  std::vector<std::uint8_t> wide{0, 0, 0, 0, 1, 255, 2, 2, 0, 3, 1, 0};
  for (int i = 0; i < 256; ++i) wide.push_back(static_cast<std::uint8_t>(i));
  wide.push_back(0xAD);
  ASSERT_EQ(*dec.Decode(Packet(6, true, wide), jpeg), DecodeStatus::kComplete);
  p = Parse(jpeg);
  EXPECT_EQ(p.segments.count(0xC1), 1u);
  EXPECT_EQ(p.dqt[0][0], 0x10);
  EXPECT_EQ(p.dqt[0][129], 0x11);

  // Fragments: a continuation without its start, a gap in the offsets.
  EXPECT_EQ(*dec.Decode(Packet(10, true, {0, 0, 0, 5, 1, 50, 2, 2, 1}), jpeg),
            DecodeStatus::kNonStartingFragment);
  EXPECT_EQ(*dec.Decode(Packet(11, false, {0, 0, 0, 0, 1, 50, 2, 2, 1, 2}), jpeg), DecodeStatus::kNeedMore);
  EXPECT_EQ(*dec.Decode(Packet(12, false, {0, 0, 0, 2, 1, 50, 2, 2, 3}), jpeg), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(13, true, {0, 0, 0, 4, 1, 50, 2, 2, 5}), jpeg));
  EXPECT_EQ(*dec.Decode(Packet(14, false, {0, 0, 0, 0, 1, 50, 2, 2, 1, 2}), jpeg), DecodeStatus::kNeedMore);
  EXPECT_FALSE(dec.Decode(Packet(16, true, {0, 0, 0, 2, 1, 50, 2, 2, 3}), jpeg));
  EXPECT_EQ(*dec.Decode(Packet(17, false, {0, 0, 0, 0, 1, 50, 2, 2, 1, 2}), jpeg), DecodeStatus::kNeedMore);
  ASSERT_EQ(*dec.Decode(Packet(18, true, {0, 0, 0, 2, 1, 50, 2, 2, 3}), jpeg), DecodeStatus::kComplete);
  EXPECT_EQ(Parse(jpeg).scan, (std::vector<std::uint8_t>{1, 2, 3, 0xFF, 0xD9}));

  for (auto bad : std::vector<std::vector<std::uint8_t>>{
           {0, 0, 0, 0, 1, 50, 2},                      // short header
           {0, 0, 0, 0, 2, 50, 2, 2, 1},                // type 2
           {0, 0, 0, 0, 129, 50, 2, 2, 1},              // type 129
           {0, 0, 0, 0, 65, 50, 2, 2, 0, 4},            // restart header cut short
           {0, 0, 0, 0, 1, 0, 2, 2, 1},                 // Q 0
           {0, 0, 0, 0, 1, 100, 2, 2, 1},               // Q 100
           {0, 0, 0, 0, 1, 50, 0, 2, 1},                // width 0
           {0, 0, 0, 0, 1, 255, 2, 2, 0, 0, 0, 64, 1},  // tables cut short
           {0, 0, 0, 0, 1, 50, 2, 2},                   // no data
       }) {
    EXPECT_FALSE(dec.Decode(Packet(20, true, bad), jpeg)) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace corvane::media::codec::mjpeg
