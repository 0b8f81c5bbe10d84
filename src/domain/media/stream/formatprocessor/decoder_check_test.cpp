// Our H.264 output, checked by a third-party depacketiser and decoder (GStreamer's rtph264depay and
// avdec_h264) run as a separate process.
#include <gtest/gtest.h>

#include "domain/media/codec/h264.h"
#include "domain/media/stream/formatprocessor/processor.h"
#include "domain/media/stream/gst_tools.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/testdata/captures.h"

namespace corvane::media::formatprocessor {
namespace {

using testing::DecodedFrames;
using testing::FindProgram;
using testing::TempFile;
using testing::WriteFramed;

class DecoderCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_ = FindProgram("gst-launch-1.0");
    if (gst_.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    format_ = std::make_shared<format::H264>();
    format_->payload_type = 96;
    format_->packetization_mode = 1;
    auto p = New(log_.logger, 1472, format_, true);
    ASSERT_TRUE(p);
    processor_ = *p;
  }

  testing::TestLog log_;
  std::string gst_;
  std::shared_ptr<format::H264> format_;
  std::shared_ptr<Processor> processor_;
};

TEST_F(DecoderCheck, RepacketisedCameraStreamDecodes) {
  std::vector<rtp::Packet> out;
  for (auto& pkt : testdata::ReadCapture("h264.rtp")) {
    auto u = processor_->ProcessRTPPacket(pkt, unit::Time{}, 0, true);
    ASSERT_TRUE(u) << u.error().Message();
    for (const auto& p : (*u)->GetRTPPackets()) out.push_back(p);
  }
  TempFile file;
  WriteFramed(file.path(), out);
  EXPECT_EQ(DecodedFrames(gst_, file.path()), 30);
}

TEST_F(DecoderCheck, PacketisedUnitsFromAByteStreamDecode) {
  // Access units of the encoder's byte stream: each begins with its delimiter.
  std::vector<std::vector<Bytes>> aus;
  for (auto& n : testdata::SplitAnnexB(testdata::ReadFile("h264.annexb"))) {
    if (codec::h264::Type(n) == codec::h264::kAccessUnitDelimiter || aus.empty()) aus.emplace_back();
    aus.back().push_back(n);
  }
  ASSERT_EQ(aus.size(), 30u);
  std::vector<rtp::Packet> out;
  for (std::size_t i = 0; i < aus.size(); ++i) {
    unit::H264 u;
    u.PTS = static_cast<std::int64_t>(i) * 6000;
    u.AU = aus[i];
    ASSERT_TRUE(processor_->ProcessUnit(u));
    for (const auto& p : u.RTPPackets) {
      EXPECT_LE(p.MarshalSize(), 1472u);
      out.push_back(p);
    }
  }
  TempFile file;
  WriteFramed(file.path(), out);
  EXPECT_EQ(DecodedFrames(gst_, file.path()), 30);
}

}  // namespace
}  // namespace corvane::media::formatprocessor
