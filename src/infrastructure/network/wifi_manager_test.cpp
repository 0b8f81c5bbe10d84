#include "infrastructure/network/wifi_manager.h"

#include "infrastructure/network/network_test_fixture.h"

namespace corvane::network {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kPassphrase = "correct-horse-battery";

class WiFiTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    wifi = std::make_unique<WiFiManager>(nm, settings, log.logger(), clock);
  }
  // The settings argument of the n-th call of a method.
  json SentSettings(const std::string& method, std::size_t n = 0) {
    auto calls = mock.Calls(method);
    EXPECT_GT(calls.size(), n) << method;
    return calls.size() > n ? calls[n][0]["a{sa{sv}}"] : json();
  }
  void ExpectNoSecretLogged() { EXPECT_EQ(log.All().find(kPassphrase), std::string::npos) << log.All(); }
  std::unique_ptr<WiFiManager> wifi;
};

TEST_F(WiFiTest, JoinsAWpa2NetworkWithTheExactProfile) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  const auto ap = mock.AddAccessPoint(wlan, "Home");
  ASSERT_TRUE(wifi->Connect("Home", kPassphrase));

  auto calls = mock.Calls("AddAndActivateConnection");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], json::parse(R"([{"a{sa{sv}}": {
      "802-11-wireless": {"ssid": {"ay": [72, 111, 109, 101]}},
      "802-11-wireless-security": {"key-mgmt": {"s": "wpa-psk"}, "psk": {"s": "correct-horse-battery"}},
      "connection": {"id": {"s": "Home"}, "type": {"s": "802-11-wireless"}}}},
      {"o": ")" + wlan + R"("}, {"o": ")" +
                                  ap + R"("}])"));
  EXPECT_EQ(clock->Elapsed(), std::chrono::milliseconds(400));  // activating, then activated
  EXPECT_EQ(wifi->GetCurrentSSID(), "Home");
  ExpectNoSecretLogged();
}

TEST_F(WiFiTest, JoinsAnOpenNetworkWithoutSecurity) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  mock.AddAccessPoint(wlan, "Cafe");
  ASSERT_TRUE(wifi->Connect("Cafe", ""));
  EXPECT_EQ(SentSettings("AddAndActivateConnection"), json::parse(R"({
      "802-11-wireless": {"ssid": {"ay": [67, 97, 102, 101]}},
      "connection": {"id": {"s": "Cafe"}, "type": {"s": "802-11-wireless"}}})"));
}

TEST_F(WiFiTest, RejoinUpdatesTheStoredProfileInPlaceKeepingItsUuid) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  const auto ap = mock.AddAccessPoint(wlan, "Home");
  SettingsDict stored = Profile("Home", "802-11-wireless");
  stored["connection"]["uuid"] = sdbus::Variant(std::string("0f6c3c1e-6d7a-4d55-9b8e-3a0c2f6f1a11"));
  stored["802-11-wireless-security"]["key-mgmt"] = sdbus::Variant(std::string("wpa-psk"));
  stored["802-11-wireless-security"]["psk"] = sdbus::Variant(std::string("old-pass-1234"));
  const auto profile = mock.AddProfile(stored);

  ASSERT_TRUE(wifi->Connect("Home", ""));
  EXPECT_EQ(SentSettings("Update"), json::parse(R"({
      "802-11-wireless": {"ssid": {"ay": [72, 111, 109, 101]}},
      "connection": {"id": {"s": "Home"}, "type": {"s": "802-11-wireless"},
                     "uuid": {"s": "0f6c3c1e-6d7a-4d55-9b8e-3a0c2f6f1a11"}}})"));
  auto activations = mock.Calls("ActivateConnection");
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0], json::parse(R"([{"o": ")" + profile + R"("}, {"o": ")" + wlan + R"("}, {"o": ")" +
                                        ap + R"("}])"));
  EXPECT_TRUE(mock.Calls("AddAndActivateConnection").empty());
  auto profiles = mock.Profiles();
  ASSERT_EQ(profiles.size(), 1u);  // no duplicate, and the earlier passphrase is gone
  EXPECT_FALSE(profiles[0]["settings"].contains("802-11-wireless-security"));
}

TEST_F(WiFiTest, RefusedUpdateAddsASecondProfile) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  mock.AddAccessPoint(wlan, "Home");
  mock.AddProfile(Profile("Home", "802-11-wireless"));
  mock.FailMethod("Update", "org.freedesktop.NetworkManager.Settings.Connection.PermissionDenied",
                  "not allowed");
  ASSERT_TRUE(wifi->Connect("Home", kPassphrase));
  EXPECT_TRUE(log.Has("Failed to update existing WiFi connection, creating new: not allowed"));
  EXPECT_FALSE(SentSettings("AddAndActivateConnection")["connection"].contains("uuid"));
  EXPECT_EQ(mock.Profiles().size(), 2u);
  ExpectNoSecretLogged();
}

TEST_F(WiFiTest, RefusedActivationIsTheFixedErrorWithTheCauseAndNoWait) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  mock.AddAccessPoint(wlan, "Home");
  mock.AddProfile(Profile("Home", "802-11-wireless"));
  mock.FailMethod("ActivateConnection", "org.freedesktop.NetworkManager.UnknownDevice", "No device found");
  auto st = wifi->Connect("Home", kPassphrase);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to connect to network: No device found");
  EXPECT_TRUE(base::Is(st.error(), ErrConnectionFailed()));
  EXPECT_EQ(clock->Elapsed(), std::chrono::nanoseconds(0));
}

TEST_F(WiFiTest, WrongPassphraseTimesOutWithoutShowingIt) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  mock.AddAccessPoint(wlan, "Home");
  // What the daemon does with a wrong key: the device asks for secrets and fails, the connection
  // ends deactivated.
  mock.SetActivation({1, 1, 1, 4}, {40, 50, 60, 120, 30});
  auto st = wifi->Connect("Home", kPassphrase);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "timeout waiting for connection state 2");
  EXPECT_EQ(clock->Elapsed(), seconds(30));
  EXPECT_EQ(mock.Profiles().size(), 1u);  // the profile stays
  ExpectNoSecretLogged();
}

TEST_F(WiFiTest, SearchScansInStagesAndMatchesExactly) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  mock.AddAccessPoint(wlan, "Late", 40, -1, /*after_scan=*/true);
  auto found = wifi->findAccessPoint("Late");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(clock->Elapsed(), seconds(1));  // stage 2, first try
  EXPECT_EQ(mock.Calls("RequestScan").size(), 1u);

  auto missing = wifi->Connect("late", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "access point late not found");
  EXPECT_EQ(clock->Elapsed(), seconds(1 + 5));  // 1 s, 1 s, 3 s of scanning
  EXPECT_EQ(mock.Calls("RequestScan").size(), 4u);

  auto none = WiFiManager(nm, settings, log.logger(), clock).Connect("Home", "");
  ASSERT_FALSE(none);
}

TEST_F(WiFiTest, ScanListsEachNameOnceAcrossDevices) {
  const auto a = mock.AddDevice("wlan0", 2);
  const auto b = mock.AddDevice("wlan1", 2);
  mock.AddDevice("eth0", 1);
  const auto now = static_cast<std::int32_t>(BootTimeSeconds());
  for (const char* ssid : {"One", "", "Two", "One", "--"}) mock.AddAccessPoint(a, ssid, 50, now - 5);
  for (const char* ssid : {"Three", "Two"}) mock.AddAccessPoint(b, ssid, 50, now - 5);
  auto list = wifi->GetAvailableNetworks();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"One", "Two", "Three"}));
  // wlan0 has enough fresh results; wlan1 has only two, so it is asked to scan, without waiting.
  auto scans = mock.CallLog();
  std::vector<std::string> scanned;
  for (const auto& c : scans) {
    if (c["method"] == "RequestScan") scanned.push_back(c["path"]);
  }
  EXPECT_EQ(scanned, std::vector<std::string>{b});
  EXPECT_EQ(clock->Elapsed(), std::chrono::nanoseconds(0));
}

TEST_F(WiFiTest, CachedScanAgeDecidesWhetherToScan) {
  struct Case {
    int count;
    int newest_age;  // seconds; 0: never seen
    bool scans;
  };
  const auto now = static_cast<std::int32_t>(BootTimeSeconds());
  for (const Case& c : {Case{2, 1, true}, Case{5, 10, false}, Case{5, 100, true}, Case{5, 0, true}}) {
    mock.Stop();
    mock.Start();
    const auto wlan = mock.AddDevice("wlan0", 2);
    for (int i = 0; i < c.count; ++i) {
      const int age = i == 0 ? c.newest_age : 200;
      mock.AddAccessPoint(wlan, "AP" + std::to_string(i), 50, c.newest_age == 0 ? -1 : now - age);
    }
    auto list = wifi->GetAvailableNetworks();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(mock.Calls("RequestScan").size(), c.scans ? 1u : 0u) << c.count << " " << c.newest_age;
  }
}

TEST_F(WiFiTest, FreshScanAlwaysScansAndWaitsEvenWhenRefused) {
  const auto a = mock.AddDevice("wlan0", 2);
  const auto b = mock.AddDevice("wlan1", 2);
  for (int i = 0; i < 4; ++i)
    mock.AddAccessPoint(a, "A" + std::to_string(i), 50, static_cast<int>(BootTimeSeconds()));
  mock.AddAccessPoint(b, "Late", 50, -1, true);
  mock.FailMethod("RequestScan", "org.freedesktop.NetworkManager.Device.NotAllowed", "Scanning not allowed");
  auto list = wifi->GetAvailableNetworksFresh();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 4u);
  EXPECT_EQ(mock.Calls("RequestScan").size(), 2u);
  EXPECT_EQ(clock->Elapsed(), seconds(4));
  EXPECT_EQ(log.Count("Scan request failed (may be in progress): Scanning not allowed"), 2);
  (void)b;
}

TEST_F(WiFiTest, HotspotsAreNeitherReportedNorLeft) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  const auto eth = mock.AddDevice("eth0", 1);
  mock.AddActiveConnection("WiFi-Hotspot", "802-11-wireless", 2, {wlan});
  mock.AddActiveConnection("Office-AP-1", "802-11-wireless", 2, {wlan});
  mock.AddActiveConnection("Wired", "802-3-ethernet", 2, {eth});
  EXPECT_EQ(wifi->GetCurrentSSID(), "");
  auto status = wifi->GetConnectionStatus();
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrConnectionFailed()));
  EXPECT_EQ(status.error().Message(), "failed to connect to network");
  ASSERT_TRUE(wifi->Disconnect());
  EXPECT_TRUE(mock.Calls("DeactivateConnection").empty());

  const auto home = mock.AddActiveConnection("Home", "802-11-wireless", 2, {wlan}, {{0x0501A8C0u, 24, 0}});
  EXPECT_EQ(wifi->GetCurrentSSID(), "Home");
  auto current = wifi->GetConnectionStatus();
  ASSERT_TRUE(current);
  EXPECT_EQ(
      nlohmann::ordered_json(*current).dump(),
      R"({"connected":true,"connection_type":"WiFi","ssid":"Home","connection_name":"Home","ip_address":"192.168.1.5","interface":"wlan0"})");
  ASSERT_TRUE(wifi->Disconnect());
  auto deactivated = mock.Calls("DeactivateConnection");
  ASSERT_EQ(deactivated.size(), 1u);
  EXPECT_EQ(deactivated[0][0]["o"], home);
}

TEST_F(WiFiTest, DaemonFailuresAreClearErrors) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  mock.AddAccessPoint(wlan, "Caf\xff");  // not UTF-8: no valid profile id can be sent
  auto bad = wifi->Connect("Caf\xff", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrConnectionFailed()));

  mock.Stop();
  EXPECT_EQ(wifi->GetCurrentSSID(), "");
  EXPECT_TRUE(log.Has("Failed to get active connections: "));
  EXPECT_FALSE(wifi->Disconnect());
  EXPECT_FALSE(wifi->GetConnectionStatus());
  EXPECT_FALSE(wifi->GetAvailableNetworks());
  auto join = wifi->Connect("Home", kPassphrase);
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().Message().find(kPassphrase), std::string::npos);
}

}  // namespace
}  // namespace corvane::network
