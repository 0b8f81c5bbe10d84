// H.264 cameras of several shapes, encoded by GStreamer (x264enc, rtph264pay), carried through a
// stream to readers, and decoded by GStreamer (rtph264depay, avdec_h264) from what each reader got.
#include <gtest/gtest.h>

#include "domain/media/stream/gst_tools.h"
#include "domain/media/stream/key_frame_cache.h"
#include "domain/media/stream/media_stream.h"
#include "domain/media/stream/no_key_frame_watch.h"
#include "domain/media/stream/test_support.h"
#include "domain/media/testdata/captures.h"

namespace corvane::media::stream {
namespace {

using namespace std::chrono_literals;
using testing::RecordingReader;

struct Shape {
  const char* name;
  int frames;                        // encoded
  std::vector<std::string> encoder;  // x264enc properties and the caps after it
  bool marker;                       // as the payloader sets it; false: cleared on every packet
  int late_join;                     // access units before a second reader starts; 0: none
  std::size_t units;                 // expected by the first reader
  int decoded;                       // frames decoded from the first reader's packets
  int late_decoded_at_least;         // from the second reader's packets
  bool reordered;                    // the B-frame warning is expected
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

const std::vector<std::string> kLive = {"tune=zerolatency", "key-int-max=30"};

// A camera at `base_url` with one H.264 video media (payload type 96, packetization mode 1).
std::shared_ptr<description::Session> OneH264Media(std::string base_url) {
  auto session = std::make_shared<description::Session>();
  session->base_url = std::move(base_url);
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  h264->packetization_mode = 1;
  auto media = std::make_shared<description::Media>();
  media->type = "video";
  media->formats = {h264};
  session->medias = {media};
  return session;
}

std::vector<Shape> Shapes() {
  return {
      {"marked", 60, kLive, true, 0, 60, 60, 0, false},
      // The last access unit is never followed by another timestamp, so it stays open.
      {"never_marked", 60, kLive, false, 0, 59, 59, 0, false},
      // GStreamer reorders what the browser cannot.
      {"b_frames",
       60,
       {"bframes=2", "b-adapt=false", "key-int-max=15", "!", "video/x-h264,profile=main"},
       true,
       0,
       60,
       60,
       0,
       true},
      // Key frames at 0, 30 and 60: a reader that joins at frame 40 starts from the key frame at
      // 30, not at 60, and decodes every one of the 60 frames from there.
      {"late_between_key_frames", 90, kLive, true, 40, 90, 90, 60, false},
      // Only the first frame is an IDR; the picture refreshes in columns every 30 frames. The
      // reader that joins at frame 40 decodes (nearly) all of the 50 frames it gets.
      {"intra_refresh",
       90,
       {"tune=zerolatency", "intra-refresh=true", "key-int-max=30"},
       true,
       40,
       90,
       90,
       45,
       false},
  };
}

class H264Camera : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    gst_ = testing::FindProgram("gst-launch-1.0");
    if (gst_.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
  }

  // The camera's packets: x264enc's output as rtph264pay sends it.
  std::vector<rtp::Packet> Encode(const Shape& shape) {
    testing::TempFile file;
    std::vector<std::string> args = {gst_,
                                     "-q",
                                     "videotestsrc",
                                     "num-buffers=" + std::to_string(shape.frames),
                                     "!",
                                     "video/x-raw,width=320,height=240,framerate=30/1",
                                     "!",
                                     "x264enc",
                                     "speed-preset=ultrafast"};
    args.insert(args.end(), shape.encoder.begin(), shape.encoder.end());
    for (const char* a :
         {"!", "rtph264pay", "pt=96", "config-interval=-1", "!", "rtpstreampay", "!", "filesink"})
      args.emplace_back(a);
    args.push_back("location=" + file.path());
    const std::string out = testing::Run(args);
    auto packets = testdata::ReadFramedFile(file.path());
    EXPECT_FALSE(packets.empty()) << out;
    return packets;
  }

  int Decode(const std::shared_ptr<RecordingReader>& reader) {
    std::vector<rtp::Packet> packets;
    for (const auto& u : reader->Units()) {
      for (const auto& p : u->GetRTPPackets()) packets.push_back(p);
    }
    testing::TempFile file;
    testing::WriteFramed(file.path(), packets);
    return testing::DecodedFrames(gst_, file.path());
  }

  std::string gst_;
};

TEST_P(H264Camera, EveryReaderDecodes) {
  const Shape& shape = GetParam();
  auto packets = Encode(shape);
  ASSERT_FALSE(packets.empty());

  auto session = OneH264Media("rtsp://camera:secret@127.0.0.1:8554/front");
  auto media = session->medias.front();
  auto h264 = media->formats.front();
  testing::TestLog log;
  auto made = NewMediaStream(log.logger, session);
  ASSERT_TRUE(made) << made.error().Message();
  auto stream = *made;
  const base::Context ctx = base::Context::Background();

  auto first = std::make_shared<RecordingReader>(media, h264);
  auto late = std::make_shared<RecordingReader>(media, h264);
  stream->AddConsumer(first);
  stream->StartConsumer(ctx, first);

  const std::uint32_t start = packets.front().header.timestamp;
  std::uint32_t previous = start;
  int access_units = 0;
  for (auto& p : packets) {
    if (p.header.timestamp != previous) {
      previous = p.header.timestamp;
      if (++access_units == shape.late_join) {
        stream->AddConsumer(late);
        stream->StartConsumer(ctx, late);
      }
    }
    if (!shape.marker) p.header.marker = false;
    const auto pts = static_cast<std::int64_t>(static_cast<std::int32_t>(p.header.timestamp - start));
    stream->ProcessRTPPacket(media.get(), h264.get(), p, unit::Time{}, pts);
  }

  ASSERT_TRUE(first->WaitForCount(shape.units, 10s)) << first->Units().size();
  EXPECT_EQ(first->Units().size(), shape.units);
  EXPECT_EQ(Decode(first), shape.decoded);
  if (shape.late_join > 0) {
    ASSERT_TRUE(late->WaitForCount(shape.units - static_cast<std::size_t>(shape.late_join), 10s))
        << late->Units().size();
    EXPECT_GE(Decode(late), shape.late_decoded_at_least);
  }

  const auto warnings = log.hook->With(
      "H264 stream has B-frames: browsers show only a few frames a second; turn B-frames off in the camera");
  ASSERT_EQ(warnings.size(), shape.reordered ? 1u : 0u);
  if (shape.reordered) {
    EXPECT_EQ(warnings[0].fields.at("camera").Text(), "rtsp://127.0.0.1:8554/front");
  }
  stream->Close();
}

// A real intra-refresh encoder's units carry one IDR and then recovery points: a viewer asking for
// a key frame from the first second on is told, 10 s of the camera's time later, that none comes.
// An encoder with a key frame a second marks nothing and is never told.
TEST_F(H264Camera, OnlyAnIntraRefreshCameraIsFoundToSendNoKeyFrames) {
  struct Case {
    const char* name;
    std::vector<std::string> encoder;
    int key_frames;
    bool recovery_points;
    std::optional<std::chrono::milliseconds> told_at;
  };
  const std::vector<Case> cases = {
      {"intra refresh", {"tune=zerolatency", "intra-refresh=true", "key-int-max=30"}, 1, true, 11300ms},
      {"a key frame a second", kLive, 12, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int frames = 360;
    auto packets = Encode({c.name, frames, c.encoder, true, 0, 0, 0, 0, false});
    ASSERT_FALSE(packets.empty());
    auto session = OneH264Media("rtsp://127.0.0.1:8554/front");
    auto media = session->medias.front();
    auto h264 = media->formats.front();
    testing::TestLog log;
    auto stream = *NewMediaStream(log.logger, session);
    auto reader = std::make_shared<RecordingReader>(media, h264);
    stream->AddConsumer(reader);
    stream->StartConsumer(base::Context::Background(), reader);
    const std::uint32_t start = packets.front().header.timestamp;
    for (auto& p : packets) {
      const auto pts = static_cast<std::int64_t>(static_cast<std::int32_t>(p.header.timestamp - start));
      stream->ProcessRTPPacket(media.get(), h264.get(), p, unit::Time{}, pts);
    }
    ASSERT_TRUE(reader->WaitForCount(frames, 10s)) << reader->Units().size();

    NoKeyFrameWatch watch;
    const NoKeyFrameWatch::TimePoint t0{std::chrono::hours(1)};
    int key_frames = 0, recovery_points = 0, index = 0;
    std::optional<std::chrono::milliseconds> told_at;
    for (const auto& u : reader->Units()) {
      const auto* au = dynamic_cast<const unit::H264*>(u.get());
      ASSERT_NE(au, nullptr);
      const auto at = std::chrono::milliseconds((u->GetRTPPackets().front().header.timestamp - start) / 90);
      const bool key = IsKeyFrame(*u);
      const bool recovery = !key && HasRecoveryPoint(au->AU);
      key_frames += key ? 1 : 0;
      recovery_points += recovery ? 1 : 0;
      watch.OnUnit(key, recovery, t0 + at);
      // A viewer's requests, about four a second from the first second on.
      if (at >= 1s && ++index % 8 == 0 && watch.OnKeyFrameRequest(t0 + at)) told_at = at;
    }
    EXPECT_EQ(key_frames, c.key_frames);
    EXPECT_EQ(recovery_points > 0, c.recovery_points) << recovery_points;
    ASSERT_EQ(told_at.has_value(), c.told_at.has_value());
    if (told_at) {
      EXPECT_NEAR(told_at->count(), c.told_at->count(), 300);
    }
    stream->Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, H264Camera, ::testing::ValuesIn(Shapes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::media::stream
