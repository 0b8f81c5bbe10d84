#include "infrastructure/modem/modem_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <sdbus-c++/sdbus-c++.h>

#include "peers/mm_mock.h"
#include "peers/nm_mock.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace corvane::modem {
namespace {

using testing::MmMock;
using Props = MmMock::Properties;

sdbus::Variant Signal(std::uint32_t percent, bool recent) {
  return sdbus::Variant(sdbus::Struct<std::uint32_t, bool>(percent, recent));
}

class ModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewModemManager(log.logger(), clock);
    ASSERT_TRUE(m) << m.error().Message();
    client = *m;
  }
  void TearDown() override {
    if (client) {
      EXPECT_TRUE(client->Stop(std::chrono::seconds(10)));
    }
  }

  std::shared_ptr<Modem> OnlyModem() {
    auto modems = client->GetAvailableModems();
    EXPECT_TRUE(modems) << (modems ? "" : modems.error().Message());
    if (!modems || modems->size() != 1) {
      ADD_FAILURE() << "expected one modem";
      return nullptr;
    }
    return modems->front();
  }

  MmMock mock;
  testing::CapturedLog log;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<ModemManagerClient> client;
};

TEST_F(ModemTest, GroupedRecordFromEveryProperty) {
  const std::string sim = mock.AddSim("SIM Operator");
  const std::string path =
      mock.AddModem({{"DeviceIdentifier", sdbus::Variant(std::string("dev-1"))},
                     {"Manufacturer", sdbus::Variant(std::string("Quectel"))},
                     {"Model", sdbus::Variant(std::string("EC25"))},
                     {"Revision", sdbus::Variant(std::string("R01"))},
                     {"EquipmentIdentifier", sdbus::Variant(std::string("861234"))},
                     {"SupportedCapabilities", sdbus::Variant(std::vector<std::uint32_t>{12, 4})},
                     {"CurrentCapabilities", sdbus::Variant(std::uint32_t{0})},
                     {"Device", sdbus::Variant(std::string("/sys/devices/usb1"))},
                     {"Plugin", sdbus::Variant(std::string("quectel"))},
                     {"PrimaryPort", sdbus::Variant(std::string("cdc-wdm0"))},
                     {"Ports", sdbus::Variant(std::vector<sdbus::Struct<std::string, std::uint32_t>>{
                                   {"cdc-wdm0", 6}, {"wwan0", 2}})},
                     {"State", sdbus::Variant(std::int32_t{-1})},
                     {"StateFailedReason", sdbus::Variant(std::uint32_t{2})},
                     {"PowerState", sdbus::Variant(std::uint32_t{3})},
                     {"AccessTechnologies", sdbus::Variant(std::uint32_t{256 + 512})},
                     {"SignalQuality", Signal(80, false)},
                     {"Sim", sdbus::Variant(sdbus::ObjectPath(sim))}},
                    {{"OperatorCode", sdbus::Variant(std::string("26201"))},
                     {"RegistrationState", sdbus::Variant(std::uint32_t{5})}});
  auto modem = OnlyModem();
  ASSERT_TRUE(modem);
  EXPECT_EQ(modem->GetPath(), path);
  nlohmann::ordered_json j = modem->GetModemInfo();
  EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(R"({
    "general": {"path": ")" + path + R"(", "device_id": "dev-1"},
    "hardware": {"manufacturer": "Quectel", "model": "EC25", "firmware_revision": "R01",
                 "supported": ["gsm-umts", "lte"], "current": ["none"], "equipment_id": "861234"},
    "system": {"device": "/sys/devices/usb1", "drivers": null, "plugin": "quectel", "primary_port": "cdc-wdm0",
               "ports": [{"PortName": "cdc-wdm0", "PortType": 6}, {"PortName": "wwan0", "PortType": 2}]},
    "status": {"state": "failed", "power_state": "on", "access_tech": "hspa", "signal_quality": 0,
               "failed_reason": "sim-missing"},
    "3gpp": {"imei": "861234", "operator_id": "26201", "operator_name": "SIM Operator", "registration": "roaming"}
  })")
                          .dump());
}

TEST_F(ModemTest, NameTablesThroughTheDaemon) {
  const std::string path = mock.AddModem({});
  auto modem = OnlyModem();
  ASSERT_TRUE(modem);
  struct Case {
    const char* iface;
    const char* name;
    sdbus::Variant value;
    std::string pointer;  // JSON pointer into the record
    nlohmann::ordered_json want;
  };
  const std::vector<Case> cases = {
      {MmMock::kModemIface,
       "SupportedCapabilities",
       sdbus::Variant(std::vector<std::uint32_t>{64}),
       "/hardware/supported",
       {"none"}},
      {MmMock::kModemIface, "SupportedCapabilities", sdbus::Variant(std::vector<std::uint32_t>{}),
       "/hardware/supported", nullptr},
      {MmMock::kModemIface,
       "CurrentCapabilities",
       sdbus::Variant(std::uint32_t{1 | 32 | 8}),
       "/hardware/current",
       {"unknown", "lte", "unknown"}},
      {MmMock::kModemIface, "AccessTechnologies", sdbus::Variant(std::uint32_t{16384}), "/status/access_tech",
       "lte"},
      {MmMock::kModemIface, "AccessTechnologies", sdbus::Variant(std::uint32_t{32768}), "/status/access_tech",
       ""},
      {MmMock::kModemIface, "AccessTechnologies", sdbus::Variant(std::uint32_t{4 | 16}),
       "/status/access_tech", "unknown"},
      {MmMock::kModemIface, "State", sdbus::Variant(std::int32_t{4}), "/status/state", "unknown"},
      {MmMock::kModemIface, "State", sdbus::Variant(std::int32_t{11}), "/status/failed_reason", ""},
      {MmMock::kModemIface, "SignalQuality", Signal(63, true), "/status/signal_quality", 63},
      {MmMock::kModemIface, "Ports", sdbus::Variant(std::vector<sdbus::Struct<std::string, std::uint32_t>>{}),
       "/system/ports", nullptr},
      {MmMock::kModemIface, "PowerState", sdbus::Variant(std::uint32_t{1}), "/status/power_state", "off"},
      {MmMock::k3gppIface, "RegistrationState", sdbus::Variant(std::uint32_t{4}), "/3gpp/registration",
       "unknown"},
      {MmMock::k3gppIface, "RegistrationState", sdbus::Variant(std::uint32_t{1}), "/3gpp/registration",
       "home"},
  };
  for (const auto& c : cases) {
    mock.SetProperty(path, c.iface, c.name, c.value);
    nlohmann::ordered_json j = modem->GetModemInfo();
    EXPECT_EQ(j.at(nlohmann::ordered_json::json_pointer(c.pointer)), c.want) << c.name << " -> " << c.pointer;
  }
}

TEST_F(ModemTest, UnreadablePropertiesAndVanishedModem) {
  const std::string path = mock.AddModem({{"State", sdbus::Variant(std::int32_t{8})}}, {}, false);
  auto modem = OnlyModem();
  ASSERT_TRUE(modem);
  mock.FailProperty(path, MmMock::kModemIface, "Ports");
  mock.FailProperty(path, MmMock::kModemIface, "CurrentCapabilities");
  mock.FailProperty(path, MmMock::kModemIface, "State");
  nlohmann::ordered_json j = modem->GetModemInfo();
  EXPECT_EQ(j["system"]["ports"], nlohmann::ordered_json::array());
  EXPECT_TRUE(j["hardware"]["current"].is_null());
  EXPECT_EQ(j["status"]["state"], "");
  EXPECT_EQ(j["3gpp"]["registration"], "");  // no 3GPP interface

  mock.RemovePath(path);
  ModemInfo gone = modem->GetModemInfo();
  EXPECT_EQ(gone.general.path, path);
  ASSERT_TRUE(gone.system.ports.has_value());
  EXPECT_TRUE(gone.system.ports->empty());
  EXPECT_EQ(gone.hardware.manufacturer, "");
  EXPECT_FALSE(gone.hardware.current.has_value());
}

TEST(ModemNames, RssiBuckets) {
  const std::vector<std::pair<int, int>> cases = {{100, -60}, {75, -60}, {74, -75}, {50, -75},
                                                  {49, -85},  {25, -85}, {24, -95}, {0, -95}};
  for (auto [quality, rssi] : cases) EXPECT_EQ(rssiFromQuality(quality), rssi) << quality;
}

TEST_F(ModemTest, SignalQualityWarnsWhenStale) {
  const std::string path = mock.AddModem({{"SignalQuality", Signal(80, false)}});
  auto modem = OnlyModem();
  ASSERT_TRUE(modem);
  auto s = modem->GetSignalQuality();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, (SignalQuality{80, -60, 1750000000}));
  EXPECT_EQ(log.Count("Signal quality data may be stale"), 1);
  EXPECT_EQ(modem->GetModemInfo().status.signal_quality, 0);

  mock.FailProperty(path, MmMock::kModemIface, "SignalQuality");
  auto failed = modem->GetSignalQuality();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("failed to get signal quality: ", 0), 0u)
      << failed.error().Message();
}

TEST_F(ModemTest, MonitorSamplesEveryIntervalAndStops) {
  const std::string path = mock.AddModem({{"SignalQuality", Signal(55, true)}});
  auto modem = OnlyModem();
  ASSERT_TRUE(modem);
  EXPECT_TRUE(modem->StopSignalQualityMonitoring());  // never started: nothing logged
  EXPECT_FALSE(log.Has("monitoring"));

  auto bad = modem->StartSignalQualityMonitoring(0, [](const SignalQualityEvent&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "monitoring interval must be at least 1 second");

  std::mutex mu;
  std::vector<SignalQualityEvent> events;
  ASSERT_TRUE(modem->StartSignalQualityMonitoring(5, [&](const SignalQualityEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  }));
  EXPECT_TRUE(log.Has("Started signal quality monitoring (interval: 5s)"));
  ASSERT_TRUE(clock->AwaitWait(std::chrono::seconds(5)));  // first sample one interval after the start
  clock->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return events.size() == 1;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events[0].modem_path, path);
    EXPECT_EQ(events[0].signal.quality, 55);
    EXPECT_EQ(events[0].signal.rssi, -75);
  }
  // A restart ends the first monitor.
  ASSERT_TRUE(modem->StartSignalQualityMonitoring(1, [](const SignalQualityEvent&) {}));
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("Signal quality monitoring stopped") == 1; }));
  EXPECT_TRUE(modem->StopSignalQualityMonitoring());
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("Signal quality monitoring stopped") == 2; }));
  EXPECT_EQ(log.Count("Stopped signal quality monitoring"), 1);
}

TEST_F(ModemTest, ClientStopEndsMonitorsOfDroppedModems) {
  mock.AddModem({{"SignalQuality", Signal(10, true)}});
  auto modem = OnlyModem();
  ASSERT_TRUE(modem);
  ASSERT_TRUE(modem->StartSignalQualityMonitoring(1, [](const SignalQualityEvent&) {}));
  ASSERT_TRUE(clock->AwaitWaiters(1));
  EXPECT_TRUE(client->Stop(std::chrono::seconds(10)));
  EXPECT_TRUE(log.Has("Signal quality monitoring stopped"));
  EXPECT_FALSE(modem->StartSignalQualityMonitoring(1, [](const SignalQualityEvent&) {}));
}

TEST_F(ModemTest, ListingFiltersModemsAndReportsFailures) {
  mock.AddSim("Op");
  mock.AddModem({});
  mock.AddModem({});
  auto modems = client->GetAvailableModems();
  ASSERT_TRUE(modems);
  EXPECT_EQ(modems->size(), 2u);
  EXPECT_TRUE(client->IsAvailable());

  mock.FailListing(true);
  auto failed = client->GetAvailableModems();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to get modems: listing refused by the test");

  mock.Stop();
  auto st = client->IsAvailable();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrModemManagerUnavailable()));
  EXPECT_EQ(st.error().Message().rfind("ModemManager is not running or available: ", 0), 0u);
}

}  // namespace
}  // namespace corvane::modem
