// Auto-connect over a real SQLite store and the real registry, on an injected clock.
#include "domain/mavlink/auto_connect.h"

#include <gtest/gtest.h>

#include <future>

#include "domain/mavlink/discovery_test_peers.h"
#include "support/virtual_clock.h"

namespace corvane::mavlink {
namespace {

using corvane::testing::CapturedLog;
using corvane::testing::VirtualClock;
using namespace std::chrono_literals;
using testing::TestStore;

base::Context Bg() { return base::Context::Background(); }

class AutoConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.Querier()); }
  void TearDown() override {
    for (const auto& link : registry_->ListConnections()) (void)registry_->CloseConnection(link->ID());
  }
  AutoConnectService Service(std::shared_ptr<base::Clock> clock) {
    AutoConnectOptions options;
    options.clock = std::move(clock);
    return AutoConnectService(log_.logger(), options);
  }
  std::string Selected() {
    auto id = store_.Querier()->GetSelectedMavlinkConfigId(Bg());
    return id && *id ? **id : "<none>";
  }

  CapturedLog log_;
  TestStore store_;
  std::shared_ptr<ConnectionManager> registry_ = NewConnectionManager(log_.logger());
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
};

struct Row {
  std::string id, name, protocol;
};

TEST_F(AutoConnectTest, ChoosesBySelectionThenByExactCaseSensitiveRules) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::string selected;
    std::string want_name;
    std::string want_strategy;
  };
  const std::vector<Case> cases = {
      {"discovered rows, first by name",
       {{"u", "Flight Controller (ttyUSB0)", "serial"},
        {"a", "Flight Controller (ttyACM0)", "serial"},
        {"h", "Hotplug ttyACM1", "serial"}},
       "",
       "Flight Controller (ttyACM0)",
       "discovered_flight_controller"},
      {"hot-plug rows only by first_serial",
       {{"h", "Hotplug ttyACM1", "serial"}, {"n", "Alpha", "udp-server"}},
       "",
       "Hotplug ttyACM1",
       "first_serial"},
      {"prefix and protocol are exact",
       {{"l", "flight controller (x)", "serial"}, {"s", "Flight Controller (y)", "Serial"}},
       "",
       "flight controller (x)",
       "first_serial"},
      {"only network rows",
       {{"t", "Tower", "tcp"}, {"b", "Base", "udp-client"}},
       "",
       "Base",
       "first_available"},
      {"the selection wins",
       {{"a", "Flight Controller (ttyACM0)", "serial"}, {"t", "Tower", "tcp"}},
       "t",
       "Tower",
       "selected"},
      {"a deleted selection falls back quietly",
       {{"a", "Flight Controller (ttyACM0)", "serial"}},
       "gone",
       "Flight Controller (ttyACM0)",
       "discovered_flight_controller"},
  };
  for (const auto& c : cases) {
    TestStore store;
    for (const auto& r : c.rows) store.Add(r.id, r.name, r.protocol, "127.0.0.1:14550");
    if (!c.selected.empty()) {
      ASSERT_TRUE(store.Querier()->SetSelectedMavlinkConfigId(Bg(), c.selected));
    }
    CapturedLog log;
    AutoConnectService service(log.logger());
    auto best = service.findBestConfig(Bg(), *store.Querier());
    ASSERT_TRUE(best) << c.what;
    EXPECT_EQ(best->first.Name, c.want_name) << c.what;
    EXPECT_EQ(best->second, c.want_strategy) << c.what;
    EXPECT_FALSE(log.Has("Error checking for selected config")) << c.what;
  }
  CapturedLog log;
  AutoConnectService service(log.logger());
  auto none = service.findBestConfig(Bg(), *store_.Querier());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no MAVLink configurations found");
}

TEST_F(AutoConnectTest, ConnectsAGuessRecordsItAndUsesTheSelectionNextTime) {
  const std::string address = "127.0.0.1:" + std::to_string(testing::FreeUDPPort());
  store_.Add("fc", "Flight Controller (udp)", "udp-server", address);
  auto service = Service(clock_);
  ASSERT_TRUE(service.Start(Bg(), store_.Querier(), *registry_));
  EXPECT_EQ(clock_->Elapsed(), 3s);
  ASSERT_EQ(registry_->ListConnections().size(), 1u);
  const auto link = registry_->ListConnections()[0];
  EXPECT_EQ(link->Config().Address, address);
  EXPECT_EQ(Selected(), "fc");
  EXPECT_EQ(log_.Count({"Attempting auto-connect to MAVLink device", "strategy=first_available"}), 1u)
      << log_.All();
  EXPECT_EQ(log_.Count({"MAVLink auto-connect successful", link->ID()}), 1u);
  EXPECT_EQ(log_.Count("Set successful auto-connect config as selected"), 1u);

  // The next start: the selection, and the registry hands back the link already open.
  ASSERT_TRUE(service.Start(Bg(), store_.Querier(), *registry_));
  EXPECT_EQ(log_.Count("Using user-configured selected configuration"), 1u);
  EXPECT_EQ(log_.Count("Set successful auto-connect config as selected"), 1u);
}

TEST_F(AutoConnectTest, ThreeFailedAttemptsPauseFiveThenTenSeconds) {
  store_.Add("bad", "Flight Controller (bad)", "udp-server", "no port here");
  auto service = Service(clock_);
  auto st = service.Start(Bg(), store_.Querier(), *registry_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrAllAttemptsFailed()));
  EXPECT_EQ(st.error().Message(), "all connection attempts failed");
  EXPECT_EQ(clock_->Elapsed(), 3s + 5s + 10s);
  EXPECT_EQ(log_.Count("MAVLink connection attempt failed"), 3);
  EXPECT_EQ(log_.Count({"Waiting before retry", "delay=5s"}), 1u) << log_.All();
  EXPECT_EQ(log_.Count({"Waiting before retry", "delay=10s"}), 1u);
  EXPECT_EQ(Selected(), "<none>");
  EXPECT_TRUE(registry_->ListConnections().empty());
}

TEST_F(AutoConnectTest, UnsafeSerialDevicesAreNeverOpened) {
  store_.Add("null", "Flight Controller (null)", "serial", "/dev/null:57600");
  auto service = Service(clock_);
  ASSERT_FALSE(service.Start(Bg(), store_.Querier(), *registry_));
  EXPECT_EQ(
      log_.Count({"MAVLink connection attempt failed", "refused serial device: /dev/null: not a terminal"}),
      3u)
      << log_.All();
  EXPECT_TRUE(registry_->ListConnections().empty());
}

TEST_F(AutoConnectTest, AStopDuringAPauseEndsAtOnceWithTheScopesError) {
  store_.Add("bad", "Flight Controller (bad)", "udp-server", "no port here");
  auto clock = std::make_shared<base::ManualClock>();
  auto service = Service(clock);

  // During the first retry pause.
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  auto run = std::async(std::launch::async,
                        [&, ctx = ctx] { return service.Start(ctx, store_.Querier(), *registry_); });
  ASSERT_TRUE(clock->AwaitWait(3s));
  clock->Advance(3s);
  ASSERT_TRUE(clock->AwaitWait(5s));
  cancel();
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_EQ(log_.Count("MAVLink connection attempt failed"), 1);

  // During the start-up pause: nothing is looked up or opened.
  auto [early, stop] = base::Context::WithCancel(Bg());
  auto second = std::async(std::launch::async,
                           [&, ctx = early] { return service.Start(ctx, store_.Querier(), *registry_); });
  ASSERT_TRUE(clock->AwaitWait(3s));
  stop();
  ASSERT_FALSE(second.get());
  EXPECT_EQ(log_.Count("Attempting auto-connect"), 1);
}

TEST_F(AutoConnectTest, NoQuerierIsAnErrorAndNoRowsIsSuccess) {
  auto service = Service(clock_);
  EXPECT_FALSE(service.Start(Bg(), nullptr, *registry_));
  ASSERT_TRUE(service.Start(Bg(), store_.Querier(), *registry_));
  EXPECT_EQ(log_.Count("No MAVLink configurations available for auto-connect"), 1);
  EXPECT_TRUE(registry_->ListConnections().empty());
}

}  // namespace
}  // namespace corvane::mavlink
