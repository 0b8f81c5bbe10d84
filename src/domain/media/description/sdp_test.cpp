#include <gtest/gtest.h>

#include "domain/media/description/session.h"
#include "domain/media/testdata/captures.h"

namespace corvane::media::description {
namespace {

template <typename T>
const T* As(const std::shared_ptr<format::Format>& f) {
  return dynamic_cast<const T*>(f.get());
}

TEST(SDP, ReadsTheCapturesDescription) {
  const auto text = testdata::ReadFile("captures.sdp");
  auto s = ParseSDP(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->title, "Test captures");
  EXPECT_EQ((*s)->base_url, "*");
  ASSERT_EQ((*s)->medias.size(), 7u);
  const auto& m = (*s)->medias;

  auto* h264 = As<format::H264>(m[0]->formats.at(0));
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(m[0]->type, "video");
  EXPECT_EQ(m[0]->control, "trackID=0");
  EXPECT_EQ(m[0]->profile, "RTP/AVP");
  EXPECT_FALSE(m[0]->HasFeedback());
  EXPECT_EQ(h264->packetization_mode, 1);
  EXPECT_EQ(h264->PayloadType(), 96);
  auto p = h264->SafeParams();
  ASSERT_EQ(p.sps.size(), 27u);
  EXPECT_EQ(p.sps[0] & 0x1F, 7);
  EXPECT_EQ(p.pps, Bytes::Of({0x68, 0xce, 0x3c, 0x80}));

  auto* h265 = As<format::H265>(m[1]->formats.at(0));
  ASSERT_NE(h265, nullptr);
  auto p5 = h265->SafeParams();
  EXPECT_EQ((p5.vps[0] >> 1) & 0x3F, 32);
  EXPECT_EQ((p5.sps[0] >> 1) & 0x3F, 33);
  EXPECT_EQ((p5.pps[0] >> 1) & 0x3F, 34);

  auto* opus = As<format::Opus>(m[2]->formats.at(0));
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->channel_count, 2);
  EXPECT_EQ(opus->ClockRate(), 48000);

  auto* aac = As<format::MPEG4Audio>(m[3]->formats.at(0));
  ASSERT_NE(aac, nullptr);
  EXPECT_FALSE(aac->latm);
  EXPECT_EQ(aac->size_length, 13);
  EXPECT_EQ(aac->index_length, 3);
  EXPECT_EQ(aac->index_delta_length, 3);
  EXPECT_EQ(aac->config, Bytes::Of({0x12, 0x10, 0x56, 0xe5, 0x00}));
  EXPECT_EQ(aac->ClockRate(), 44100);

  auto* latm = As<format::MPEG4Audio>(m[4]->formats.at(0));
  ASSERT_NE(latm, nullptr);
  EXPECT_TRUE(latm->latm);
  EXPECT_FALSE(latm->cpresent);

  auto* pcmu = As<format::G711>(m[5]->formats.at(0));
  ASSERT_NE(pcmu, nullptr);
  EXPECT_TRUE(pcmu->mulaw);
  EXPECT_EQ(pcmu->sample_rate, 8000);
  EXPECT_EQ(pcmu->channel_count, 1);

  auto* l16 = As<format::LPCM>(m[6]->formats.at(0));
  ASSERT_NE(l16, nullptr);
  EXPECT_EQ(l16->bit_depth, 16);
  EXPECT_EQ(l16->sample_rate, 16000);
  EXPECT_EQ(l16->channel_count, 2);
}

TEST(SDP, ChoosesFormatsByNameAndStaticType) {
  struct Case {
    const char* media;
    int pt;
    const char* rtpmap;
    const char* fmtp;
    format::Kind kind;
    const char* text;  // FormatToString
  };
  const Case cases[] = {
      {"audio", 0, "", "", format::Kind::kG711, "G711/pt=0/clock=8000"},
      {"audio", 8, "", "", format::Kind::kG711, "G711/pt=8/clock=8000"},
      {"audio", 9, "", "", format::Kind::kG722, "G722/pt=9/clock=8000"},
      {"audio", 11, "", "", format::Kind::kLPCM, "LPCM/pt=11/clock=44100"},
      {"audio", 14, "", "", format::Kind::kMPEG1Audio, "MPEG-1/2 Audio/pt=14/clock=90000"},
      {"video", 26, "", "", format::Kind::kMJPEG, "M-JPEG/pt=26/clock=90000"},
      {"video", 32, "", "", format::Kind::kMPEG1Video, "MPEG-1/2 Video/pt=32/clock=90000"},
      {"video", 97, "VP8/90000", "", format::Kind::kVP8, "VP8/pt=97/clock=90000"},
      {"video", 98, "vp9/90000", "profile-id=2", format::Kind::kVP9, "VP9/pt=98/clock=90000"},
      {"video", 99, "AV1/90000", "", format::Kind::kAV1, "AV1/pt=99/clock=90000"},
      {"video", 100, "MP4V-ES/90000", "config=000001B0", format::Kind::kMPEG4Video,
       "MPEG-4 Video/pt=100/clock=90000"},
      {"audio", 101, "AC3/48000/2", "", format::Kind::kAC3, "AC-3/pt=101/clock=48000"},
      {"audio", 102, "opus/48000/2", "", format::Kind::kOpus, "Opus/pt=102/clock=48000"},
      {"audio", 103, "PCMA/16000/2", "", format::Kind::kG711, "G711/pt=103/clock=16000"},
      {"application", 107, "x-something/1000", "a=b", format::Kind::kGeneric,
       "x-something/pt=107/clock=1000"},
      {"video", 108, "", "", format::Kind::kGeneric, "unknown/pt=108"},
      {"audio", 3, "", "", format::Kind::kGeneric, "GSM/pt=3/clock=8000"},
  };
  for (const auto& c : cases) {
    auto f = MakeFormat(c.media, c.pt, c.rtpmap, c.fmtp);
    ASSERT_TRUE(f) << c.text << ": " << f.error().Message();
    EXPECT_EQ((*f)->GetKind(), c.kind) << c.text;
    EXPECT_EQ(format::FormatToString(f->get()), c.text);
  }
  EXPECT_EQ(format::FormatToString(nullptr), "nil");
}

TEST(SDP, RefusesMalformedDescriptions) {
  const char* cases[] = {
      "",                                                       // no version
      "v=1\r\n",                                                // unknown version
      "v=0\r\nm=video\r\n",                                     // short media line
      "v=0\r\nm=video 0 RTP/AVP 300\r\n",                       // payload type out of range
      "v=0\r\nm=video 0 RTP/AVP x\r\n",                         // not a number
      "v=0\r\nbroken\r\n",                                      // not a line
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\n",  // zero clock rate
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 sprop-parameter-sets=***\r\n",
      "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\na=fmtp:97 "
      "sizelength=13;config=zz\r\n",
      "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\na=fmtp:97 "
      "sizelength=64;config=1190\r\n",
      "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\na=fmtp:97 config=1190\r\n",
      "v=0\r\nm=audio 0 RTP/AVP 98\r\na=rtpmap:98 MP4A-LATM/48000\r\na=fmtp:98 cpresent=0\r\n",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseSDP(c)) << c;
}

TEST(SDP, SkipsMediaWithoutRTPFormats) {
  auto s = ParseSDP("v=0\ns=-\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\nm=audio 0 RTP/AVP 0\n");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ((*s)->medias.size(), 1u);
  EXPECT_EQ((*s)->medias[0]->type, "audio");
}

}  // namespace
}  // namespace corvane::media::description
