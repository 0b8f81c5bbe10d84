#include <gtest/gtest.h>

#include "domain/media/camera/camera_discovery.h"
#include "domain/media/camera/camera_monitor.h"
#include "interfaces/websocket/handlers/catalog_test_support.h"
#include "peers/fake_camera_tools.h"

namespace corvane::handlers {
namespace {

using testing::ErrorReply;
using testing::Json;
using testing::Reply;

constexpr const char* kBoardListing =
    "0 : imx477 [4056x3040 12-bit RGGB] (/base/soc/i2c0mux/imx477)\n"
    "    Modes: 'SRGGB12_CSI2P' : 4056x3040 [10.00 fps - (0, 0)/4056x3040 crop]\n"
    "                             1920x1080 [30.00 fps - (0, 440)/4056x2160 crop]\n"
    "                             1280x720 [60.00 fps - (0, 0)/4056x3040 crop]\n"
    "1 : imx219 [3280x2464]\n"
    "    Modes: 'SRGGB8' : 320x240 [30 fps]\n"
    "                      640x480 [30 fps]\n"
    "                      1280x720 [30.4 fps]\n"
    "                      1920x1080 [0 fps]\n";

class CameraHandlersTest : public testing::CatalogTest {
 protected:
  void PublishDiscovery() {
    discovery_ = media::NewCameraDiscovery(h_.Log().Logger());
    h_.Container()->Singleton(di::kCameraDiscovery, discovery_);
  }

  corvane::testing::FakeCameraTools tools_;
  std::shared_ptr<media::CameraDiscovery> discovery_;
};

TEST_F(CameraHandlersTest, DetectListsDiscoveredCamerasOrFallsBack) {
  // No discovery service and nothing for the fallback either.
  EXPECT_EQ(Send("camera.detect", std::nullopt), Reply("camera.detect", Json{{"cameras", Json::array()}}));
  EXPECT_EQ(h_.Log().With("Failed to detect Raspberry Pi cameras (legacy)").size(), 1u);

  // The fallback finds the first video node only: no device path in the reply.
  tools_.SetNodes({{0, "", ""}});
  EXPECT_EQ(
      Send("camera.detect", Json::object()),
      Reply("camera.detect",
            Json{{"cameras", Json::array({Json{{"index", 0}, {"name", "Camera 0"}, {"type", "v4l2"}}})}}));

  // Discovery finding nothing falls back as well; the fallback also asks libcamera-hello when
  // rpicam-hello lists nothing.
  PublishDiscovery();
  tools_.SetNodes({});
  tools_.SetListing("rpicam-hello", "");
  tools_.SetListing("libcamera-hello", "0 : imx219\n");
  EXPECT_EQ(
      Send("camera.detect", std::nullopt),
      Reply("camera.detect",
            Json{{"cameras",
                  Json::array({Json{{"index", 0}, {"name", "CSI Camera 0"}, {"type", "libcamera"}}})}}));

  tools_.SetListing("rpicam-hello",
                    "0 : imx708 [4608x2592]\n    Modes: 'x' : 1x1 [1 fps]\n      1536x864 [120.13 fps]\n");
  tools_.SetNodes({{2, "Card type : C920\n", "[0]: 'MJPG' (Motion-JPEG, compressed)\n"}});
  discovery_->InvalidateCache();
  const Json cameras = Json::parse(R"j([
      {"index":0,"name":"Raspberry Pi Camera v3 (IMX708)","type":"libcamera",
       "modes":[{"width":1536,"height":864,"framerate":120,"format":""}],
       "properties":{"model":"imx708 [4608x2592]"}},
      {"index":2,"name":"C920","type":"usb","device_path":"/dev/video2",
       "properties":{"formats":["'MJPG'"],"v4l2":true}}])j");
  EXPECT_EQ(Send("camera.detect", std::nullopt), Reply("camera.detect", Json{{"cameras", cameras}}));
}

TEST_F(CameraHandlersTest, CapabilitiesMergeTheCamerasDataWithTheTypesDefaults) {
  const Json usb_defaults = {{"formats", {"MJPEG", "YUYV", "H264"}},
                             {"resolutions", Json::array({Json{{"width", 640}, {"height", 480}},
                                                          Json{{"width", 1280}, {"height", 720}},
                                                          Json{{"width", 1920}, {"height", 1080}}})}};
  const Json range = {{"min", -100}, {"max", 100}, {"default", 0}};
  const Json board_fixed = {{"codecs", {"h264", "h265"}},
                            {"profiles", {"baseline", "main", "high"}},
                            {"controls",
                             {{"brightness", range},
                              {"contrast", range},
                              {"saturation", range},
                              {"sharpness", range},
                              {"rotation", {0, 90, 180, 270}},
                              {"flip", {"horizontal", "vertical", "both", "none"}}}}};
  auto caps = [](std::int64_t index, const std::string& type, Json capabilities) {
    return Reply(
        "camera.capabilities",
        Json{{"camera_index", index}, {"camera_type", type}, {"capabilities", std::move(capabilities)}});
  };
  auto with = [](Json a, const Json& b) {
    for (auto it = b.begin(); it != b.end(); ++it) a[it.key()] = it.value();
    return a;
  };

  // Without a discovery service: the defaults alone.
  EXPECT_EQ(Send("camera.capabilities", Json{{"camera_type", "usb"}}), caps(0, "usb", usb_defaults));

  PublishDiscovery();
  tools_.SetListing("rpicam-hello", kBoardListing);
  tools_.SetNodes({{3, "", "[0]: 'YUYV' (YUYV 4:2:2)\n"}});
  struct Case {
    const char* name;
    std::optional<Json> payload;
    Json expected;
  };
  const Json board0 = with(Json{{"resolutions", Json::array({Json{{"width", 1920}, {"height", 1080}},
                                                             Json{{"width", 1280}, {"height", 720}}})},
                                {"framerates", {30, 60}},
                                {"model", "imx477 [4056x3040 12-bit RGGB] (/base/soc/i2c0mux/imx477)"}},
                           board_fixed);
  const Case cases[] = {
      {"no payload: the empty type", std::nullopt,
       ErrorReply("camera.capabilities", "INVALID_CAMERA_TYPE", "Unknown camera type: ")},
      {"types are matched exactly", Json{{"camera_type", "USB"}},
       ErrorReply("camera.capabilities", "INVALID_CAMERA_TYPE", "Unknown camera type: USB")},
      {"usb, no such camera", Json{{"camera_index", 7}, {"camera_type", "usb"}},
       caps(7, "usb", usb_defaults)},
      {"board camera: its modes and model, then the fixed lists",
       Json{{"camera_index", 0}, {"camera_type", "raspberrypi"}}, caps(0, "raspberrypi", board0)},
      {"the camera's own type is not compared", Json{{"camera_index", 0}, {"camera_type", "libcamera"}},
       caps(0, "libcamera", board0)},
      {"duplicate and zero rates: every resolution, each rate once",
       Json{{"camera_index", 1}, {"camera_type", "libcamera"}},
       caps(1, "libcamera",
            with(Json{{"resolutions", Json::array({Json{{"width", 640}, {"height", 480}},
                                                   Json{{"width", 1280}, {"height", 720}},
                                                   Json{{"width", 1920}, {"height", 1080}}})},
                      {"framerates", {30}},
                      {"model", "imx219 [3280x2464]"}},
                 board_fixed))},
      {"usb camera: its own formats stay", Json{{"camera_index", 3}, {"camera_type", "usb"}},
       caps(3, "usb",
            Json{{"formats", {"'YUYV'"}}, {"v4l2", true}, {"resolutions", usb_defaults["resolutions"]}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send("camera.capabilities", c.payload), c.expected);
  }
  auto bad = Send("camera.capabilities", Json{{"camera_index", "0"}, {"camera_type", "usb"}});
  EXPECT_EQ(bad["error"]["code"], "INVALID_PARAMS");
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with(
      "Invalid parameters: failed to unmarshal payload: "))
      << bad.dump();
}

TEST_F(CameraHandlersTest, RefreshScansThroughTheMonitor) {
  EXPECT_EQ(Send("camera.refresh", std::nullopt),
            ErrorReply("camera.refresh", "SERVICE_UNAVAILABLE", "Camera monitor service not available"));

  PublishDiscovery();
  auto monitor = media::NewCameraMonitor(h_.Log().Logger(), discovery_);
  h_.Container()->Singleton(di::kCameraMonitor, monitor);
  EXPECT_EQ(
      Send("camera.refresh", std::nullopt),
      Reply("camera.refresh", Json{{"cameras", Json::array()}, {"message", "Camera detection refreshed"}}));

  tools_.SetListing("rpicam-hello", "0 : imx219 [3280x2464]\n    1640x1232 [41.85 fps]\n");
  tools_.SetNodes({{1, "", ""}});
  const Json cameras = Json::array(
      {Json{{"index", 0}, {"name", "Raspberry Pi Camera v2 (IMX219)"}, {"type", "libcamera"}},
       Json{{"index", 1}, {"name", "USB Camera 1"}, {"type", "usb"}, {"device_path", "/dev/video1"}}});
  EXPECT_EQ(Send("camera.refresh", Json::object()),
            Reply("camera.refresh", Json{{"cameras", cameras}, {"message", "Camera detection refreshed"}}));
  EXPECT_EQ(monitor->GetKnownCameras().size(), 2u);
  monitor->Stop();
}

}  // namespace
}  // namespace corvane::handlers
