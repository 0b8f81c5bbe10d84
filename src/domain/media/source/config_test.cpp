#include "domain/media/source/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infrastructure/validation/validator.h"

namespace corvane::media {
namespace {

struct Case {
  const char* json;
  std::string error;  // the whole message; empty: valid
};

template <typename T>
void RunTable(const std::vector<Case>& cases) {
  validation::Validator v;
  for (const auto& c : cases) {
    T record;
    auto st = v.ValidateJSON(c.json, &record);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.json << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.json;
      EXPECT_EQ(st.error().Message(), c.error) << c.json;
    }
  }
}

TEST(MediaConfig, RTSPSourceRules) {
  RunTable<RTSPSourceConfig>({
      {R"({"url":"rtsp://cam/live","transport":"tcp"})", ""},
      {R"({"url":"rtsps://cam/live","transport":"automatic"})", ""},
      {R"({"URL":"rtsp://cam/live","Transport":"udp"})", ""},  // keys differing only in case
      {R"({"url":"rtsp://cam/live","transport":"tcp","extra":1})", ""},
      {R"({"url":"rtsp://cam/live"})", "validation failed: transport must be one of [tcp udp automatic]"},
      {R"({"url":"rtsp://cam/live","transport":"TCP"})",
       "validation failed: transport must be one of [tcp udp automatic]"},
      {R"({"url":"http://cam/live","transport":"tcp"})", "validation failed: url must be a valid RTSP URL"},
      {R"({})", "validation failed: url is required; transport must be one of [tcp udp automatic]"},
  });
}

TEST(MediaConfig, UDPSourceRules) {
  const std::string full =
      R"("buffer_size":65536,"read_timeout":5000,"max_packet_size":8192,"retry_interval":5000)";
  RunTable<UDPSourceConfig>({
      {(R"({"host":"127.0.0.1","port":5000,"video_codec":"h264",)" + full + "}").c_str(), ""},
      {(R"({"host":"::1","port":65535,"video_codec":"mpeg4",)" + full + "}").c_str(), ""},
      {(R"({"host":"camera.local","port":5000,"video_codec":"h264",)" + full + "}").c_str(),
       "validation failed: host failed validation: ip"},
      {(R"({"host":"127.0.0.1","port":65536,"video_codec":"h264",)" + full + "}").c_str(),
       "validation failed: port must be at most 65535"},
      {(R"({"host":"127.0.0.1","port":5000,"video_codec":"vp8",)" + full + "}").c_str(),
       "validation failed: video_codec must be one of [h264 h265 mpeg1 mpeg4]"},
      {R"({"host":"127.0.0.1","port":5000,"video_codec":"h264"})",
       "validation failed: buffer_size must be at least 1024; read_timeout must be at least 100; "
       "max_packet_size must be at least 512; retry_interval must be at least 1000"},
      {(R"({"host":"127.0.0.1","port":5000,"video_codec":"h264","jitter_buffer":1001,)" + full + "}").c_str(),
       "validation failed: jitter_buffer must be at most 1000"},
  });
}

TEST(MediaConfig, RaspberryPiSourceRules) {
  const std::string base =
      R"("width":1920,"height":1080,"framerate":30,"bitrate":5000000,"video_codec":"h264")";
  RunTable<RaspberryPiSourceConfig>({
      {("{" + base + "}").c_str(), ""},  // no profile: admitted
      {("{" + base + R"(,"profile":"high","level":"4.2","brightness":-100,"rotation":180})").c_str(), ""},
      {("{" + base + R"(,"camera_index":2})").c_str(), "validation failed: camera_index must be at most 1"},
      {("{" + base + R"(,"profile":"extended"})").c_str(),
       "validation failed: profile must be one of [baseline main high]"},
      {("{" + base + R"(,"contrast":101})").c_str(), "validation failed: contrast must be at most 100"},
      {R"({"video_codec":"h265"})",
       "validation failed: width must be at least 320; height must be at least 240; framerate must be at "
       "least 1; bitrate must be at least 100000"},
  });
}

TEST(MediaConfig, DecodingFailuresComeBeforeRules) {
  validation::Validator v;
  UDPSourceConfig udp;
  auto st = v.ValidateJSON(R"({"host":"127.0.0.1","port":"5000"})", &udp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to parse JSON: ", 0), 0u) << st.error().Message();
  RTSPSourceConfig rtsp;
  st = v.ValidateJSON("", &rtsp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to parse JSON: ", 0), 0u) << st.error().Message();
}

}  // namespace
}  // namespace corvane::media
