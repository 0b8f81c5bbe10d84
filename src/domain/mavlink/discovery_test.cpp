// Serial discovery and the start-up pass against socat pseudo-terminals, node-mavlink heartbeats
// and a real SQLite store.
#include "domain/mavlink/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <future>
#include <regex>

#include "domain/mavlink/config_service.h"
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

TEST(DiscoveryTest, DescriptionTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/ttyACM0", "Test/Simulated Flight Controller"},
      {"/dev/ttyACM0", "USB Serial (Flight Controller)"},
      {"/dev/ttyUSB3", "USB-to-Serial Adapter"},
      {"/dev/ttyAMA0", "Raspberry Pi UART"},
      {"/dev/serial/by-id/usb-ArduPilot_Pixhawk1_1234-if00", "USB Device (if00)"},
      {"/dev/serial/by-id/usb-ArduPilot_fmuv3_ttyACM-if02", "USB Serial (Flight Controller)"},
      {"/dev/ttyS0", "Serial Port"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(MavlinkDiscovery::getDescription(path), want) << path;
}

// A directory of scan entries: pseudo-terminals that socat links under chosen names, and what a
// hostile local user could leave in a world-writable directory.
class ScanTest : public ::testing::Test {
 protected:
  std::shared_ptr<PluggedDevice> Plug(const std::string& name) {
    auto dev = std::make_shared<PluggedDevice>(dir_.File("fc-" + name), dir_.File(name));
    EXPECT_TRUE(dev->Plug());
    devices_.push_back(dev);
    return dev;
  }
  MavlinkDiscovery Discovery(DiscoveryOptions options = {}) {
    options.patterns = {dir_.File("ttyACM*"), dir_.File("ttyUSB*")};
    return MavlinkDiscovery(log_.logger(), options);
  }
  static std::vector<std::string> Devices(const std::vector<DiscoveredPort>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.Device);
    return out;
  }

  TempDir dir_{"corvane-discovery"};
  CapturedLog log_;
  std::vector<std::shared_ptr<PluggedDevice>> devices_;
};

TEST_F(ScanTest, ListsSafeDevicesInByteOrderAndRefusesHostileEntries) {
  Plug("ttyACM1");
  Plug("ttyACM10");
  Plug("ttyACM0");
  auto usb = Plug("ttyUSB0");
  // Another user's link to a real terminal, a link to a device that is no terminal, a regular
  // file, and a link whose target is gone.
  char pts[PATH_MAX];
  ASSERT_NE(::realpath(usb->Device().c_str(), pts), nullptr);
  ASSERT_EQ(::symlink(pts, dir_.File("ttyACM5").c_str()), 0);
  ASSERT_EQ(::lchown(dir_.File("ttyACM5").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("/dev/null", dir_.File("ttyACM6").c_str()), 0);
  corvane::testing::WriteFile(dir_.File("ttyACM7"), "not a device");
  ASSERT_EQ(::symlink(dir_.File("gone").c_str(), dir_.File("ttyACM8").c_str()), 0);

  const auto ports = Discovery().FindSerialPorts();
  EXPECT_EQ(Devices(ports), (std::vector<std::string>{dir_.File("ttyACM0"), dir_.File("ttyACM1"),
                                                      dir_.File("ttyACM10"), dir_.File("ttyUSB0")}));
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports[0].Address, dir_.File("ttyACM0") + ":57600");
  const std::string dev = dir_.File("ttyACM0");
  EXPECT_EQ(ports[0].ToJSON().dump(),
            "{\"device\":\"" + dev + "\",\"address\":\"" + dev +
                ":57600\",\"description\":\"USB Serial (Flight Controller)\",\"is_mavlink\":false}");
  EXPECT_EQ(log_.Count({"Found devices", "count=7"}), 1u) << log_.All();
  EXPECT_EQ(log_.Count({"Refused serial device", "ttyACM5", "entry owned by another user"}), 1u)
      << log_.All();
  EXPECT_EQ(log_.Count({"Refused serial device", "ttyACM6", "not a pseudo-terminal"}), 1u);
  EXPECT_EQ(log_.Count({"Refused serial device", "ttyACM7", "not a character device"}), 1u);
  EXPECT_EQ(log_.Count("Found accessible serial port"), 4);
  EXPECT_EQ(log_.Count({"Serial port discovery completed", "count=4"}), 1u);

  // A device node that is no terminal is refused once opened; a pseudo-terminal resolves.
  auto null_device = CheckSerialDevice("/dev/null", true);
  ASSERT_FALSE(null_device);
  EXPECT_EQ(null_device.error().Message(), "/dev/null: not a terminal");
  auto pty = CheckSerialDevice(dir_.File("ttyACM0"), true);
  ASSERT_TRUE(pty) << pty.error().Message();
  EXPECT_EQ(pty->rfind("/dev/pts/", 0), 0u);
  EXPECT_FALSE(CheckSerialDevice(dir_.File("ttyACM5"), true));
}

TEST_F(ScanTest, NoMatchesAndUnreadablePatternsGiveAnEmptyList) {
  DiscoveryOptions options;
  options.patterns = {dir_.File("ttyACM*"), "/nonexistent/dir/*"};
  MavlinkDiscovery discovery(log_.logger(), options);
  EXPECT_TRUE(discovery.FindSerialPorts().empty());
  EXPECT_FALSE(log_.Has("Found devices"));
  EXPECT_EQ(log_.Count({"Serial port discovery completed", "count=0"}), 1u);
}

TEST_F(ScanTest, ProbeEndsAtItsLimitOnTheInjectedClockOrWhenTheScopeEnds) {
  auto silent = Plug("ttyACM0");
  auto clock = std::make_shared<base::ManualClock>();
  DiscoveryOptions options;
  options.clock = clock;
  auto discovery = Discovery(options);
  const auto ports = discovery.FindSerialPorts();
  ASSERT_EQ(ports.size(), 1u);

  auto probe = std::async(std::launch::async, [&] { return discovery.TestForMAVLink(Bg(), ports[0]); });
  ASSERT_TRUE(clock->AwaitWait(5s));
  EXPECT_EQ(probe.wait_for(200ms), std::future_status::timeout);  // still listening before the limit
  clock->Advance(5s);
  EXPECT_FALSE(probe.get());
  EXPECT_EQ(log_.Count({"No MAVLink traffic detected", "ttyACM0"}), 1u);

  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  auto cancelled =
      std::async(std::launch::async, [&, ctx = ctx] { return discovery.TestForMAVLink(ctx, ports[0]); });
  ASSERT_TRUE(clock->AwaitWait(5s));
  cancel();
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(log_.Count("MAVLink test cancelled"), 1u);

  // The probe closed its node: the device can be opened exclusively again.
  auto again = Node::Start(NodeConf{.endpoints = {EndpointSerial{silent->Device(), 57600}}});
  ASSERT_TRUE(again) << again.error().Message();
  (*again)->Stop();
}

TEST_F(ScanTest, ProbeTakesTheDeviceBeforeTheFirstColonAndRefusesWhatItCannotOpen) {
  auto fc = Plug("ttyACM0");
  ASSERT_TRUE(fc->SendHeartbeats());
  auto discovery = Discovery();
  // No ":" at all: the whole address is the device.
  EXPECT_TRUE(discovery.TestForMAVLink(Bg(), {dir_.File("ttyACM0"), dir_.File("ttyACM0"), "", false}));
  EXPECT_EQ(log_.Count({"MAVLink traffic detected", "message_type=HEARTBEAT"}), 1u) << log_.All();
  // A baud rate in the address is ignored; the device part still counts.
  EXPECT_TRUE(
      discovery.TestForMAVLink(Bg(), {dir_.File("ttyACM0"), dir_.File("ttyACM0") + ":9600:x", "", false}));
  EXPECT_FALSE(
      discovery.TestForMAVLink(Bg(), {dir_.File("missing"), dir_.File("missing") + ":57600", "", false}));
  EXPECT_EQ(log_.Count({"Failed to initialize test node", "missing"}), 1u);
  EXPECT_FALSE(discovery.TestForMAVLink(Bg(), {"/dev/null", "/dev/null:57600", "", false}));
}

// The start-up pass over a silent device, a noisy one and a flight controller.
class PassTest : public ScanTest {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.Querier()); }
  ConfigService Service() { return ConfigService(log_.logger()); }
  DiscoveryOptions Quick() {
    DiscoveryOptions o;
    o.probe_timeout = 2s;
    return o;
  }
  TestStore store_;
};

TEST_F(PassTest, StoresOneRowForTheFlightControllerOnly) {
  Plug("ttyACM0");               // silent
  Plug("ttyACM1")->SendNoise();  // random bytes with start bytes among them
  auto fc = Plug("ttyACM2");     // heartbeats
  ASSERT_TRUE(fc->SendHeartbeats());
  auto discovery = Discovery(Quick());
  auto service = Service();
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(service.DiscoverAndCreateConfigs(Bg(), store_.Querier(), discovery));

  const auto rows = store_.Rows();
  ASSERT_EQ(rows.size(), 1u) << log_.All();
  EXPECT_EQ(rows[0].Name, "Flight Controller (ttyACM2)");
  EXPECT_EQ(rows[0].Protocol, "serial");
  EXPECT_EQ(rows[0].Address, dir_.File("ttyACM2") + ":57600");
  EXPECT_EQ(rows[0].Dialect, "common");
  EXPECT_TRUE(std::regex_match(
      rows[0].ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << rows[0].ID;
  EXPECT_EQ(rows[0].CreatedAt, rows[0].UpdatedAt);
  EXPECT_GE(rows[0].CreatedAt + 1s, before);
  EXPECT_EQ(log_.Count({"Found serial ports, testing for MAVLink traffic", "count=3"}), 1u);
  EXPECT_EQ(log_.Count({"No MAVLink traffic detected", "ttyACM0"}), 2u);  // the probe's and the pass's
  EXPECT_EQ(log_.Count({"No MAVLink traffic detected", "ttyACM1"}), 2u);
  EXPECT_EQ(log_.Count({"Created MAVLink configuration", "ttyACM2", "name=\"Flight Controller (ttyACM2)\""}),
            1u)
      << log_.All();
  EXPECT_EQ(log_.Count({"MAVLink discovery completed", "count=1"}), 1u);

  // The next start: the name exists, nothing new is stored, the port still counts.
  ASSERT_TRUE(service.DiscoverAndCreateConfigs(Bg(), store_.Querier(), discovery));
  EXPECT_EQ(store_.Rows().size(), 1u);
  EXPECT_EQ(store_.Rows()[0].ID, rows[0].ID);
  EXPECT_EQ(log_.Count("Configuration already exists"), 1u);
  EXPECT_EQ(log_.Count({"MAVLink discovery completed", "count=1"}), 2u);
}

TEST_F(PassTest, NoPortsSilentPortsAndAnEndedScopeStoreNothing) {
  auto discovery = Discovery(Quick());
  auto service = Service();
  ASSERT_TRUE(service.DiscoverAndCreateConfigs(Bg(), store_.Querier(), discovery));
  EXPECT_EQ(log_.Count("No serial ports found"), 1u);

  Plug("ttyACM0");
  ASSERT_TRUE(service.DiscoverAndCreateConfigs(Bg(), store_.Querier(), discovery));
  EXPECT_EQ(log_.Count("No MAVLink devices found"), 1u);

  // A controller behind an ended scope is never waited for.
  auto fc = Plug("ttyACM1");
  ASSERT_TRUE(fc->SendHeartbeats());
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  cancel();
  ASSERT_TRUE(service.DiscoverAndCreateConfigs(ctx, store_.Querier(), discovery));
  EXPECT_EQ(log_.Count("MAVLink test cancelled"), 2u);
  EXPECT_EQ(log_.Count("No MAVLink devices found"), 2u);
  EXPECT_TRUE(store_.Rows().empty());
}

TEST_F(PassTest, AfterThePassLimitTheRemainingPortsStopAtOnce) {
  Plug("ttyACM0");
  Plug("ttyACM1");
  DiscoveryOptions slow;
  slow.probe_timeout = 120s;  // only the pass limit can end these probes
  auto discovery = Discovery(slow);
  auto clock = std::make_shared<base::ManualClock>();
  ConfigService service(log_.logger(), {.pass_limit = 30s, .clock = clock});
  auto pass = std::async(std::launch::async,
                         [&] { return service.DiscoverAndCreateConfigs(Bg(), store_.Querier(), discovery); });
  ASSERT_TRUE(clock->AwaitWait(30s));
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Testing for MAVLink traffic"); }));
  clock->Advance(30s);
  ASSERT_EQ(pass.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(pass.get());
  EXPECT_EQ(log_.Count({"MAVLink test cancelled", "ttyACM0"}), 1u) << log_.All();
  EXPECT_EQ(log_.Count({"MAVLink test cancelled", "ttyACM1"}), 1u);
  EXPECT_EQ(log_.Count("No MAVLink devices found"), 1u);
}

TEST_F(PassTest, TheFirstScannedOfTwoSameNamedDevicesGetsTheRow) {
  TempDir other("corvane-discovery-b");
  auto first = Plug("ttyACM0");
  PluggedDevice second(other.File("fc"), other.File("ttyACM0"));
  ASSERT_TRUE(second.Plug());
  ASSERT_TRUE(first->SendHeartbeats());
  ASSERT_TRUE(second.SendHeartbeats());
  DiscoveryOptions o = Quick();
  o.patterns = {dir_.File("ttyACM*"), other.File("ttyACM*")};
  MavlinkDiscovery discovery(log_.logger(), o);
  ASSERT_TRUE(Service().DiscoverAndCreateConfigs(Bg(), store_.Querier(), discovery));
  const auto rows = store_.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Address, dir_.File("ttyACM0") + ":57600");
  EXPECT_EQ(log_.Count({"MAVLink discovery completed", "count=2"}), 1u);
}

}  // namespace
}  // namespace corvane::mavlink
