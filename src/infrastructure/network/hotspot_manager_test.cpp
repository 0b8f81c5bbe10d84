#include "infrastructure/network/hotspot_manager.h"

#include "infrastructure/network/network_test_fixture.h"

namespace corvane::network {
namespace {

using nlohmann::json;

constexpr const char* kHotspotPassphrase = "setup-pass-5813";

// The hotspot profile as the daemon must receive it, bound to `interface`.
json HotspotProfile(const std::string& interface, bool secured) {
  json p = json::parse(R"({
    "802-11-wireless": {"mode": {"s": "ap"}, "ssid": {"ay": [67, 111, 114, 118, 97, 110, 101, 68, 101, 118, 105, 99, 101]}},
    "connection": {"autoconnect": {"b": false}, "id": {"s": "WiFi-Hotspot"}, "type": {"s": "802-11-wireless"}},
    "ipv4": {"address-data": {"aa{sv}": [{"address": {"s": "192.168.4.1"}, "prefix": {"u": 24}}]},
             "addresses": {"aau": [[17082560, 24, 17082560]]}, "method": {"s": "shared"}},
    "ipv6": {"method": {"s": "ignore"}}})");
  p["connection"]["interface-name"] = {{"s", interface}};
  if (secured) {
    p["802-11-wireless-security"] = json::parse(R"({
      "group": {"as": ["ccmp"]}, "key-mgmt": {"s": "wpa-psk"}, "pairwise": {"as": ["ccmp"]},
      "proto": {"as": ["rsn"]}, "psk": {"s": "setup-pass-5813"}, "wps-method": {"u": 0}})");
  }
  return p;
}

class HotspotTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    hotspot = std::make_unique<HotspotManager>(nm, settings, log.logger(), clock);
  }
  HotspotConfig Config(const std::string& password = kHotspotPassphrase, const std::string& interface = "") {
    return HotspotConfig{"CorvaneDevice", password, interface};
  }
  void ExpectNoSecretLogged() {
    EXPECT_EQ(log.All().find(kHotspotPassphrase), std::string::npos) << log.All();
  }
  std::unique_ptr<HotspotManager> hotspot;
};

TEST_F(HotspotTest, StartAddsTheProfileBoundToTheDeviceFoundAndActivatesIt) {
  mock.AddDevice("eth0", 1);
  const auto wlan = mock.AddDevice("wlp1s0", 2);
  auto st = hotspot->Start(Config());
  ASSERT_TRUE(st) << st.error().Message();

  auto added = mock.Calls("AddConnection");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0][0]["a{sa{sv}}"], HotspotProfile("wlp1s0", true));
  auto activations = mock.Calls("ActivateConnection");
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0][1]["o"], wlan);
  EXPECT_EQ(activations[0][2]["o"], "/");
  EXPECT_TRUE(log.Has("Starting hotspot: CorvaneDevice"));
  EXPECT_TRUE(log.Has("Using first available WiFi device: " + wlan + " (interface: wlp1s0)"));
  EXPECT_TRUE(log.Has("Hotspot settings: {"));
  EXPECT_TRUE(log.Has("psk: <masked>"));
  EXPECT_TRUE(log.Has("Device type: corvane::network::"));
  EXPECT_TRUE(log.Has("Hotspot started successfully: CorvaneDevice"));
  ExpectNoSecretLogged();
  EXPECT_TRUE(hotspot->IsActive());
}

TEST_F(HotspotTest, OpenHotspotAndNamedInterface) {
  mock.AddDevice("wlan0", 2);
  const auto wlan1 = mock.AddDevice("wlan1", 2);
  ASSERT_TRUE(hotspot->Start(Config("", "wlan1")));
  EXPECT_EQ(mock.Calls("AddConnection")[0][0]["a{sa{sv}}"], HotspotProfile("wlan1", false));
  EXPECT_EQ(mock.Calls("ActivateConnection")[0][1]["o"], wlan1);
  EXPECT_TRUE(log.Has("Found requested WiFi device: wlan1 (path: " + wlan1 + ")"));

  auto bad = hotspot->Start(HotspotConfig{"CorvaneDevice", "not-utf8-\xff-pass", ""});  // the psk is text (s)
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid hotspot settings: ")) << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find("not-utf8"), std::string::npos);
}

TEST_F(HotspotTest, StartingAgainUpdatesTheSameProfileWithItsUuid) {
  mock.AddDevice("wlan0", 2);
  ASSERT_TRUE(hotspot->Start(Config()));
  ASSERT_TRUE(hotspot->Start(Config("another-pass-99")));
  auto profiles = mock.Profiles();
  ASSERT_EQ(profiles.size(), 1u);
  auto updates = mock.Calls("Update");
  ASSERT_EQ(updates.size(), 1u);
  json sent = updates[0][0]["a{sa{sv}}"];
  EXPECT_EQ(sent["connection"]["uuid"], profiles[0]["settings"]["connection"]["uuid"]);
  EXPECT_EQ(profiles[0]["settings"]["802-11-wireless-security"]["psk"], json({{"s", "another-pass-99"}}));
  EXPECT_EQ(mock.Calls("ActivateConnection").size(), 2u);
  EXPECT_TRUE(mock.Calls("AddAndActivateConnection").empty());
  EXPECT_EQ(log.All().find("another-pass-99"), std::string::npos);
}

TEST_F(HotspotTest, DuplicatesAreCleanedUpInListingOrder) {
  mock.AddDevice("wlan0", 2);
  const auto first = mock.AddProfile(Profile("WiFi-Hotspot", "802-11-wireless"));
  const auto second = mock.AddProfile(Profile("WiFi-Hotspot", "802-11-wireless"));
  mock.AddProfile(Profile("WiFi-Hotspot", "802-3-ethernet"));
  mock.AddProfile(Profile("wifi-hotspot", "802-11-wireless"));
  const auto third = mock.AddProfile(Profile("WiFi-Hotspot", "802-11-wireless"));
  ASSERT_TRUE(hotspot->Start(Config()));
  EXPECT_TRUE(log.Has("Found 3 duplicate hotspot connections, cleaning up 2"));
  std::vector<std::string> deleted;
  for (const auto& c : mock.CallLog()) {
    if (c["method"] == "Delete") deleted.push_back(c["path"]);
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{second, third}));
  auto updates = mock.CallLog();
  bool updated_first = false;
  for (const auto& c : updates)
    updated_first = updated_first || (c["method"] == "Update" && c["path"] == first);
  EXPECT_TRUE(updated_first);
  EXPECT_EQ(mock.Profiles().size(), 3u);  // the other type and the other spelling stay
}

TEST_F(HotspotTest, OnlyAnExactMatchIsReused) {
  mock.AddDevice("wlan0", 2);
  mock.AddProfile(Profile("WiFi-Hotspot", "802-3-ethernet"));
  mock.AddProfile(Profile("wifi-hotspot", "802-11-wireless"));
  ASSERT_TRUE(hotspot->Start(Config()));
  EXPECT_TRUE(mock.Calls("Update").empty());
  EXPECT_EQ(mock.Calls("AddConnection").size(), 1u);
}

TEST_F(HotspotTest, RefusedUpdateReplacesTheProfile) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  const auto old = mock.AddProfile(Profile("WiFi-Hotspot", "802-11-wireless"));
  mock.FailMethod("Update", "org.freedesktop.NetworkManager.Settings.InvalidProperty", "invalid");
  ASSERT_TRUE(hotspot->Start(Config()));
  EXPECT_TRUE(log.Has("Failed to update existing connection: invalid"));
  EXPECT_TRUE(log.Has("Deleting connection: WiFi-Hotspot"));
  auto calls = mock.CallLog();
  ASSERT_FALSE(calls.empty());
  auto add = mock.Calls("AddAndActivateConnection");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0][0]["a{sa{sv}}"], HotspotProfile("wlan0", true));
  EXPECT_EQ(add[0][1]["o"], wlan);
  EXPECT_EQ(add[0][2]["o"], "/");
  auto profiles = mock.Profiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_NE(profiles[0]["path"], old);
  ExpectNoSecretLogged();
}

TEST_F(HotspotTest, FailuresAreWrappedAndUndoneWhereTheyShouldBe) {
  struct Case {
    const char* name;
    std::function<void(testing::NmMock&)> arrange;
    const char* error;
    std::size_t profiles_after;
  };
  const Case cases[] = {
      {"no Wi-Fi", [](testing::NmMock& m) { m.AddDevice("eth0", 1); },
       "failed to find WiFi device: no WiFi devices found", 0},
      {"named missing", [](testing::NmMock& m) { m.AddDevice("wlan0", 2); },
       "failed to find WiFi device: WiFi device not found: wlan9", 0},
      {"add refused",
       [](testing::NmMock& m) {
         m.AddDevice("wlan0", 2);
         m.FailMethod("AddConnection", "org.freedesktop.NetworkManager.Settings.PermissionDenied", "denied");
       },
       "failed to add hotspot connection: denied", 0},
      {"activation refused",
       [](testing::NmMock& m) {
         m.AddDevice("wlan0", 2);
         m.FailMethod("ActivateConnection", "org.freedesktop.NetworkManager.Failed", "busy");
       },
       "failed to activate hotspot connection: busy", 0},
      {"existing activation refused",
       [](testing::NmMock& m) {
         m.AddDevice("wlan0", 2);
         SettingsDict d;
         d["connection"]["id"] = sdbus::Variant(std::string("WiFi-Hotspot"));
         d["connection"]["type"] = sdbus::Variant(std::string("802-11-wireless"));
         m.AddProfile(d);
         m.FailMethod("ActivateConnection", "org.freedesktop.NetworkManager.Failed", "busy");
       },
       "failed to activate existing hotspot connection: busy", 1},
      {"never activated",
       [](testing::NmMock& m) {
         m.AddDevice("wlan0", 2);
         m.SetActivation({1});
       },
       "hotspot failed to activate: timeout waiting for connection state 2", 1},
      {"daemon gone", [](testing::NmMock& m) { m.Stop(); },
       "failed to find WiFi device: failed to get devices: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock.Stop();
    mock.Start();
    c.arrange(mock);
    auto st =
        hotspot->Start(Config(kHotspotPassphrase, std::string(c.name) == "named missing" ? "wlan9" : ""));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    EXPECT_EQ(st.error().Message().find(kHotspotPassphrase), std::string::npos);
    if (std::string(c.name) == "daemon gone") {
      mock.Start();
      continue;
    }
    EXPECT_EQ(mock.Profiles().size(), c.profiles_after);
  }
  ExpectNoSecretLogged();
}

TEST_F(HotspotTest, StopDeactivatesEveryHotspotAndReportsStatus) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  const auto eth = mock.AddDevice("eth0", 1);
  ASSERT_TRUE(hotspot->Stop());
  EXPECT_TRUE(log.Has("No active hotspot connections found"));
  auto [idle, idle_err] = hotspot->GetStatus();
  ASSERT_TRUE(idle_err);
  EXPECT_EQ(nlohmann::ordered_json(idle).dump(), R"({"active":false,"connected_clients":0})");

  const auto hs =
      mock.AddActiveConnection("WiFi-Hotspot", "802-11-wireless", 2, {wlan}, {{0x0104A8C0u, 24, 0}});
  const auto ap_named = mock.AddActiveConnection("Office-AP-1", "802-11-wireless", 2, {wlan});
  mock.AddActiveConnection("Wired", "802-3-ethernet", 2, {eth});
  auto [status, err] = hotspot->GetStatus();
  ASSERT_TRUE(err);
  EXPECT_EQ(nlohmann::ordered_json(status).dump(),
            R"({"active":true,"connection_name":"WiFi-Hotspot","interface":"wlan0","connected_clients":0})");
  auto actives = nm->GetPropertyActiveConnections().value();
  EXPECT_EQ(
      nlohmann::ordered_json(hotspot->GetConnectionStatus(actives)).dump(),
      R"({"connected":true,"connection_type":"Hotspot","connection_name":"WiFi-Hotspot","ip_address":"192.168.4.1","interface":"wlan0"})");

  ASSERT_TRUE(hotspot->Stop());
  std::vector<std::string> deactivated;
  for (const auto& c : mock.Calls("DeactivateConnection")) deactivated.push_back(c[0]["o"]);
  EXPECT_EQ(deactivated, (std::vector<std::string>{hs, ap_named}));
  EXPECT_TRUE(log.Has("Stopped hotspot: WiFi-Hotspot"));
  EXPECT_FALSE(hotspot->IsActive());
  EXPECT_EQ(nlohmann::ordered_json(hotspot->GetConnectionStatus({})).dump(), R"({"connected":false})");

  mock.Stop();
  EXPECT_FALSE(hotspot->IsActive());
  EXPECT_TRUE(log.Has("Failed to get active connections: "));
  auto stop = hotspot->Stop();
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().Message().starts_with("failed to get active connections: "));
}

}  // namespace
}  // namespace corvane::network
