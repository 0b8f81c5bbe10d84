#include "domain/media/media_factory.h"

#include <gtest/gtest.h>

#include "domain/media/stream/test_support.h"

namespace corvane::media {
namespace {

using testing::TestLog;

TEST(MediaFactory, BuildsTheKindsItKnows) {
  TestLog log;
  auto f = NewMediaFactory(log.logger, validation::NewValidator(), nullptr);
  corvanedb::MediaSource src;
  src.Type = "rtsp";
  src.Config = R"({"url":"rtsps://u:p@cam/live","transport":"udp"})";
  auto s = f->CreateMediaSource(src);
  ASSERT_TRUE(s) << s.error().Message();
  auto* rtsp = dynamic_cast<RTSPSource*>(s->get());
  ASSERT_NE(rtsp, nullptr);
  EXPECT_EQ(rtsp->MaskedURL(), "rtsps://u:xxxxx@cam/live");
  EXPECT_EQ(rtsp->Transport(), "udp");
  EXPECT_EQ((*s)->GetStatus(), "idle");  // built, not started

  corvanedb::MediaDestination dst;
  dst.Type = "webrtc";
  dst.Config = R"({"ice_servers":[{"urls":["stun:stun.example.net:3478"]}]})";
  auto d = f->CreateMediaDestination(dst);
  ASSERT_TRUE(d) << d.error().Message();
  auto* webrtc = dynamic_cast<WebRTCDestination*>(d->get());
  ASSERT_NE(webrtc, nullptr);
  ASSERT_EQ(webrtc->Config().IceServers.size(), 1u);
  EXPECT_EQ(webrtc->Config().IceServers[0].URLs.at(0), "stun:stun.example.net:3478");
  for (const char* cfg : {"{}", R"({"iceServers":[{"urls":["stun:x"]}]})"}) {
    dst.Config = cfg;
    auto e = f->CreateMediaDestination(dst);
    ASSERT_TRUE(e) << cfg;
    EXPECT_TRUE(dynamic_cast<WebRTCDestination*>(e->get())->Config().IceServers.empty());
  }
}

TEST(MediaFactory, RefusalTexts) {
  TestLog log;
  auto f = NewMediaFactory(log.logger, validation::NewValidator(), nullptr);
  struct Case {
    bool source;
    std::string type;
    std::string config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {true, "RTSP", R"({"url":"rtsp://cam","transport":"tcp"})", "unsupported media type: RTSP"},
      {true, "", "{}", "unsupported media type: "},
      {false, "rtsp", "{}", "unsupported media type: rtsp"},
      {false, "hls", "{}", "unsupported media type: hls"},
      {true, "rtsp", R"({"url":"rtsp://cam"})",
       "invalid source configuration: validation failed: transport must be one of [tcp udp automatic]"},
      {true, "rtsp", R"({"url":"http://cam","transport":"tcp"})",
       "invalid source configuration: validation failed: url must be a valid RTSP URL"},
      {true, "udp",
       R"({"host":"cam.local","port":5000,"video_codec":"h264","buffer_size":65536,"read_timeout":5000,"max_packet_size":8192,"retry_interval":5000})",
       "invalid source configuration: validation failed: host failed validation: ip"},
      {true, "raspberrypi",
       R"({"camera_index":2,"width":1920,"height":1080,"framerate":30,"bitrate":5000000,"video_codec":"h264"})",
       "invalid source configuration: validation failed: camera_index must be at most 1"},
      // Valid configurations of kinds this build does not make.
      {true, "udp",
       R"({"host":"::1","port":5000,"video_codec":"h264","buffer_size":65536,"read_timeout":5000,"max_packet_size":8192,"retry_interval":5000})",
       "unsupported media type: udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.config);
    std::string got;
    if (c.source) {
      corvanedb::MediaSource row;
      row.Type = c.type;
      row.Config = c.config;
      auto r = f->CreateMediaSource(row);
      ASSERT_FALSE(r);
      got = r.error().Message();
    } else {
      corvanedb::MediaDestination row;
      row.Type = c.type;
      row.Config = c.config;
      auto r = f->CreateMediaDestination(row);
      ASSERT_FALSE(r);
      got = r.error().Message();
    }
    EXPECT_EQ(got, c.error);
  }
  corvanedb::MediaSource empty;
  empty.Type = "rtsp";
  auto r = f->CreateMediaSource(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("invalid source configuration: failed to parse JSON: ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(log.hook->Entries().empty());  // errors are returned, not logged
}

}  // namespace
}  // namespace corvane::media
