#include "infrastructure/network/cellular_manager.h"

#include "infrastructure/network/network_test_fixture.h"
#include "peers/mm_mock.h"

namespace corvane::network {
namespace {

using nlohmann::json;
using testing::MmMock;

constexpr std::uint32_t kModemType = 8;
constexpr std::uint32_t kDisconnected = 30;

class CellularTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    auto client = modem::NewModemManager(log.logger());
    ASSERT_TRUE(client);
    modem_client = *client;
    cellular = std::make_unique<CellularManager>(
        nm, settings, log.logger(),
        [this]() -> base::Result<std::shared_ptr<modem::ModemManager>> {
          if (!modem_lookup_works) return base::Fail("service not registered: modem_manager");
          return std::shared_ptr<modem::ModemManager>(modem_client);
        },
        clock);
  }
  void TearDown() override { modem_client->Stop(std::chrono::seconds(10)); }

  std::string AddQuectel() {
    return mm->AddModem({{"Manufacturer", sdbus::Variant(std::string("Quectel"))},
                         {"Model", sdbus::Variant(std::string("EC25"))},
                         {"EquipmentIdentifier", sdbus::Variant(std::string("861234"))},
                         {"PrimaryPort", sdbus::Variant(std::string("cdc-wdm0"))},
                         {"State", sdbus::Variant(std::int32_t{8})},
                         {"AccessTechnologies", sdbus::Variant(std::uint32_t{16384})},
                         {"SignalQuality", sdbus::Variant(sdbus::Struct<std::uint32_t, bool>(70, true))}},
                        {{"OperatorName", sdbus::Variant(std::string("Telekom"))}});
  }
  json GsmGroupSent(std::size_t index = 0) const {
    auto calls = mock.CallLog();
    std::vector<json> sent;
    for (const auto& c : calls) {
      if (c["method"] == "AddAndActivateConnection" || c["method"] == "Update") sent.push_back(c["args"][0]);
    }
    return sent.at(index)["a{sa{sv}}"];
  }

  std::unique_ptr<MmMock> mm = std::make_unique<MmMock>();
  std::shared_ptr<modem::ModemManagerClient> modem_client;
  bool modem_lookup_works = true;
  std::unique_ptr<CellularManager> cellular;
};

TEST_F(CellularTest, ModemListPrefersModemManager) {
  const auto nm_modem = mock.AddDevice("cdc-wdm0", kModemType, kDisconnected, "qmi_wwan");
  const auto mm_modem = AddQuectel();
  auto list = cellular->GetAvailableModems();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  nlohmann::ordered_json j = list->front();
  EXPECT_EQ(j.dump(),
            nlohmann::ordered_json::parse(R"({"path": ")" + mm_modem + R"(", "interface": "cdc-wdm0",
      "state": "registered", "signal_strength": 70, "manufacturer": "Quectel", "model": "EC25", "imei": "861234",
      "operator": "Telekom", "technology": "lte"})")
                .dump());

  // ModemManager gone (or its look-up failing): NetworkManager's modem devices.
  for (bool stop_daemon : {false, true}) {
    modem_lookup_works = stop_daemon;
    if (stop_daemon) mm->Stop();
    list = cellular->GetAvailableModems();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    nlohmann::ordered_json fallback = list->front();
    EXPECT_EQ(fallback.dump(),
              nlohmann::ordered_json::parse(R"({"path": ")" + nm_modem +
                                            R"(", "interface": "cdc-wdm0", "driver": "qmi_wwan",
                                                             "state": "disconnected"})")
                  .dump());
  }
}

TEST_F(CellularTest, ConnectWritesTheGsmProfileThenUpdatesIt) {
  const auto device = mock.AddDevice("wwan0", kModemType, kDisconnected);
  ASSERT_TRUE(cellular->Connect(ModemConfig{"internet", "", "", "", "", true}));
  EXPECT_EQ(GsmGroupSent(), json::parse(R"({
      "connection": {"autoconnect": {"b": true}, "id": {"s": "Cellular-internet"}, "type": {"s": "gsm"}},
      "gsm": {"apn": {"s": "internet"}}, "ipv4": {"method": {"s": "auto"}}, "ipv6": {"method": {"s": "auto"}}})"));
  EXPECT_EQ(mock.Calls("AddAndActivateConnection")[0][1]["o"], device);
  EXPECT_TRUE(log.Has("Successfully connected to cellular network via internet"));

  // The same APN again: the stored profile is updated (with its UUID) and activated.
  mock.ClearCallLog();
  ASSERT_TRUE(cellular->Connect(ModemConfig{"internet", "user", "", "", "", false}));
  EXPECT_TRUE(mock.Calls("AddAndActivateConnection").empty());
  ASSERT_EQ(mock.Calls("Update").size(), 1u);
  ASSERT_EQ(mock.Calls("ActivateConnection").size(), 1u);
  json sent = GsmGroupSent();
  EXPECT_EQ(sent["gsm"], json::parse(R"({"apn": {"s": "internet"}, "username": {"s": "user"}})"));
  EXPECT_TRUE(sent["connection"].contains("uuid"));

  // Activation refused: the fixed error, by identity.
  mock.FailMethod("ActivateConnection");
  auto st = cellular->Connect(ModemConfig{"internet", "", "secret-pass", "1234", "", false});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrCellularConnectFailed()));
  EXPECT_EQ(st.error().Message(), "failed to connect to cellular network: refused by the test");
  EXPECT_TRUE(log.Has("Failed to activate existing connection"));
  EXPECT_EQ(log.All().find("secret-pass"), std::string::npos);
}

TEST_F(CellularTest, ModemReadiness) {
  struct Case {
    std::uint32_t state;
    std::string error;  // empty: connects
    bool waits;
  };
  const std::vector<Case> cases = {
      {10, "modemDevice not ready: modem is unmanaged", false},
      {20, "modemDevice not ready: modem is unavailable", false},
      {100, "", false},
      {60, "modemDevice not ready: timeout waiting for device state 3", true},
  };
  for (const auto& c : cases) {
    const auto device = mock.AddDevice("wwan0", kModemType, c.state);
    const auto before = clock->Elapsed();
    auto st = cellular->Connect(ModemConfig{"internet", "", "", "", device, true});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.state << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.state;
      EXPECT_EQ(st.error().Message(), c.error);
    }
    const auto waited = clock->Elapsed() - before;
    if (c.waits) {
      EXPECT_GE(waited, std::chrono::seconds(30)) << c.state;
    } else if (c.error.empty()) {
      EXPECT_LT(waited, std::chrono::seconds(30)) << c.state;  // only the activation poll
    } else {
      EXPECT_EQ(waited, std::chrono::nanoseconds(0)) << c.state;
    }
    mock.RemovePath(device);
  }
  auto none = cellular->Connect(ModemConfig{"internet", "", "", "", "/no/such/device", true});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to find modemDevice: modem device not found");
}

TEST_F(CellularTest, ConnectingTheListedModemManagerPathSelectsItsDevice) {
  mock.AddDevice("cdc-wdm1", kModemType, kDisconnected);
  const auto device = mock.AddDevice("cdc-wdm0", kModemType, kDisconnected);
  const auto mm_modem = AddQuectel();
  mock.SetProperty(device, "org.freedesktop.NetworkManager.Device", "Udi", sdbus::Variant(mm_modem));
  auto list = cellular->GetAvailableModems();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->front().Path, mm_modem);
  ASSERT_TRUE(cellular->Connect(ModemConfig{"internet", "", "", "", list->front().Path, true}));
  EXPECT_EQ(mock.Calls("AddAndActivateConnection")[0][1]["o"], device);
}

TEST_F(CellularTest, StatusConnectedAndNot) {
  const auto device = mock.AddDevice("cdc-wdm0", kModemType, kDisconnected);
  const auto mm_modem = AddQuectel();
  auto [idle, idle_err] = cellular->GetStatus();
  ASSERT_TRUE(idle_err);
  nlohmann::ordered_json j = idle;
  EXPECT_EQ(j.dump(),
            nlohmann::ordered_json::parse(R"({"connected": false, "connection_name": "Cellular-Telekom",
      "interface": "cdc-wdm0", "signal_strength": 70, "modem_path": ")" +
                                          mm_modem + R"(", "technology": "lte"})")
                .dump());

  EXPECT_TRUE(cellular->Disconnect());  // nothing active: nothing logged
  EXPECT_FALSE(log.Has("Disconnected from cellular"));

  mock.AddProfile(buildModemSettings(ModemConfig{"web.apn", "", "", "", "", true}));
  mock.AddActiveConnection("Cellular-web.apn", "gsm", 2, {device}, {{ipToUint32("10.64.1.2"), 30, 0}});
  mm->FailListing(true);  // ModemManager knows nothing: the interface name decides
  auto [up, up_err] = cellular->GetStatus();
  ASSERT_TRUE(up_err);
  EXPECT_EQ(
      up, (ModemStatus{true, "Cellular-web.apn", "web.apn", "cdc-wdm0", "10.64.1.2", 0, device, "Unknown"}));
  mm->FailListing(false);
  EXPECT_EQ(cellular->GetStatus().first.Technology, "lte");

  ASSERT_TRUE(cellular->Disconnect());
  EXPECT_TRUE(log.Has("Disconnected from cellular: Cellular-web.apn"));
  EXPECT_FALSE(cellular->GetStatus().first.Connected);
}

}  // namespace
}  // namespace corvane::network
