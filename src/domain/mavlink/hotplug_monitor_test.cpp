// The hot-plug monitor with socat pseudo-terminals that appear and vanish, node-mavlink heartbeats,
// a real store and the real registry; the 3-second loop runs on an injected clock.
#include "domain/mavlink/hotplug_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <stdexcept>

#include "domain/mavlink/discovery_test_peers.h"

namespace corvane::mavlink {
namespace {

using corvane::testing::CapturedLog;
using corvane::testing::TempDir;
using corvane::testing::WaitUntil;
using namespace std::chrono_literals;
using testing::PluggedDevice;
using testing::TestStore;

base::Context Bg() { return base::Context::Background(); }

class HotplugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Querier());
    DiscoveryOptions d;
    d.patterns = {dir_.File("ttyACM*")};
    d.probe_timeout = 2s;
    discovery_ = NewMavlinkDiscovery(log_.logger(), d);
    HotplugOptions h;
    h.clock = clock_;
    monitor_ =
        NewHotplugMonitor(log_.logger(), discovery_, NewAutoConnectService(log_.logger()), registry_, h);
  }
  void TearDown() override {
    monitor_->Shutdown(10s);
    for (const auto& link : registry_->ListConnections()) (void)registry_->CloseConnection(link->ID());
  }
  std::unique_ptr<PluggedDevice> Device(const std::string& name) {
    return std::make_unique<PluggedDevice>(dir_.File("fc-" + name), dir_.File(name));
  }
  // Lets one 3-second period pass and returns once the scan it triggered is over (the loop has
  // begun its next wait).
  void Scan() {
    ASSERT_TRUE(clock_->AwaitWaitsStarted(waits_));
    clock_->Advance(3s);
    ++waits_;
    ASSERT_TRUE(clock_->AwaitWaitsStarted(waits_));
  }
  // Waits until the device tasks have ended.
  bool Settled() {
    return WaitUntil([&] { return monitor_->RunningTasks() <= 1; }, 30s);
  }

  TempDir dir_{"corvane-hotplug"};
  CapturedLog log_;
  TestStore store_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<ConnectionManager> registry_ =
      NewConnectionManager(log_.logger(), [](const logging::Logger& l, const ConnectionConfig& c) {
        return NewConnection(l, c, {std::chrono::milliseconds(60000), std::chrono::milliseconds(50)});
      });
  std::shared_ptr<MavlinkDiscovery> discovery_;
  std::shared_ptr<HotplugMonitor> monitor_;
  std::uint64_t waits_ = 1;
};

TEST_F(HotplugTest, ConnectsAPluggedControllerClosesItOnUnplugAndAgainOnReplug) {
  // Present at start, and linked by someone else (as auto-connect does): recorded, never touched.
  auto present = Device("ttyACM0");
  ASSERT_TRUE(present->Plug());
  ASSERT_TRUE(present->SendHeartbeats());
  auto other_link = registry_->OpenConnection(Bg(), {"serial", present->Device() + ":57600", "common"});
  ASSERT_TRUE(other_link) << other_link.error().Message();
  // Discovery stored a row for the controller that is plugged in later.
  auto fc = Device("ttyACM1");
  store_.Add("discovered", "Flight Controller (ttyACM1)", "serial", fc->Device() + ":57600");

  ASSERT_TRUE(monitor_->Start(Bg(), store_.Querier()));
  Scan();  // the first scan only records
  EXPECT_FALSE(log_.Has("New USB device detected"));
  EXPECT_TRUE(monitor_->ConnectedDevices().empty());

  ASSERT_TRUE(fc->Plug());
  ASSERT_TRUE(fc->SendHeartbeats());
  Scan();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(log_.Count({"New USB device detected", "ttyACM1"}), 1u);
  EXPECT_EQ(log_.Count({"Using existing config for device", "Flight Controller (ttyACM1)"}), 1u)
      << log_.All();
  auto connected = monitor_->ConnectedDevices();
  ASSERT_EQ(connected.count(fc->Device()), 1u) << log_.All();
  auto link = registry_->GetConnection(connected[fc->Device()]);
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)->Config().Address, fc->Device() + ":57600");
  EXPECT_TRUE(WaitUntil([&] { return (*link)->IsConnected(); }));
  EXPECT_EQ(store_.Rows().size(), 1u);

  // Unplugs: the monitor's own link closes, the other one stays.
  fc->Unplug();
  present->Unplug();
  Scan();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(log_.Count({"USB device removed", "ttyACM1"}), 1u);
  EXPECT_EQ(log_.Count({"USB device removed", "ttyACM0"}), 1u);
  EXPECT_EQ(log_.Count({"Disconnecting removed MAVLink device", "ttyACM1"}), 1u);
  EXPECT_EQ(log_.Count({"Disconnecting removed MAVLink device", "ttyACM0"}), 0u);
  EXPECT_TRUE(monitor_->ConnectedDevices().empty());
  ASSERT_EQ(registry_->ListConnections().size(), 1u);
  EXPECT_EQ(registry_->ListConnections()[0]->ID(), (*other_link)->ID());

  // Plugged back: connected again through the same row.
  ASSERT_TRUE(fc->Plug());
  ASSERT_TRUE(fc->SendHeartbeats());
  Scan();
  ASSERT_TRUE(Settled());
  ASSERT_EQ(monitor_->ConnectedDevices().count(fc->Device()), 1u) << log_.All();
  EXPECT_EQ(log_.Count("Successfully connected to hotplugged MAVLink device"), 2);
  EXPECT_EQ(store_.Rows().size(), 1u);
}

TEST_F(HotplugTest, ADeviceWithoutMAVLinkIsProbedOnceWhileItStaysPlugged) {
  ASSERT_TRUE(monitor_->Start(Bg(), store_.Querier()));
  Scan();
  auto silent = Device("ttyACM3");
  ASSERT_TRUE(silent->Plug());
  Scan();
  ASSERT_TRUE(Settled());
  Scan();
  Scan();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(log_.Count({"Device is not MAVLink compatible", "ttyACM3"}), 1u) << log_.All();
  EXPECT_EQ(log_.Count("Checking if new device is MAVLink compatible"), 1);
  EXPECT_TRUE(store_.Rows().empty());
}

TEST_F(HotplugTest, WithoutTheStoreAConfirmedDeviceIsLoggedAndLeftAlone) {
  ASSERT_TRUE(monitor_->Start(Bg(), nullptr));
  Scan();
  auto fc = Device("ttyACM2");
  ASSERT_TRUE(fc->Plug());
  ASSERT_TRUE(fc->SendHeartbeats());
  Scan();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(log_.Count({"Failed to get querier", "querier is not available"}), 1u) << log_.All();
  EXPECT_TRUE(monitor_->ConnectedDevices().empty());
  EXPECT_TRUE(registry_->ListConnections().empty());
  EXPECT_TRUE(store_.Rows().empty());
}

TEST_F(HotplugTest, StoredAddressesMatchTheDeviceExactly) {
  // Sorts first by name and its address begins with the plugged path: not this device's row.
  store_.Add("ten", "A ttyACM10", "serial", dir_.File("ttyACM10") + ":57600");
  ASSERT_TRUE(monitor_->Start(Bg(), store_.Querier()));
  Scan();
  auto fc = Device("ttyACM1");
  ASSERT_TRUE(fc->Plug());
  ASSERT_TRUE(fc->SendHeartbeats());
  Scan();
  ASSERT_TRUE(Settled());
  const auto short_name = dir_.File("ttyACM1");  // outside /dev/, so kept whole
  const auto rows = store_.Rows();
  ASSERT_EQ(rows.size(), 2u) << log_.All();
  const auto& created = rows[0].ID == "ten" ? rows[1] : rows[0];
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  EXPECT_EQ(created.ID, "hotplug-" + short_name + "-" + std::to_string(seconds));
  EXPECT_EQ(created.Name, "Hotplug " + short_name);
  EXPECT_EQ(created.Protocol, "serial");
  EXPECT_EQ(created.Address, fc->Device() + ":57600");
  EXPECT_EQ(created.Dialect, "common");
  auto connected = monitor_->ConnectedDevices();
  ASSERT_EQ(connected.count(fc->Device()), 1u);
  EXPECT_EQ((*registry_->GetConnection(connected[fc->Device()]))->Config().Address, fc->Device() + ":57600");
}

TEST_F(HotplugTest, StartsOnceStopsOnceAndShutsDownItsTasks) {
  monitor_->Stop();  // not running: nothing
  EXPECT_FALSE(log_.Has("Stopping USB hotplug monitor"));
  ASSERT_TRUE(monitor_->Start(Bg(), store_.Querier()));
  auto again = monitor_->Start(Bg(), store_.Querier());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "hotplug monitor already running");
  Scan();
  monitor_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Hotplug monitor stopped"); }));
  EXPECT_FALSE(log_.Has("stopped by context"));
  EXPECT_FALSE(monitor_->Running());

  // A device task in the middle of its probe ends within the bound at shutdown.
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  auto monitor = NewHotplugMonitor(log_.logger(), discovery_, nullptr, registry_, {.clock = clock_});
  ASSERT_TRUE(monitor->Start(ctx, store_.Querier()));
  ASSERT_TRUE(clock_->AwaitWaitsStarted(waits_ + 1));
  cancel();
  ASSERT_TRUE(WaitUntil([&] { return monitor->RunningTasks() == 0; }));
  EXPECT_FALSE(log_.Has("stopped by context"));  // ended before its first scan: no line
  EXPECT_TRUE(monitor->Shutdown(5s));
}

// A device whose entry was swapped after the scan and the probe (here: a link to a regular file
// that the scan reports and the probe accepts) is refused where the link opens it.
class SwappedDiscovery final : public MavlinkDiscovery {
 public:
  SwappedDiscovery(logging::Logger logger, std::string path)
      : MavlinkDiscovery(std::move(logger)), path_(std::move(path)) {}
  std::vector<DiscoveredPort> FindSerialPorts() const override {
    if (scans_++ == 0) return {};
    return {DiscoveredPort{path_, path_ + ":57600", getDescription(path_), false}};
  }
  bool TestForMAVLink(const base::Context&, const DiscoveredPort&) const override { return true; }

 private:
  std::string path_;
  mutable std::atomic<int> scans_{0};
};

TEST_F(HotplugTest, ASwappedDeviceIsRefusedWhereTheLinkOpensIt) {
  const std::string secret = dir_.File("root-owned");
  { std::ofstream(secret) << "keep\n"; }
  const std::string entry = dir_.File("ttyACM7");
  ASSERT_EQ(::symlink(secret.c_str(), entry.c_str()), 0);
  monitor_ =
      NewHotplugMonitor(log_.logger(), std::make_shared<SwappedDiscovery>(log_.logger(), entry),
                        NewAutoConnectService(log_.logger()), registry_, HotplugOptions{.clock = clock_});
  ASSERT_TRUE(monitor_->Start(Bg(), store_.Querier()));
  Scan();
  Scan();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(log_.Count({"Failed to connect to MAVLink device",
                        "refused serial device: " + entry + ": not a character device"}),
            1u)
      << log_.All();
  EXPECT_TRUE(registry_->ListConnections().empty());
  EXPECT_TRUE(monitor_->ConnectedDevices().empty());
}

// A discovery that finds nothing and counts its scans; the scans in `failing` throw.
class CountingDiscovery final : public MavlinkDiscovery {
 public:
  explicit CountingDiscovery(logging::Logger logger, std::set<int> failing = {})
      : MavlinkDiscovery(std::move(logger)), failing_(std::move(failing)) {}
  std::vector<DiscoveredPort> FindSerialPorts() const override {
    if (failing_.count(++scans_) > 0) throw std::runtime_error("sysfs went away");
    return {};
  }
  int Scans() const { return scans_.load(); }

 private:
  std::set<int> failing_;
  mutable std::atomic<int> scans_{0};
};

// The scans are timers on the clock: each period runs one, and once the application scope ends
// nothing waits on the clock any more and no scan runs.
TEST_F(HotplugTest, ScansFollowTheClockAndEndWithTheScope) {
  auto discovery = std::make_shared<CountingDiscovery>(log_.logger());
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  auto monitor = NewHotplugMonitor(log_.logger(), discovery, nullptr, registry_, {.clock = clock_});
  ASSERT_TRUE(monitor->Start(ctx, store_.Querier()));
  for (int i = 1; i <= 3; ++i) {
    clock_->Advance(3s);
    EXPECT_EQ(discovery->Scans(), i);
    EXPECT_EQ(clock_->PendingWaits(), std::vector<std::chrono::nanoseconds>{3s});
  }
  cancel();
  EXPECT_TRUE(clock_->PendingWaits().empty());
  EXPECT_EQ(log_.Count("Hotplug monitor stopped by context"), 1);
  clock_->Advance(1min);
  EXPECT_EQ(discovery->Scans(), 3);
  EXPECT_TRUE(monitor->Shutdown(5s));
}

// A scan that throws is logged and the monitor goes on: the next period scans again.
TEST_F(HotplugTest, AFailedScanIsLoggedAndTheNextOneComes) {
  auto discovery = std::make_shared<CountingDiscovery>(log_.logger(), std::set<int>{1, 2});
  auto monitor = NewHotplugMonitor(log_.logger(), discovery, nullptr, registry_, {.clock = clock_});
  ASSERT_TRUE(monitor->Start(Bg(), store_.Querier()));
  for (int i = 1; i <= 3; ++i) {
    clock_->Advance(3s);
    EXPECT_EQ(discovery->Scans(), i);
    EXPECT_EQ(clock_->PendingWaits(), std::vector<std::chrono::nanoseconds>{3s});
  }
  EXPECT_EQ(log_.Count({"USB device scan failed", "sysfs went away"}), 2u) << log_.All();
  EXPECT_TRUE(monitor->Shutdown(5s));
}

}  // namespace
}  // namespace corvane::mavlink
