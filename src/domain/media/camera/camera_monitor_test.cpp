#include "domain/media/camera/camera_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/timer.h"
#include "domain/database/recovery.h"
#include "domain/database/service.h"
#include "domain/database/testing.h"
#include "peers/fake_camera_tools.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeCameraTools;
using corvane::testing::WaitUntil;
using nlohmann::json;

DiscoveredCamera Board(std::vector<CameraMode> modes, const char* type = kCameraTypeLibCamera,
                       int index = 0) {
  DiscoveredCamera c;
  c.Index = index;
  c.Name = "cam";
  c.Type = type;
  c.Modes = std::move(modes);
  return c;
}

TEST(CameraDefaults, ConfigurationFollowsTheModes) {
  struct Case {
    const char* name;
    DiscoveredCamera camera;
    int width, height, framerate;
  };
  const Case cases[] = {
      {"imx219: 1080p at 47, the larger modes too slow",
       Board({{640, 480, "", 206}, {1640, 1232, "", 41}, {1920, 1080, "", 47}, {3280, 2464, "", 21}}), 1920,
       1080, 47},
      {"no 1080p mode at 30 or more: defaults, no largest-mode pass",
       Board({{1536, 864, "", 120}, {2304, 1296, "", 56}, {4608, 2592, "", 14}}), 1280, 720, 25},
      {"1080p at 30, then the largest mode at 25 or more",
       Board({{1920, 1080, "", 30}, {2304, 1296, "", 56}}), 2304, 1296, 56},
      {"1080p at 29 only", Board({{1920, 1080, "", 29}}), 1280, 720, 25},
      {"equal areas: the first wins", Board({{1920, 1080, "", 30}, {1080, 1920, "", 60}}), 1920, 1080, 30},
      {"no modes", Board({}), 1280, 720, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = json::parse(DefaultCameraConfig(c.camera));
    EXPECT_EQ(config["width"], c.width);
    EXPECT_EQ(config["height"], c.height);
    EXPECT_EQ(config["framerate"], c.framerate);
  }
  EXPECT_EQ(DefaultCameraConfig(Board({}, kCameraTypeLibCamera, 1)),
            R"({"bitrate":2000000,"brightness":0,"camera_index":1,"contrast":0,"framerate":25,"height":720,)"
            R"("horizontal_flip":false,"profile":"baseline","rotation":0,"saturation":0,"sharpness":0,)"
            R"("use_libcamera":true,"vertical_flip":false,"video_codec":"h264","width":1280})");
  EXPECT_EQ(json::parse(DefaultCameraConfig(Board({}, kCameraTypeRaspberryPi)))["use_libcamera"], false);
}

TEST(CameraDefaults, IdsAndAutoConfiguration) {
  DiscoveredCamera usb;
  usb.Index = 0;
  usb.Type = kCameraTypeUSB;
  usb.DevicePath = "/dev/video0";
  DiscoveredCamera other;
  other.Index = 4;
  other.Type = "v4l2";
  EXPECT_EQ(CameraID(Board({}, kCameraTypeLibCamera, 1)), "rpi_1");
  EXPECT_EQ(CameraID(Board({}, kCameraTypeRaspberryPi, 1)), "rpi_1");
  EXPECT_EQ(CameraID(usb), "usb_/dev/video0");
  EXPECT_EQ(CameraID(other), "v4l2_4");
  EXPECT_TRUE(ShouldAutoConfigureCamera(Board({}, kCameraTypeRaspberryPi)));
  EXPECT_TRUE(ShouldAutoConfigureCamera(Board({})));
  EXPECT_FALSE(ShouldAutoConfigureCamera(usb));
}

constexpr const char* kImx219 =
    "0 : imx219 [3280x2464 10-bit RGGB] (/base/soc/i2c0mux/i2c@1/imx219@10)\n"
    "    Modes: 'SRGGB10_CSI2P' : 640x480 [206.65 fps - (1000, 752)/1280x960 crop]\n"
    "                             1920x1080 [47.57 fps - (680, 692)/1920x1080 crop]\n";

// A monitor over the fake tools, a real migrated store and a manual clock.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.File("corvane.db");
    auto pool = database::OpenPool(path);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = *pool;
    ASSERT_TRUE(database::MigrateWithRecovery(base::Context::Background(), *pool_, log_.logger()));
    db_ = database::New(pool_, path);
    querier_ = db_->GetQuerier();
    side_ = std::make_unique<database::testing::SideConnection>(path);

    CameraMonitorOptions o;
    o.clock = clock_;
    o.timers = timers_;
    // By path: with the fake removed, the machine's own udevadm must not stand in.
    o.udev.program = tools_.ToolPath("udevadm");
    CameraDiscoveryOptions d;
    d.clock = clock_;
    discovery_ = NewCameraDiscovery(log_.logger(), d);
    monitor_ = NewCameraMonitor(log_.logger(), discovery_, o);
  }
  void TearDown() override {
    monitor_->Stop();
    cancel_();
  }

  // Starts the monitor and runs its initial scan, until the scan's result is the known list.
  void StartAndScan(const std::vector<std::string>& known) {
    ASSERT_TRUE(monitor_->Start(app_, querier_));
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    const auto scans = log_.Count("Camera discovery completed");
    timers_->Advance(2s);
    ASSERT_TRUE(WaitUntil([&] { return log_.Count("Camera discovery completed") > scans; }));
    ASSERT_TRUE(WaitUntil([&] { return KnownIds() == known; })) << ::testing::PrintToString(KnownIds());
  }
  std::string Sql(const std::string& sql) { return side_->Scalar(sql); }
  std::vector<std::string> KnownIds() const {
    std::vector<std::string> out;
    for (const auto& c : monitor_->GetKnownCameras()) out.push_back(CameraID(c));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Writes one udev event and waits until the loop has (re)armed its debounce timer for it.
  void Plug(const std::string& action, int n) {
    const auto seen = log_.Count("Received udev event");
    tools_.WriteUdev(FakeCameraTools::UdevBlock(action, n));
    ASSERT_TRUE(WaitUntil([&] {
      return log_.Count("Received udev event") == seen + 1 &&
             timers_->PendingDelays() == std::vector<base::TimerService::Duration>{500ms};
    }));
  }

  FakeCameraTools tools_;
  testing::CapturedLog log_;
  database::testing::TempDir dir_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<database::Service> db_;
  std::unique_ptr<database::testing::SideConnection> side_;
  std::shared_ptr<corvanedb::Querier> querier_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::ManualTimerService> timers_ = std::make_shared<base::ManualTimerService>(clock_);
  std::pair<base::Context, base::Context::CancelFunc> scope_ =
      base::Context::WithCancel(base::Context::Background());
  base::Context app_ = scope_.first;
  base::Context::CancelFunc cancel_ = scope_.second;
  std::shared_ptr<CameraDiscovery> discovery_;
  std::shared_ptr<CameraMonitor> monitor_;
};

TEST_F(MonitorTest, PlugAndUnplugAsAUserWouldSeeIt) {
  tools_.OpenUdev();
  tools_.SetListing("rpicam-hello", kImx219);
  tools_.SetNodes({{0, "Card type : unicam\n", ""}});
  StartAndScan({"rpi_0", "usb_/dev/video0"});
  EXPECT_TRUE(WaitUntil([&] { return log_.Count("Camera detected during initial scan") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return monitor_->ActiveSources().size() == 1; }));
  const std::string id = "camera_libcamera_0_1750000002";
  EXPECT_EQ(monitor_->ActiveSources().at("rpi_0"), id);
  EXPECT_EQ(Sql("SELECT id || '|' || name || '|' || type FROM media_sources"),
            id + "|Raspberry Pi Camera v2 (IMX219)|raspberrypi");
  EXPECT_EQ(json::parse(Sql("SELECT config FROM media_sources"))["width"], 1920);
  EXPECT_TRUE(WaitUntil([&] { return log_.Has("Auto-configuration disabled for camera"); }));

  // A USB camera plugged in: a burst of five events 100 ms apart gives one rescan, 500 ms after
  // the last.
  tools_.SetNodes({{0, "Card type : unicam\n", ""}, {1, "Card type : C920\n", ""}});
  for (int i = 0; i < 5; ++i) {
    Plug("add", 1);
    if (i < 4) timers_->Advance(100ms);
  }
  timers_->Advance(499ms);
  EXPECT_EQ(log_.Count("Camera change detected via udev, refreshing"), 0);
  timers_->Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return KnownIds().size() == 3; }));
  EXPECT_EQ(log_.Count("Camera change detected via udev, refreshing"), 1);
  EXPECT_TRUE(WaitUntil([&] { return log_.Count({"New camera detected", "name=C920"}) == 1u; }));

  // The board camera unplugged: forgotten, its row kept.
  tools_.SetListing("rpicam-hello", "");
  Plug("remove", 0);
  timers_->Advance(500ms);
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Camera removed, media source preserved"); }));
  EXPECT_EQ(KnownIds(), (std::vector<std::string>{"usb_/dev/video0", "usb_/dev/video1"}));
  EXPECT_TRUE(monitor_->ActiveSources().empty());
  EXPECT_EQ(Sql("SELECT count(*) FROM media_sources"), "1");

  // Back again: it finds its row instead of making a second one.
  tools_.SetListing("rpicam-hello", kImx219);
  Plug("add", 0);
  timers_->Advance(500ms);
  ASSERT_TRUE(WaitUntil([&] { return monitor_->ActiveSources().size() == 1; }));
  EXPECT_EQ(monitor_->ActiveSources().at("rpi_0"), id);
  EXPECT_TRUE(WaitUntil([&] { return log_.Count({"Media source already exists for camera", id}) == 1u; }));
  EXPECT_EQ(Sql("SELECT count(*) FROM media_sources"), "1");

  // The udev child ending stops the events, not the refreshes.
  tools_.CloseUdev();
  monitor_->RefreshCameras(base::Context::Background());
  EXPECT_EQ(KnownIds().size(), 3u);

  monitor_->Stop();
  EXPECT_TRUE(log_.Has("Camera monitor stopped"));
  EXPECT_EQ(monitor_->Start(app_, querier_).error().Message(), "camera monitor stopped");
}

TEST_F(MonitorTest, EventsBeforeTheInitialScanAndAfterTheUdevChildEndedEachGiveOneRescan) {
  tools_.OpenUdev();
  tools_.SetListing("rpicam-hello", "0 : imx219\n");
  ASSERT_TRUE(monitor_->Start(app_, querier_));
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  // During the initial delay: noted, but the rescan waits for the initial scan.
  tools_.WriteUdev(FakeCameraTools::UdevBlock("add", 0));
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Received udev event") == 1; }));
  EXPECT_TRUE(timers_->PendingDelays().empty());
  timers_->Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Camera detected during initial scan") == 1; }));
  ASSERT_TRUE(WaitUntil(
      [&] { return timers_->PendingDelays() == std::vector<base::TimerService::Duration>{500ms}; }));
  const auto scans = log_.Count("Camera discovery completed");
  timers_->Advance(500ms);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Camera discovery completed") > scans; }));
  EXPECT_EQ(log_.Count("Camera change detected via udev, refreshing"), 1);

  // A rescan pending when the udev child ends still runs, whether the reader is still there to
  // take it or not.
  tools_.SetListing("rpicam-hello", "0 : imx219\n2 : ov5647\n");
  Plug("add", 2);
  tools_.CloseUdev();
  timers_->Advance(500ms);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Camera change detected via udev, refreshing") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return KnownIds() == std::vector<std::string>{"rpi_0", "rpi_2"}; }));
  EXPECT_TRUE(WaitUntil([&] { return log_.Count("New camera detected") == 1; }));
}

TEST_F(MonitorTest, WithoutUdevadmTheScansStillRunAndARefreshOutlivesItsRequest) {
  tools_.Remove("udevadm");
  tools_.SetListing("rpicam-hello", "0 : imx708 [4608x2592]\n");
  // A row for camera 1 does not count for camera 0.
  ASSERT_EQ(side_->Exec("INSERT INTO media_sources (id, name, type, config, created_at, updated_at) VALUES "
                        "('other', 'other', 'raspberrypi', '{\"camera_index\":1.9}', '2025-01-01T00:00:00Z', "
                        "'2025-01-01T00:00:00Z')"),
            "");
  StartAndScan({"rpi_0"});
  EXPECT_TRUE(log_.Has("Failed to start udev monitoring"));
  ASSERT_TRUE(WaitUntil([&] { return monitor_->ActiveSources().size() == 1; }));
  EXPECT_EQ(Sql("SELECT count(*) FROM media_sources"), "2");
  EXPECT_EQ(monitor_->Start(app_, querier_).error().Message(), "camera monitor already running");

  // A second camera found by a refresh whose request scope ends as soon as it returns.
  tools_.SetListing("rpicam-hello", "0 : imx708 [4608x2592]\n2 : ov5647 [2592x1944]\n");
  {
    auto [request, end_request] = base::Context::WithCancel(base::Context::Background());
    monitor_->RefreshCameras(request);
    end_request();
  }
  EXPECT_EQ(KnownIds(), (std::vector<std::string>{"rpi_0", "rpi_2"}));
  ASSERT_TRUE(WaitUntil([&] { return monitor_->ActiveSources().size() == 2; }));
  EXPECT_EQ(Sql("SELECT name FROM media_sources WHERE id LIKE 'camera_libcamera_2_%'"),
            "Raspberry Pi Camera v1 (OV5647)");
  EXPECT_FALSE(log_.Has("Failed to create media source for camera"));
}

TEST_F(MonitorTest, AnExistingRowIsUsedAndAMissingStoreCreatesNothing) {
  ASSERT_EQ(side_->Exec("INSERT INTO media_sources (id, name, type, config, created_at, updated_at) VALUES "
                        "('mine', 'mine', 'raspberrypi', '{\"camera_index\":0}', '2025-01-01T00:00:00Z', "
                        "'2025-01-01T00:00:00Z')"),
            "");
  tools_.SetListing("rpicam-hello", "0 : imx219\n");
  // Before Start there is no store to reach.
  monitor_->RefreshCameras(base::Context::Background());
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Failed to get database querier"); }));
  EXPECT_EQ(KnownIds(), (std::vector<std::string>{"rpi_0"}));
  EXPECT_TRUE(monitor_->ActiveSources().empty());

  // The camera is known already, so the initial scan has nothing new; a rescan after it went
  // missing finds the existing row.
  discovery_->InvalidateCache();
  StartAndScan({"rpi_0"});
  tools_.SetListing("rpicam-hello", "");
  monitor_->RefreshCameras(base::Context::Background());
  tools_.SetListing("rpicam-hello", "0 : imx219\n");
  monitor_->RefreshCameras(base::Context::Background());
  ASSERT_TRUE(WaitUntil([&] { return monitor_->ActiveSources().size() == 1; }));
  EXPECT_EQ(monitor_->ActiveSources().at("rpi_0"), "mine");
  EXPECT_EQ(Sql("SELECT count(*) FROM media_sources"), "1");
}

TEST_F(MonitorTest, AStoreThatCouldNotBeHadIsLoggedForEachBoardCamera) {
  tools_.SetListing("rpicam-hello", "0 : imx219\n2 : ov5647\n");
  ASSERT_TRUE(monitor_->Start(app_, base::Fail("store closed")));
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  timers_->Advance(2s);
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Count({"Failed to get database querier", "store closed"}) == 2u;
  })) << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(KnownIds(), (std::vector<std::string>{"rpi_0", "rpi_2"}));
  EXPECT_TRUE(monitor_->ActiveSources().empty());
  EXPECT_EQ(Sql("SELECT count(*) FROM media_sources"), "0");
}

TEST_F(MonitorTest, ACancelledScopeWithinTheFirstSecondsMeansNoScan) {
  tools_.SetListing("rpicam-hello", "0 : imx219\n");
  tools_.OpenUdev();
  ASSERT_TRUE(monitor_->Start(app_, querier_));
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  timers_->Advance(1s);
  cancel_();
  ASSERT_TRUE(WaitUntil([&] { return clock_->PendingWaits().empty(); }));
  monitor_->Stop();
  EXPECT_EQ(tools_.RunsOf("rpicam-hello"), 0u);
  EXPECT_TRUE(monitor_->GetKnownCameras().empty());
  EXPECT_TRUE(log_.Has("Udev monitor stopped"));
}

}  // namespace
}  // namespace corvane::media
