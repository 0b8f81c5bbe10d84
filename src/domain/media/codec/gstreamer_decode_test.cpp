// GStreamer depacketises and decodes what our packetisers make of its own captures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "domain/media/codec/ac3.h"
#include "domain/media/codec/av1.h"
#include "domain/media/codec/mjpeg.h"
#include "domain/media/codec/mpeg1audio.h"
#include "domain/media/codec/mpeg1video.h"
#include "domain/media/codec/mpeg4video.h"
#include "domain/media/codec/payload_test_support.h"
#include "domain/media/codec/vp8.h"
#include "domain/media/codec/vp9.h"

namespace corvane::media::codec {
namespace {

using testing::DecodeAll;

struct Case;
// Decodes the case's fixture with our depacketiser, packetises it again with our packetiser and
// writes what GStreamer reads to `in`.
using Repacketise = void (*)(const Case& c, const std::filesystem::path& in);

struct Case {
  const char* name;
  std::vector<std::string> elements;  // skipped when one is not installed
  const char* fixture;
  std::size_t frames;  // what our depacketiser makes of the fixture
  Repacketise repacketise;
  std::size_t payload_max_size;
  std::uint32_t frame_interval;  // RTP timestamp step; unused where the packetiser stamps frames itself
  const char* caps;              // of the input file
  const char* tail;              // the pipeline between the caps and the output file
  std::uintmax_t output_size;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every frame packetised on its own, stamped frame_interval apart.
template <typename Decoder, typename Encoder, typename Options>
void EachFrame(const Case& c, const std::filesystem::path& in) {
  Decoder dec;
  auto frames = DecodeAll<Decoder, Bytes>(dec, testing::ReadPacketFixture(c.fixture));
  ASSERT_EQ(frames.size(), c.frames);
  auto enc = Encoder::New(testing::WithMax<Options>(c.payload_max_size));
  ASSERT_TRUE(enc);
  std::vector<rtp::Packet> out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto packets = enc->Encode(frames[i]);
    ASSERT_TRUE(packets) << packets.error().Message();
    for (auto& p : *packets) {
      p.header.timestamp = static_cast<std::uint32_t>(c.frame_interval * i);
      out.push_back(std::move(p));
    }
  }
  testing::WritePacketStream(in, out);
}

// All frames given to the packetiser at once; it groups and stamps them.
template <typename Decoder, typename Encoder, typename Options>
void AllFrames(const Case& c, const std::filesystem::path& in) {
  Decoder dec;
  const auto frames =
      testing::Flatten(DecodeAll<Decoder, std::vector<Bytes>>(dec, testing::ReadPacketFixture(c.fixture)));
  ASSERT_EQ(frames.size(), c.frames);
  auto enc = Encoder::New(testing::WithMax<Options>(c.payload_max_size));
  ASSERT_TRUE(enc);
  auto packets = enc->Encode(frames);
  ASSERT_TRUE(packets);
  testing::WritePacketStream(in, *packets);
}

// The temporal units of av1.tu, each behind a 32-bit big-endian length.
std::vector<std::vector<std::uint8_t>> FixtureTemporalUnits(const char* fixture) {
  const std::vector<std::uint8_t> data = testing::ReadFixture(fixture);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t pos = 0; pos + 4 <= data.size();) {
    const std::size_t len = (std::size_t{data[pos]} << 24) | (std::size_t{data[pos + 1]} << 16) |
                            (std::size_t{data[pos + 2]} << 8) | data[pos + 3];
    out.emplace_back(data.begin() + pos + 4, data.begin() + pos + 4 + len);
    pos += 4 + len;
  }
  return out;
}

// The OBUs of a low-overhead bitstream temporal unit, without size fields or temporal delimiters.
std::vector<Bytes> SplitLowOverhead(const std::vector<std::uint8_t>& tu) {
  std::vector<Bytes> out;
  for (std::size_t pos = 0; pos < tu.size();) {
    const std::uint8_t h = tu[pos];
    const std::size_t header = (h & 0x04) ? 2 : 1;
    auto size = av1::ReadLEB128(std::span(tu).subspan(pos + header));
    EXPECT_TRUE(size);
    if (!size) break;
    std::vector<std::uint8_t> obu(tu.begin() + pos, tu.begin() + pos + header);
    obu[0] &= ~0x02;
    const std::size_t body = pos + header + size->second;
    obu.insert(obu.end(), tu.begin() + body, tu.begin() + body + size->first);
    if (((h >> 3) & 0x0F) != av1::kTemporalDelimiter) out.push_back(Bytes(std::move(obu)));
    pos = body + size->first;
  }
  return out;
}

// GStreamer 1.22 has no AV1 depayloader: our packets go through our depacketiser and back into a
// low-overhead bitstream, a temporal delimiter and then every OBU with its size field.
void AV1TemporalUnits(const Case& c, const std::filesystem::path& in) {
  const auto units = FixtureTemporalUnits(c.fixture);
  ASSERT_EQ(units.size(), c.frames);
  auto enc = av1::Encoder::New(testing::WithMax<av1::EncoderOptions>(c.payload_max_size));
  ASSERT_TRUE(enc);
  av1::Decoder dec;
  std::vector<std::vector<Bytes>> received;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto packets = enc->Encode({Bytes(units[i])});
    ASSERT_TRUE(packets);
    EXPECT_GT(packets->size(), 1u);
    EXPECT_EQ(((*packets)[0].payload[0] & 0x08) != 0, i == 0);  // only the first unit has a sequence header
    for (auto& p : *packets) p.header.timestamp = static_cast<std::uint32_t>(c.frame_interval * i);
    auto tus = DecodeAll<av1::Decoder, std::vector<Bytes>>(dec, *packets);
    ASSERT_EQ(tus.size(), 1u);
    EXPECT_EQ(tus[0], SplitLowOverhead(units[i]));
    received.push_back(tus[0]);
  }
  std::ofstream out(in, std::ios::binary);
  for (const auto& tu : received) {
    out.write("\x12\x00", 2);
    for (const Bytes& obu : tu) {
      const std::size_t header = (obu[0] & 0x04) ? 2 : 1;
      std::vector<std::uint8_t> b(obu.begin(), obu.begin() + header);
      b[0] |= 0x02;
      for (auto x : testing::LEB128(static_cast<std::uint32_t>(obu.size() - header))) b.push_back(x);
      b.insert(b.end(), obu.begin() + header, obu.end());
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
  }
}

constexpr std::uintmax_t kI420At160x120 = 160 * 120 * 3 / 2;

const Case kCases[] = {
    {.name = "VP8",
     .elements = {"rtpstreamdepay", "rtpvp8depay", "vp8dec"},
     .fixture = "vp8.rtp",
     .frames = 12,
     .repacketise = &EachFrame<vp8::Decoder, vp8::Encoder, vp8::EncoderOptions>,
     .payload_max_size = 200,
     .frame_interval = 3000,
     .caps = "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=VP8,payload=96",
     .tail = "rtpstreamdepay ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=I420",
     .output_size = 12 * kI420At160x120},
    {.name = "VP9",
     .elements = {"rtpstreamdepay", "rtpvp9depay", "vp9dec"},
     .fixture = "vp9.rtp",
     .frames = 12,
     .repacketise = &EachFrame<vp9::Decoder, vp9::Encoder, vp9::EncoderOptions>,
     .payload_max_size = 120,
     .frame_interval = 3000,
     .caps = "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=VP9,payload=96",
     .tail = "rtpstreamdepay ! rtpvp9depay ! vp9dec ! videoconvert ! video/x-raw,format=I420",
     .output_size = 12 * kI420At160x120},
    {.name = "AV1",
     .elements = {"av1parse", "av1dec"},
     .fixture = "av1.tu",
     .frames = 6,
     .repacketise = &AV1TemporalUnits,
     .payload_max_size = 150,
     .frame_interval = 3000,
     .caps = "video/x-av1,stream-format=obu-stream,alignment=byte",
     .tail = "av1parse ! av1dec ! videoconvert ! video/x-raw,format=I420",
     .output_size = 6 * kI420At160x120},
    {.name = "MPEG4Video",
     .elements = {"rtpstreamdepay", "rtpmp4vdepay", "avdec_mpeg4"},
     .fixture = "mpeg4video.rtp",
     .frames = 6,
     .repacketise = &EachFrame<mpeg4video::Decoder, mpeg4video::Encoder, mpeg4video::EncoderOptions>,
     .payload_max_size = 100,
     .frame_interval = 3000,
     .caps = "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=MP4V-ES,payload=96",
     .tail = "rtpstreamdepay ! rtpmp4vdepay ! avdec_mpeg4 ! videoconvert ! video/x-raw,format=I420",
     .output_size = 6 * kI420At160x120},
    // Six frames holding eight pictures, at 176x144.
    {.name = "MPEG1Video",
     .elements = {"rtpstreamdepay", "rtpmpvdepay", "mpegvideoparse", "avdec_mpeg2video"},
     .fixture = "mpeg2video.rtp",
     .frames = 6,
     .repacketise = &EachFrame<mpeg1video::Decoder, mpeg1video::Encoder, mpeg1video::EncoderOptions>,
     .payload_max_size = 200,
     .frame_interval = 3600,
     .caps = "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=MPV,payload=32",
     .tail = "rtpstreamdepay ! rtpmpvdepay ! mpegvideoparse ! avdec_mpeg2video ! videoconvert ! "
             "video/x-raw,format=I420",
     .output_size = 8 * 176 * 144 * 3 / 2},
    {.name = "MPEG1Audio",
     .elements = {"rtpstreamdepay", "rtpmpadepay", "mpegaudioparse", "avdec_mp2float"},
     .fixture = "mpeg1audio.rtp",
     .frames = 6,
     .repacketise = &AllFrames<mpeg1audio::Decoder, mpeg1audio::Encoder, mpeg1audio::EncoderOptions>,
     .payload_max_size = 300,
     .frame_interval = 0,
     .caps = "application/x-rtp-stream,media=audio,clock-rate=90000,encoding-name=MPA,payload=14",
     .tail = "rtpstreamdepay ! rtpmpadepay ! mpegaudioparse ! avdec_mp2float ! audioconvert ! "
             "audio/x-raw,format=S16LE",
     .output_size = 6 * 1152 * 2 * 2},
    {.name = "AC3",
     .elements = {"rtpstreamdepay", "rtpac3depay", "ac3parse", "avdec_ac3"},
     .fixture = "ac3.rtp",
     .frames = 6,
     .repacketise = &AllFrames<ac3::Decoder, ac3::Encoder, ac3::EncoderOptions>,
     .payload_max_size = 1460,
     .frame_interval = 0,
     .caps = "application/x-rtp-stream,media=audio,clock-rate=48000,encoding-name=AC3,payload=96",
     .tail = "rtpstreamdepay ! rtpac3depay ! ac3parse ! avdec_ac3 ! audioconvert ! "
             "audio/x-raw,format=S16LE,channels=2",
     .output_size = 6 * 1536 * 2 * 2},
    {.name = "MJPEG",
     .elements = {"rtpstreamdepay", "rtpjpegdepay", "jpegdec"},
     .fixture = "mjpeg.rtp",
     .frames = 4,
     .repacketise = &EachFrame<mjpeg::Decoder, mjpeg::Encoder, mjpeg::EncoderOptions>,
     .payload_max_size = 500,
     .frame_interval = 3000,
     .caps = "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=JPEG,payload=26",
     .tail = "rtpstreamdepay ! rtpjpegdepay ! jpegdec ! videoconvert ! video/x-raw,format=I420",
     .output_size = 4 * kI420At160x120},
};

class GStreamerDecodes : public ::testing::TestWithParam<Case> {};

// Our packets are made before the check for GStreamer, so that they are checked without it too.
TEST_P(GStreamerDecodes, OurPackets) {
  const Case& c = GetParam();
  testing::TempDir dir;
  const std::filesystem::path in = dir.path() / "in", out = dir.path() / "out";
  c.repacketise(c, in);
  if (HasFatalFailure()) return;
  if (!testing::HaveGStreamer(c.elements)) GTEST_SKIP() << "GStreamer elements for " << c.name << " missing";
  ASSERT_TRUE(testing::RunGStreamer("filesrc location=" + in.string() + " ! '" + c.caps + "' ! " + c.tail +
                                    " ! filesink location=" + out.string()));
  EXPECT_EQ(std::filesystem::file_size(out), c.output_size);
}

INSTANTIATE_TEST_SUITE_P(PayloadFormats, GStreamerDecodes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corvane::media::codec
