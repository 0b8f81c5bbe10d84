#include "application/providers/camera_provider.h"

#include <gtest/gtest.h>

#include "application/providers/providers.h"
#include "base/timer.h"
#include "domain/database/recovery.h"
#include "domain/database/service.h"
#include "domain/database/testing.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/keys.h"
#include "peers/fake_camera_tools.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace corvane::providers {
namespace {

using namespace std::chrono_literals;
using corvane::testing::WaitUntil;

TEST(CameraProvider, PublishesBootsAndStopsTheMonitor) {
  corvane::testing::FakeCameraTools tools;
  tools.SetListing("rpicam-hello", "0 : imx219 [3280x2464 10-bit RGGB] (/base/soc/i2c0mux/imx219)\n");
  tools.OpenUdev();
  corvane::testing::CapturedLog log;
  database::testing::TempDir dir;
  auto pool = database::OpenPool(dir.File("corvane.db"));
  ASSERT_TRUE(pool);
  ASSERT_TRUE(database::MigrateWithRecovery(base::Context::Background(), **pool, log.logger()));
  auto db = database::New(*pool, dir.File("corvane.db"));

  auto clock = std::make_shared<base::ManualClock>();
  auto timers = std::make_shared<base::ManualTimerService>(clock);
  CameraProviderOptions o;
  o.discovery.clock = clock;
  o.monitor.clock = clock;
  o.monitor.timers = timers;
  auto provider = std::make_shared<CameraProvider>(log.logger(), o);
  EXPECT_EQ(provider->TypeName(), "CameraProvider");

  auto container = di::NewContainer(log.logger());
  container->Singleton(di::kQuerier, db->GetQuerier());
  provider->Register(*container);
  auto discovery = container->Get(di::kCameraDiscovery);
  auto monitor = container->Get(di::kCameraMonitor);
  ASSERT_TRUE(discovery && monitor);
  EXPECT_EQ(*discovery, provider->Discovery());
  EXPECT_EQ(*monitor, provider->Monitor());

  ASSERT_TRUE(container->Boot());
  auto [app, cancel] = base::Context::WithCancel(base::Context::Background());
  provider->Boot(app, *container);
  ASSERT_TRUE(clock->AwaitWaiters(1));
  timers->Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return (*monitor)->ActiveSources().size() == 1; }));
  database::testing::SideConnection side(dir.File("corvane.db"));
  EXPECT_EQ(side.Scalar("SELECT type FROM media_sources"), "raspberrypi");

  // Shutdown as the application runs it: the scope ends first, then the hook stops the monitor.
  cancel();
  ASSERT_TRUE(WaitUntil([&] { return log.Has("Camera monitor stopped by context"); }));
  ASSERT_TRUE(container->Shutdown());
  EXPECT_TRUE(log.Has("Shutting down camera services"));
  EXPECT_TRUE(log.Has("Udev monitor stopped"));
  EXPECT_EQ((*monitor)->Start(app, db->GetQuerier()).error().Message(), "camera monitor stopped");
}

TEST(CameraProvider, ARefusedRegistrationIsLoggedAndTheRestGoesOn) {
  corvane::testing::CapturedLog log;
  auto container = di::NewContainer(log.logger());
  ASSERT_TRUE(
      container->Register(di::kCameraDiscovery, [] { return std::shared_ptr<media::CameraDiscovery>(); }));
  CameraProvider provider(log.logger());
  provider.Register(*container);
  EXPECT_EQ(log.Count({"Failed to register cameraDiscovery", "service already registered: cameraDiscovery"}),
            1u)
      << ::testing::PrintToString(log.Lines());
  auto monitor = container->Get(di::kCameraMonitor);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(*monitor, provider.Monitor());
}

TEST(CameraProvider, HoldsItsPlaceInTheAgentsProviderOrder) {
  auto providers = MakeAgentProviders(logging::StandardLogger(), nullptr);
  ASSERT_EQ(providers.size(), 16u);
  EXPECT_EQ(providers[14]->TypeName(), "CameraProvider");
  EXPECT_NE(std::dynamic_pointer_cast<CameraProvider>(providers[14]), nullptr);
}

}  // namespace
}  // namespace corvane::providers
