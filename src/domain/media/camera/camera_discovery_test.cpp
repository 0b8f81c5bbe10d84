#include "domain/media/camera/camera_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/fake_camera_tools.h"
#include "support/log_capture.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kImx219Listing =
    "Available cameras\n"
    "-----------------\n"
    "0 : imx219 [3280x2464 10-bit RGGB] (/base/soc/i2c0mux/i2c@1/imx219@10)\n"
    "    Modes: 'SRGGB10_CSI2P' : 640x480 [206.65 fps - (1000, 752)/1280x960 crop]\n"
    "                             1640x1232 [41.85 fps - (0, 0)/3280x2464 crop]\n"
    "                             1920x1080 [47.57 fps - (680, 692)/1920x1080 crop]\n"
    "           'SRGGB8' : 640x480 [206.65 fps - (1000, 752)/1280x960 crop]\n"
    "\n"
    "1 : ov9281 [1280x800] (/base/soc/i2c0mux/ov9281)\n";

constexpr const char* kUvcInfo =
    "Driver Info:\n"
    "\tDriver name      : uvcvideo\n"
    "\tCard type        : HD Pro Webcam C920\n"
    "\tBus info         : usb-0000:01:00.0-1.2\n";

constexpr const char* kUvcFormats =
    "ioctl: VIDIOC_ENUM_FMT\n"
    "\tType: Video Capture\n\n"
    "\t[0]: 'YUYV' (YUYV 4:2:2)\n"
    "\t\tSize: Discrete 640x480\n"
    "\t\t\tInterval: Discrete 0.033s (30.000 fps)\n"
    "\t[1]: 'MJPG' (Motion-JPEG, compressed)\n"
    "\t[2]: 'MJPG' (Motion-JPEG, compressed)\n";

TEST(CameraListing, LibCameraListingGivesCamerasModesAndNames) {
  auto cameras = ParseLibCameraOutput(kImx219Listing);
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].Index, 0);
  EXPECT_EQ(cameras[0].Name, "Raspberry Pi Camera v2 (IMX219)");
  EXPECT_EQ(cameras[0].Type, "raspberrypi");
  EXPECT_EQ(cameras[0].Properties,
            json({{"model", "imx219 [3280x2464 10-bit RGGB] (/base/soc/i2c0mux/i2c@1/imx219@10)"}}));
  // The "Modes:" line carries a mode but yields none.
  EXPECT_EQ(cameras[0].Modes,
            (std::vector<CameraMode>{{1640, 1232, "", 41}, {1920, 1080, "", 47}, {640, 480, "SRGGB8", 206}}));
  EXPECT_EQ(cameras[1].Index, 1);
  EXPECT_EQ(cameras[1].Name, "CSI Camera (ov9281)");
  EXPECT_TRUE(cameras[1].Modes.empty());
  EXPECT_EQ(json(cameras[1]), json::parse(R"j({"index":1,"name":"CSI Camera (ov9281)","type":"raspberrypi",
                            "properties":{"model":"ov9281 [1280x800] (/base/soc/i2c0mux/ov9281)"}})j"));
}

TEST(CameraListing, MalformedListingsGiveFewerCamerasNeverHalfBuiltOnes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> indexes;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"no cameras", "No cameras available!\n", {}},
      {"mode before any camera", "640x480 [30.00 fps]\n0 : imx708\n", {0}},
      {"cut inside a camera line", "0 : imx7", {0}},
      {"no sensor text", "3 : ", {}},
      {"separator without spaces", "0:imx219\n", {}},
      {"index too large for an int", "99999999999999999999 : imx219\n", {0}},
      {"binary", std::string("\0\xff\x01 : \n7 : x\xfe", 12), {7}},
      {"only separators", " :  :  : \n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cameras = ParseLibCameraOutput(c.text);
    std::vector<int> indexes;
    for (const auto& cam : cameras) {
      indexes.push_back(cam.Index);
      EXPECT_FALSE(cam.Name.empty());
      for (const auto& m : cam.Modes) EXPECT_TRUE(m.Width > 0 && m.Height > 0);
    }
    EXPECT_EQ(indexes, c.indexes);
  }
}

TEST(CameraListing, ModeLines) {
  struct Case {
    const char* line;
    std::optional<CameraMode> mode;
  };
  const Case cases[] = {
      {"'SRGGB8' : 640x480 [206.65 fps - (1000, 752)/1280x960 crop]", CameraMode{640, 480, "SRGGB8", 206}},
      {"1640x1232 [41.85 fps - (0, 0)/3280x2464 crop]", CameraMode{1640, 1232, "", 41}},
      {"1536x864 [120.13 fps]", CameraMode{1536, 864, "", 120}},
      {"2304x1296 56fps", CameraMode{2304, 1296, "", 56}},  // the rate scan stops at a space
      {"x480 [30 fps]", std::nullopt},                      // nothing before the "x"
      {"640x [30 fps]", std::nullopt},                      // no height
      {"max 640x480 [30 fps]", std::nullopt},               // the first "x" is in a word
      {"640x480 [fps]", CameraMode{640, 480, "", 0}},
      {"640x480 [1e300 fps]", CameraMode{640, 480, "", INT_MAX}},
      {"640x480 [1e400 fps]", CameraMode{640, 480, "", 0}},  // out of range: unreadable
      {"640x480 [-3.9 fps] '' 'a'", CameraMode{640, 480, "", -3}},
      {"99999999999x480 [30 fps]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseCameraMode(c.line), c.mode);
  }
}

TEST(CameraListing, SensorNames) {
  EXPECT_EQ(CameraNameForSensor("ov5647 [2592x1944]"), "Raspberry Pi Camera v1 (OV5647)");
  EXPECT_EQ(CameraNameForSensor("imx477 [4056x3040]"), "Raspberry Pi HQ Camera (IMX477)");
  EXPECT_EQ(CameraNameForSensor("imx708_wide [4608x2592]"), "Raspberry Pi Camera v3 (IMX708)");
  EXPECT_EQ(CameraNameForSensor("IMX219"), "CSI Camera (IMX219)");  // case-sensitive
  EXPECT_EQ(CameraNameForSensor(""), "Unknown Camera");
}

TEST(CameraListing, V4L2FormatsAndCardType) {
  EXPECT_EQ(ParseV4L2Formats(kUvcFormats), (std::vector<std::string>{"'YUYV'", "'MJPG'"}));
  EXPECT_EQ(ParseV4L2Formats("[0]: 'H264'\n[]: (x)\n[1] 'NV12' (y)\n:[2]: 'RGB3' (z)\n[3]:'BGR3'"),
            std::vector<std::string>{});
  EXPECT_EQ(ParseV4L2CardType(kUvcInfo), "HD Pro Webcam C920");
  EXPECT_EQ(ParseV4L2CardType("\tCard type        : unicam"), std::nullopt);  // no newline after it
  EXPECT_EQ(ParseV4L2CardType("Card type\nDriver: x"), std::nullopt);         // ":" after the newline
  EXPECT_EQ(ParseV4L2CardType("garbage"), std::nullopt);
}

// --- probing through the fake tools ---

class DiscoveryTest : public ::testing::Test {
 protected:
  std::shared_ptr<CameraDiscovery> Make() {
    CameraDiscoveryOptions o;
    o.clock = clock_;
    return NewCameraDiscovery(log_.logger(), o);
  }
  std::vector<DiscoveredCamera> Discover(CameraDiscovery& d) {
    auto r = d.DiscoverCameras(base::Context::Background());
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<DiscoveredCamera>{});
  }
  static std::vector<std::string> Names(const std::vector<DiscoveredCamera>& cameras) {
    std::vector<std::string> out;
    for (const auto& c : cameras) out.push_back(c.Type + ":" + c.Name);
    return out;
  }

  testing::FakeCameraTools tools_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  testing::CapturedLog log_;
};

TEST_F(DiscoveryTest, LibCameraCamerasComeFirstAndTheFirmwareQueryIsNotRun) {
  tools_.SetListing("rpicam-hello", kImx219Listing);
  tools_.SetVcgencmd("supported=1 detected=1\n");
  tools_.SetNodes({{0, kUvcInfo, kUvcFormats}, {3, "", ""}});
  auto d = Make();
  auto cameras = Discover(*d);
  EXPECT_EQ(Names(cameras), (std::vector<std::string>{"libcamera:Raspberry Pi Camera v2 (IMX219)",
                                                      "libcamera:CSI Camera (ov9281)",
                                                      "usb:HD Pro Webcam C920", "usb:USB Camera 3"}));
  EXPECT_EQ(json(cameras[2]), json::parse(R"j({"index":0,"name":"HD Pro Webcam C920","type":"usb",
      "device_path":"/dev/video0","properties":{"v4l2":true,"formats":["'YUYV'","'MJPG'"]}})j"));
  EXPECT_EQ(json(cameras[3]),
            json::parse(R"j({"index":3,"name":"USB Camera 3","type":"usb","device_path":"/dev/video3",
                            "properties":{"v4l2":true}})j"));
  EXPECT_EQ(tools_.RunsOf("vcgencmd"), 0u);
  EXPECT_EQ(tools_.RunsOf("libcamera-hello"), 0u);
  EXPECT_EQ(tools_.RunsOf("test"), 10u);
  EXPECT_EQ(tools_.RunsOf("v4l2-ctl"), 4u);
  EXPECT_EQ(tools_.Runs().front(), "rpicam-hello --list-cameras");
  EXPECT_EQ(log_.Count({"Camera discovery completed", "count=4"}), 1u);
}

TEST_F(DiscoveryTest, FallsBackToLibcameraHelloThenToTheFirmwareQuery) {
  tools_.Remove("rpicam-hello");
  tools_.SetListing("libcamera-hello", "0 : imx477 [4056x3040] (/base/soc/i2c0mux/imx477)\n");
  auto d = Make();
  EXPECT_EQ(Names(Discover(*d)), (std::vector<std::string>{"libcamera:Raspberry Pi HQ Camera (IMX477)"}));

  // No libcamera tool at all: the firmware query's camera, then the video nodes.
  tools_.Remove("libcamera-hello");
  tools_.SetVcgencmd("supported=1 detected=1\n");
  tools_.SetNodes({{1, "", ""}});
  d->InvalidateCache();
  auto cameras = Discover(*d);
  EXPECT_EQ(Names(cameras),
            (std::vector<std::string>{"raspberrypi:Raspberry Pi Camera (Legacy)", "usb:USB Camera 1"}));
  EXPECT_EQ(json(cameras[0]),
            json::parse(R"j({"index":0,"name":"Raspberry Pi Camera (Legacy)","type":"raspberrypi",
                                              "properties":{"interface":"CSI","legacy":true}})j"));
  EXPECT_TRUE(log_.Has("libcamera tools not available"));

  // rpicam-hello that succeeds with an empty listing ends the libcamera probe.
  tools_.Install("rpicam-hello");
  tools_.Install("libcamera-hello");
  tools_.SetListing("rpicam-hello", "");
  tools_.SetListing("libcamera-hello", "0 : imx477\n");
  tools_.SetVcgencmd("supported=1 detected=0\n");
  tools_.ClearRuns();
  d->InvalidateCache();
  EXPECT_EQ(Names(Discover(*d)), (std::vector<std::string>{"usb:USB Camera 1"}));
  EXPECT_EQ(tools_.RunsOf("libcamera-hello"), 0u);
  EXPECT_EQ(tools_.RunsOf("vcgencmd"), 1u);
}

TEST_F(DiscoveryTest, CachesOnlyANonEmptyListForItsTime) {
  auto d = Make();
  // Nothing at all: every call probes again and returns an empty list.
  EXPECT_TRUE(Discover(*d).empty());
  EXPECT_TRUE(Discover(*d).empty());
  EXPECT_EQ(tools_.RunsOf("vcgencmd"), 2u);

  tools_.SetNodes({{0, "", ""}});
  EXPECT_EQ(Discover(*d).size(), 1u);
  tools_.SetNodes({});
  tools_.ClearRuns();
  clock_->Advance(29s);
  EXPECT_EQ(Discover(*d).size(), 1u);  // served from the cache
  EXPECT_TRUE(tools_.Runs().empty());
  EXPECT_TRUE(log_.Has("Returning cached camera list"));
  d->InvalidateCache();
  EXPECT_TRUE(Discover(*d).empty());  // probed within the 30 seconds

  tools_.SetNodes({{0, "", ""}});
  EXPECT_EQ(Discover(*d).size(), 1u);
  tools_.SetNodes({});
  clock_->Advance(30s);
  EXPECT_TRUE(Discover(*d).empty());
}

TEST_F(DiscoveryTest, CameraByIndexIsTheFirstInListOrder) {
  tools_.SetListing("rpicam-hello", "0 : imx219\n");
  tools_.SetNodes({{0, "", ""}});
  auto d = Make();
  auto first = d->GetCameraByIndex(base::Context::Background(), 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Type, "libcamera");
  auto missing = d->GetCameraByIndex(base::Context::Background(), 7);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "camera with index 7 not found");
}

TEST_F(DiscoveryTest, AnEndedScopeEndsTheProbeWithoutCameras) {
  tools_.SetListing("rpicam-hello", "0 : imx219\n");
  auto d = Make();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = d->DiscoverCameras(ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace corvane::media
