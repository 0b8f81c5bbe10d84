#include "application/providers/network_provider.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "application/providers/modem_provider.h"
#include "domain/auth/auth_service.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/modem/modem_manager.h"
#include "infrastructure/network/hotspot_manager.h"
#include "infrastructure/network/wifi_manager.h"
#include "peers/mm_mock.h"
#include "peers/nm_mock.h"
#include "support/log_capture.h"
#include "support/virtual_clock.h"
#include "support/wait.h"

namespace corvane::providers {
namespace {

constexpr const char* kPassphrase = "417305926";
constexpr std::uint32_t kEthernet = 1, kWiFi = 2, kModem = 8, kActivated = 100;

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container = di::NewContainer(log.logger());
    provider = std::make_shared<NetworkProvider>(log.logger(), nullptr, Options());
    provider->Register(*container);
    ASSERT_TRUE(container->Has(di::kHotspotManager));
    ASSERT_TRUE(container->Boot());
    wifi = *container->Get(di::kWiFiManager);
    hotspot = *container->Get(di::kHotspotManager);
  }
  NetworkProviderOptions Options() {
    NetworkProviderOptions o;
    o.clock = clock;
    o.hotspot_passphrase = [this] { return passphrase; };
    return o;
  }
  void Check() { provider->checkAndStartHotspotIfNeeded(*container, *wifi, *hotspot); }

  testing::NmMock nm;
  testing::CapturedLog log;
  std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
  std::string passphrase = kPassphrase;
  std::shared_ptr<di::Container> container;
  std::shared_ptr<NetworkProvider> provider;
  std::shared_ptr<network::WiFiManager> wifi;
  std::shared_ptr<network::HotspotManager> hotspot;
};

TEST_F(SupervisorTest, HotspotFollowsWiFiAndNeverOpens) {
  const auto eth = nm.AddDevice("eth0", kEthernet, kActivated);
  const auto wlan = nm.AddDevice("wlan0", kWiFi);
  nm.AddActiveConnection("Wired connection 1", "802-3-ethernet", 2, {eth});

  // Empty passphrase setting: no hotspot at all, an error naming the setting, tried again at every
  // check but said at error once.
  passphrase = "";
  Check();
  Check();
  Check();
  EXPECT_TRUE(nm.Calls("AddConnection").empty());
  EXPECT_TRUE(nm.Calls("ActivateConnection").empty());
  const std::string no_passphrase =
      "Failed to start hotspot: hotspot passphrase not configured (set CORVANE_HOTSPOT_PASSPHRASE)";
  EXPECT_EQ(log.Count({no_passphrase, "level=error"}), 1u);
  EXPECT_EQ(log.Count({no_passphrase, "level=debug"}), 2u);
  EXPECT_EQ(log.Count({"Starting hotspot: not connected to WiFi and application not bound", "level=info"}),
            1u);
  EXPECT_TRUE(log.Has("Auth service not available - assuming not bound"));
  EXPECT_FALSE(log.Has("Starting hotspot: CorvaneDevice"));  // said only when it starts

  // Ethernet only, not bound: the set-up hotspot comes up secured.
  passphrase = kPassphrase;
  Check();
  auto added = nm.Calls("AddConnection");
  ASSERT_EQ(added.size(), 1u);
  const auto& profile = added[0][0]["a{sa{sv}}"];
  EXPECT_EQ(profile["802-11-wireless-security"]["psk"]["s"], kPassphrase);
  EXPECT_EQ(profile["802-11-wireless-security"]["key-mgmt"]["s"], "wpa-psk");
  EXPECT_TRUE(log.Has("Starting hotspot: not connected to WiFi and application not bound"));
  EXPECT_TRUE(log.Has("Starting hotspot: CorvaneDevice"));
  EXPECT_TRUE(log.Has("Hotspot started successfully"));
  EXPECT_TRUE(hotspot->IsActive());
  EXPECT_EQ(log.All().find(kPassphrase), std::string::npos);

  // Only the hotspot is up and nobody is bound: nothing changes.
  nm.ClearCallLog();
  Check();
  EXPECT_TRUE(nm.Calls("AddConnection").empty());
  EXPECT_TRUE(nm.Calls("DeactivateConnection").empty());

  // On a Wi-Fi network: the hotspot goes down.
  const auto wlan1 = nm.AddDevice("wlan1", kWiFi);
  nm.AddActiveConnection("HomeNet", "802-11-wireless", 2, {wlan1});
  Check();
  EXPECT_EQ(nm.Calls("DeactivateConnection").size(), 1u);
  EXPECT_TRUE(log.Has("Stopping hotspot: conditions no longer met"));
  EXPECT_TRUE(log.Has("Hotspot stopped successfully"));
  EXPECT_FALSE(hotspot->IsActive());
  (void)wlan;
}

// A start that fails the same way at every check is said at error once; another failure is said
// again, and a start that works ends the run of failures.
TEST_F(SupervisorTest, RepeatedStartFailureIsSaidOnceAndAgainWhenItChanges) {
  nm.AddDevice("wlan0", kWiFi);
  passphrase = "";
  Check();
  Check();
  passphrase = kPassphrase;
  nm.FailMethod("AddConnection");
  Check();
  Check();
  EXPECT_EQ(log.Count({"Failed to start hotspot: hotspot passphrase not configured", "level=error"}), 1u);
  EXPECT_EQ(log.Count({"Failed to start hotspot:", "refused by the test", "level=error"}), 1u);
  EXPECT_EQ(log.Count({"Failed to start hotspot:", "refused by the test", "level=debug"}), 1u);
  nm.FailMethod("AddConnection", "");
  Check();
  EXPECT_TRUE(log.Has("Hotspot started successfully"));
}

TEST_F(SupervisorTest, FailingAuthLookUpIsNotBound) {
  nm.AddDevice("wlan0", kWiFi);
  auto with_auth = di::NewContainer(log.logger());
  ASSERT_TRUE(with_auth->RegisterFactory("auth", [](std::span<const std::any>) -> base::Result<std::any> {
    return base::Fail("keyring unavailable");
  }));
  EXPECT_FALSE(provider->isApplicationBound(*with_auth));
  provider->checkAndStartHotspotIfNeeded(*with_auth, *wifi, *hotspot);
  EXPECT_EQ(nm.Calls("AddConnection").size(), 1u);
}

// The supervisor loop and the boot cellular attempt on the real provider order's two providers.
TEST(NetworkProviderBoot, ProvidersStartTheSupervisorTicksAndShutdownStopsEveryTask) {
  testing::NmMock nm;
  testing::MmMock mm;
  testing::CapturedLog log;
  nm.AddDevice("wlan0", kWiFi);
  auto clock = std::make_shared<base::ManualClock>();
  auto container = di::NewContainer(log.logger());
  auto modem_provider = std::make_shared<ModemProvider>(log.logger(), clock);
  NetworkProviderOptions options;
  options.clock = clock;
  options.hotspot_passphrase = [] { return std::string(kPassphrase); };
  auto network_provider = std::make_shared<NetworkProvider>(log.logger(), nullptr, options);
  modem_provider->Register(*container);
  network_provider->Register(*container);
  ASSERT_TRUE(container->Boot());
  auto [app, stop] = base::Context::WithCancel(base::Context::Background());
  modem_provider->Boot(app, *container);
  EXPECT_TRUE(log.Has("Linux ModemManager services initialized (functional)"));
  network_provider->Boot(app, *container);

  ASSERT_TRUE(testing::WaitUntil([&] { return log.Has("No cellular modems found"); }));
  // The hotspot manager polls the connection state on the same clock.
  ASSERT_TRUE(testing::WaitUntil([&] {
    clock->Advance(std::chrono::milliseconds(200));
    return log.Has("Hotspot started successfully");
  }));
  EXPECT_FALSE(log.Has("Failed to start hotspot"));
  // The supervisor waits for its next tick, and checks again when it comes.
  ASSERT_TRUE(clock->AwaitWaiters(1));
  const int checks = log.Count("Connectivity status check");
  clock->Advance(std::chrono::seconds(10));
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("Connectivity status check") > checks; }));
  ASSERT_TRUE(clock->AwaitWaiters(1));

  stop();
  ASSERT_TRUE(container->Shutdown());
  EXPECT_EQ(network_provider->RunningTasks(), 0u);
  EXPECT_TRUE(log.Has("Stopping connectivity monitoring"));
}

TEST(NetworkProviderBoot, ModemManagerAbsentRunsInFallbackModeAndRetriesTheLookUp) {
  testing::NmMock nm;
  testing::CapturedLog log;
  auto container = di::NewContainer(log.logger());
  auto modem_provider = std::make_shared<ModemProvider>(log.logger());
  modem_provider->Register(*container);
  ASSERT_TRUE(container->Boot());
  modem_provider->Boot(base::Context::Background(), *container);
  EXPECT_EQ(log.Count("Modem modemManager not functional: ModemManager is not running or available: "), 1);
  EXPECT_EQ(log.Count("Linux ModemManager services initialized (fallback mode)"), 1);

  testing::MmMock mm;  // comes up later: the client answers now
  auto client = container->Get(di::kModemManager);
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->IsAvailable());
  ASSERT_TRUE(container->Shutdown());
}

TEST(NetworkProviderNoBus, SkipsRegistrationAndBootButKeepsTheModemName) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
  testing::CapturedLog log;
  auto container = di::NewContainer(log.logger());
  auto modem_provider = std::make_shared<ModemProvider>(log.logger());
  auto network_provider = std::make_shared<NetworkProvider>(log.logger(), nullptr);
  modem_provider->Register(*container);
  network_provider->Register(*container);
  EXPECT_TRUE(log.Has("NetworkManager not available, skipping registration"));
  for (auto name :
       {"network_manager", "wifi_manager", "ethernet_manager", "cellular_manager", "hotspot_manager"}) {
    EXPECT_FALSE(container->Has(name)) << name;
  }
  EXPECT_TRUE(container->Has(di::kModemManager));
  ASSERT_TRUE(container->Boot());
  modem_provider->Boot(base::Context::Background(), *container);
  EXPECT_TRUE(log.Has("Failed to get modem manager service during boot"));
  network_provider->Boot(base::Context::Background(), *container);
  EXPECT_TRUE(log.Has("NetworkManager not available - skipping network boot"));
  EXPECT_EQ(network_provider->RunningTasks(), 0u);
  ASSERT_TRUE(container->Shutdown());
}

}  // namespace
}  // namespace corvane::providers
