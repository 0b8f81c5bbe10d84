// The MAVLink provider in a container: boot with a real store and a socat pseudo-terminal behind
// which node-mavlink sends heartbeats, and the shutdown of its tasks and links.
#include "application/providers/mavlink_provider.h"

#include <gtest/gtest.h>

#include "domain/mavlink/discovery_test_peers.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {
namespace {

using corvane::testing::CapturedLog;
using corvane::testing::TempDir;
using corvane::testing::WaitUntil;
using mavlink::testing::PluggedDevice;
using mavlink::testing::TestStore;
using namespace std::chrono_literals;

// The real registry, except that closing one chosen link fails.
class FailingClose : public mavlink::ConnectionManager {
 public:
  explicit FailingClose(std::shared_ptr<mavlink::ConnectionManager> real) : real_(std::move(real)) {}
  std::string AddConnectionOpenedListener(mavlink::ConnectionOpenedListener l) override {
    return real_->AddConnectionOpenedListener(std::move(l));
  }
  base::Status CloseConnection(const mavlink::ConnectionID& id) override {
    if (id == fail_id) return base::Fail("close refused");
    return real_->CloseConnection(id);
  }
  base::Result<std::shared_ptr<mavlink::Connection>> GetConnection(const mavlink::ConnectionID& id) override {
    return real_->GetConnection(id);
  }
  std::vector<std::shared_ptr<mavlink::Connection>> ListConnections() override {
    return real_->ListConnections();
  }
  base::Result<std::shared_ptr<mavlink::Connection>> OpenConnection(
      const base::Context& ctx, const mavlink::ConnectionConfig& c) override {
    return real_->OpenConnection(ctx, c);
  }
  void RemoveConnectionOpenedListener(const std::string& id) override {
    real_->RemoveConnectionOpenedListener(id);
  }

  std::shared_ptr<mavlink::ConnectionManager> real_;
  std::string fail_id;
};

class MAVLinkProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.Querier()); }
  void TearDown() override {
    (void)container_->Shutdown();
    for (const auto& link : real_->ListConnections()) (void)real_->CloseConnection(link->ID());
  }
  std::shared_ptr<MAVLinkProvider> Make() {
    MAVLinkProviderOptions o;
    o.discovery.patterns = {dir_.File("ttyACM*")};
    o.discovery.probe_timeout = 2s;
    o.auto_connect.clock = autoconnect_clock_;
    o.hotplug.clock = hotplug_clock_;
    o.connection_manager = manager_;
    auto p = NewMAVLinkProvider(log_.logger(), o);
    p->Register(*container_);
    return p;
  }

  TempDir dir_{"corvane-mavlink-provider"};
  CapturedLog log_;
  TestStore store_;
  std::shared_ptr<di::Container> container_ = di::NewContainer(log_.logger());
  std::shared_ptr<base::ManualClock> autoconnect_clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::ManualClock> hotplug_clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<mavlink::ConnectionManager> real_ = mavlink::NewConnectionManager(log_.logger());
  std::shared_ptr<FailingClose> manager_ = std::make_shared<FailingClose>(real_);
};

TEST_F(MAVLinkProviderTest, WithoutTheStoreOnlyTheRegistryServes) {
  auto provider = Make();
  ASSERT_TRUE(container_->Boot());
  provider->Boot(base::Context::Background(), *container_);
  EXPECT_EQ(log_.Count("Failed to get querier during MAVLink boot"), 1);
  EXPECT_FALSE(log_.Has("Starting USB hotplug monitoring"));
  EXPECT_EQ(provider->RunningTasks(), 0u);
  auto registry = container_->Get(di::kMavlinkConnectionManager);
  ASSERT_TRUE(registry);
  EXPECT_EQ(*registry, manager_);
  auto discovery = container_->Get(di::kMavlinkDiscovery);
  ASSERT_TRUE(discovery && *discovery);
  EXPECT_EQ(*container_->Get(di::kMavlinkDiscovery), *discovery);
  EXPECT_TRUE(*container_->Get(di::kMavlinkConfigService));
  EXPECT_TRUE(*container_->Get(di::kMavlinkAutoConnect));
}

TEST_F(MAVLinkProviderTest, AControllerIsFoundStoredConnectedAtBootAndAgainAfterAReplug) {
  PluggedDevice fc(dir_.File("fc"), dir_.File("ttyACM0"));
  ASSERT_TRUE(fc.Plug());
  ASSERT_TRUE(fc.SendHeartbeats());
  container_->Singleton(di::kQuerier, store_.Querier());
  auto provider = Make();
  ASSERT_TRUE(container_->Boot());
  provider->Boot(base::Context::Background(), *container_);
  EXPECT_EQ(log_.Count("Starting USB hotplug monitoring for MAVLink devices"), 1);

  // Discovery stores the row; auto-connect, three seconds after boot, opens and selects it.
  ASSERT_TRUE(WaitUntil([&] { return store_.Rows().size() == 1; }, 30s)) << log_.All();
  ASSERT_TRUE(autoconnect_clock_->AwaitWait(3s));
  autoconnect_clock_->Advance(3s);
  ASSERT_TRUE(WaitUntil([&] { return real_->ListConnections().size() == 1; }, 30s)) << log_.All();
  const auto link = real_->ListConnections()[0];
  EXPECT_EQ(link->Config().Address, fc.Device() + ":57600");
  EXPECT_TRUE(WaitUntil([&] { return link->IsConnected(); }));
  ASSERT_TRUE(WaitUntil([&] { return provider->RunningTasks() == 0; }, 30s));
  auto selected = store_.Querier()->GetSelectedMavlinkConfigId(base::Context::Background());
  ASSERT_TRUE(selected && *selected);
  EXPECT_EQ(**selected, store_.Rows()[0].ID);

  // Unplugged and plugged back, without any request: the hot-plug monitor leaves the auto-connect
  // link alone, and the controller is connected again once it returns.
  std::uint64_t waits = 1;
  auto scan = [&] {
    ASSERT_TRUE(hotplug_clock_->AwaitWaitsStarted(waits));
    hotplug_clock_->Advance(3s);
    ++waits;
    ASSERT_TRUE(hotplug_clock_->AwaitWaitsStarted(waits));
  };
  scan();  // records the controller present at boot
  fc.Unplug();
  ASSERT_TRUE(WaitUntil([&] { return !link->IsConnected(); }, 30s));
  scan();
  EXPECT_EQ(log_.Count("USB device removed"), 1);
  EXPECT_EQ(real_->ListConnections().size(), 1u);
  ASSERT_TRUE(fc.Plug());
  ASSERT_TRUE(fc.SendHeartbeats());
  scan();
  EXPECT_EQ(log_.Count("New USB device detected"), 1);
  auto connected_again = [&] {
    for (const auto& l : real_->ListConnections()) {
      if (l->Config().Address == fc.Device() + ":57600" && l->IsConnected()) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(connected_again, 30s)) << log_.All();
  ASSERT_TRUE(WaitUntil([&] { return provider->HotplugMonitor()->RunningTasks() <= 1; }, 30s));
  EXPECT_EQ(store_.Rows().size(), 1u);

  ASSERT_TRUE(container_->Shutdown());
  EXPECT_EQ(log_.Count("Shutting down MAVLink services"), 1);
  EXPECT_EQ(log_.Count("Stopping USB hotplug monitor"), 1);
  EXPECT_TRUE(real_->ListConnections().empty());
  EXPECT_FALSE(link->IsConnected());
}

TEST_F(MAVLinkProviderTest, AStopEndsTheStartUpTasksAndAFailedCloseSparesTheOtherLinks) {
  container_->Singleton(di::kQuerier, store_.Querier());
  auto provider = Make();
  auto [app, stop] = base::Context::WithCancel(base::Context::Background());
  ASSERT_TRUE(container_->Boot());
  provider->Boot(app, *container_);
  auto a = real_->OpenConnection(
      app, {"udp-server", "127.0.0.1:" + std::to_string(mavlink::testing::FreeUDPPort()), ""});
  auto b = real_->OpenConnection(
      app, {"udp-server", "127.0.0.1:" + std::to_string(mavlink::testing::FreeUDPPort()), ""});
  ASSERT_TRUE(a && b);
  manager_->fail_id = (*a)->ID();

  // Auto-connect is in its pause after boot when the stop comes.
  ASSERT_TRUE(autoconnect_clock_->AwaitWait(3s));
  stop();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(container_->Shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(provider->RunningTasks(), 0u);
  EXPECT_EQ(provider->HotplugMonitor()->RunningTasks(), 0u);
  // The stop is said as a stop, not as a failure.
  EXPECT_EQ(log_.Count({"Auto-connect stopped", "context canceled"}), 1u) << log_.All();
  EXPECT_EQ(log_.Count({"Auto-connect failed"}), 0u) << log_.All();
  EXPECT_EQ(log_.Count({"Error closing connection", (*a)->ID(), "close refused"}), 1u);
  ASSERT_EQ(real_->ListConnections().size(), 1u);
  EXPECT_EQ(real_->ListConnections()[0]->ID(), (*a)->ID());
}

}  // namespace
}  // namespace corvane::providers
