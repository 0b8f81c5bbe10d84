#include "infrastructure/network/adapter.h"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "infrastructure/network/bus.h"
#include "infrastructure/network/network_test_fixture.h"
#include "infrastructure/network/settings_dict.h"
#include "peers/nm_mock.h"
#include "support/subprocess.h"
#include "support/virtual_clock.h"
#include "support/wait.h"

namespace corvane::network {
namespace {

using nlohmann::json;
using testing::NmMock;
using testing::VirtualClock;

TEST(AddressConversion, MatchesTheDaemonsEncoding) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  for (const Case& c :
       {Case{"192.168.4.1", 0x0104A8C0u}, Case{"", 0}, Case{"not an address", 0}, Case{"::1", 0},
        Case{"::ffff:192.168.4.1", 0x0104A8C0u}, Case{"10.0.0.255", 0xFF00000Au}, Case{"192.168.004.1", 0}}) {
    EXPECT_EQ(ipToUint32(c.text), c.value) << c.text;
  }
  EXPECT_EQ(uint32ToIP(0x0104A8C0u), "192.168.4.1");
  EXPECT_EQ(uint32ToIP(0), "0.0.0.0");

  struct Conversion {
    const char* in;
    const char* out;
  };
  for (const Conversion& c : {Conversion{"17082560", "192.168.4.1"}, Conversion{"10.1.2.3", "10.1.2.3"},
                              Conversion{"fe80::1", "fe80::1"}, Conversion{"4294967296", "4294967296"},
                              Conversion{"-1", "-1"}, Conversion{"+1", "+1"}, Conversion{"abc", "abc"},
                              Conversion{"", ""}, Conversion{"4294967295", "255.255.255.255"}}) {
    EXPECT_EQ(convertIPAddress(c.in), c.out) << c.in;
  }

  struct Mask {
    int prefix;
    const char* mask;
  };
  for (const Mask& m : {Mask{8, "255.0.0.0"}, Mask{9, "255.128.0.0"}, Mask{23, "255.255.254.0"},
                        Mask{24, "255.255.255.0"}, Mask{30, "255.255.255.252"}, Mask{32, "255.255.255.255"},
                        Mask{0, "255.255.255.0"}, Mask{7, "255.255.255.0"}, Mask{33, "255.255.255.0"}}) {
    EXPECT_EQ(prefixLengthToNetmask(static_cast<std::uint8_t>(m.prefix)), m.mask) << m.prefix;
  }
}

TEST(Enumerations, MapDaemonValues) {
  EXPECT_EQ(DeviceTypeFromDaemon(1), DeviceType::Ethernet);
  EXPECT_EQ(DeviceTypeFromDaemon(2), DeviceType::WiFi);
  EXPECT_EQ(DeviceTypeFromDaemon(8), DeviceType::Modem);
  EXPECT_EQ(DeviceTypeFromDaemon(13), DeviceType::Bridge);
  for (std::uint32_t other : {0u, 3u, 14u, 30u}) EXPECT_EQ(DeviceTypeFromDaemon(other), DeviceType::Unknown);
  EXPECT_EQ(String(DeviceType::Unknown), "Unknown");

  const char* names[] = {"unmanaged", "unavailable", "disconnected", "prepare",   "config",       "need-auth",
                         "ip-config", "ip-check",    "secondaries",  "activated", "deactivating", "failed"};
  for (int i = 0; i < 12; ++i) {
    DeviceState s = DeviceStateFromDaemon(static_cast<std::uint32_t>((i + 1) * 10));
    EXPECT_EQ(static_cast<int>(s), i + 1);
    EXPECT_EQ(String(s), names[i]);
  }
  for (std::uint32_t other : {0u, 5u, 130u}) EXPECT_EQ(String(DeviceStateFromDaemon(other)), "unknown");

  for (std::uint32_t v = 1; v <= 4; ++v)
    EXPECT_EQ(static_cast<std::uint32_t>(ActiveConnectionStateFromDaemon(v)), v);
  EXPECT_EQ(ActiveConnectionStateFromDaemon(0), ActiveConnectionState::Unknown);
  EXPECT_EQ(ActiveConnectionStateFromDaemon(5), ActiveConnectionState::Unknown);
}

// An active connection whose state reads follow a list (a failed read where the entry is negative).
class ScriptedActive final : public ActiveConnectionInterface {
 public:
  explicit ScriptedActive(std::vector<int> states) : states_(std::move(states)) {}
  base::Result<std::vector<std::shared_ptr<DeviceInterface>>> GetPropertyDevices() override { return {}; }
  base::Result<std::string> GetPropertyID() override { return id; }
  base::Result<std::shared_ptr<IP4ConfigInterface>> GetPropertyIP4Config() override { return nullptr; }
  base::Result<ActiveConnectionState> GetPropertyState() override {
    const int s = states_[std::min(reads, states_.size() - 1)];
    ++reads;
    if (s < 0) return base::Fail("read failed");
    return static_cast<ActiveConnectionState>(s);
  }
  base::Result<std::string> GetPropertyType() override { return type; }

  std::size_t reads = 0;
  std::string id = "Home";
  std::string type = "802-11-wireless";

 private:
  std::vector<int> states_;
};

TEST(StateWait, FirstReadsAfterOneTickAndIgnoresFailedReads) {
  VirtualClock clock;
  auto active = std::make_shared<ScriptedActive>(std::vector<int>{2});
  ASSERT_TRUE(
      waitForConnectionState(active, ActiveConnectionState::Activated, std::chrono::seconds(30), clock));
  EXPECT_EQ(active->reads, 1u);
  EXPECT_EQ(clock.Elapsed(), std::chrono::milliseconds(200));

  VirtualClock clock2;
  auto flaky = std::make_shared<ScriptedActive>(std::vector<int>{1, -1, -1, 2});
  ASSERT_TRUE(
      waitForConnectionState(flaky, ActiveConnectionState::Activated, std::chrono::seconds(30), clock2));
  EXPECT_EQ(clock2.Elapsed(), std::chrono::milliseconds(800));
}

TEST(StateWait, TimesOutWithTheTargetsNumber) {
  VirtualClock clock;
  auto active = std::make_shared<ScriptedActive>(std::vector<int>{1});
  auto st = waitForConnectionState(active, ActiveConnectionState::Activated, std::chrono::seconds(30), clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "timeout waiting for connection state 2");
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(30));
  EXPECT_EQ(active->reads, 150u);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto canceled =
      waitForConnectionState(active, ActiveConnectionState::Activated, std::chrono::seconds(30), clock, ctx);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled()));
}

TEST(ConnectionTests, TellHotspotsAndModems) {
  struct Case {
    const char* type;
    const char* id;
    bool hotspot;
    bool modem;
  };
  for (const Case& c :
       {Case{"802-11-wireless", "WiFi-Hotspot", true, false},
        Case{"802-11-wireless", "Cafe-AP-2", true, false}, Case{"802-11-wireless", "my HOTSPOT", true, false},
        Case{"802-11-wireless", "Home", false, false}, Case{"802-3-ethernet", "WiFi-Hotspot", false, false},
        Case{"gsm", "Cellular-x", false, true}, Case{"cdma", "c", false, true}}) {
    ScriptedActive a({2});
    a.type = c.type;
    a.id = c.id;
    EXPECT_EQ(isHotspotConnection(a), c.hotspot) << c.id;
    EXPECT_EQ(isModemConnection(a), c.modem) << c.type;
  }
}

TEST(SettingsPrinter, MasksSecretsAndShowsTypes) {
  SettingsDict d;
  d["connection"]["id"] = sdbus::Variant(std::string("Home \"1\""));
  d["connection"]["autoconnect"] = sdbus::Variant(false);
  d["802-11-wireless"]["ssid"] = ByteString("Home");
  d["802-11-wireless-security"]["psk"] = sdbus::Variant(std::string("hunter22secret"));
  d["802-11-wireless-security"]["proto"] = sdbus::Variant(std::vector<std::string>{"rsn"});
  d["gsm"]["password"] = sdbus::Variant(std::string("apnsecret"));
  d["gsm"]["pin"] = sdbus::Variant(std::string("1234"));
  d["ipv4"]["addresses"] =
      sdbus::Variant(std::vector<std::vector<std::uint32_t>>{{17082560u, 24u, 17082560u}});
  d["ipv4"]["address-data"] = sdbus::Variant(std::vector<std::map<std::string, sdbus::Variant>>{
      {{"address", sdbus::Variant(std::string("192.168.4.1"))},
       {"prefix", sdbus::Variant(std::uint32_t{24})}}});
  const std::string text = FormatSettings(d);
  EXPECT_EQ(
      text,
      "{802-11-wireless: {ssid: @ay \"Home\"}, 802-11-wireless-security: {proto: [\"rsn\"], psk: <masked>}, "
      "connection: {autoconnect: false, id: \"Home \\\"1\\\"\"}, gsm: {password: <masked>, pin: <masked>}, "
      "ipv4: {address-data: [{address: \"192.168.4.1\", prefix: 24}], addresses: [[17082560, 24, "
      "17082560]]}}");
  EXPECT_EQ(text.find("hunter22"), std::string::npos);
  EXPECT_EQ(TextSetting(d, "connection", "id"), "Home \"1\"");
  EXPECT_EQ(TextSetting(d, "802-11-wireless", "ssid"), std::nullopt);
  EXPECT_EQ(TextSetting(d, "none", "id"), std::nullopt);
}

using AdapterTest = NetworkTest;

TEST_F(AdapterTest, ReadsDevicesActiveConnectionsAndAddresses) {
  const auto wlan = mock.AddDevice("wlan0", 2, 100, "brcmfmac");
  const auto eth = mock.AddDevice("eth0", 1, 30, "r8169");
  const auto ap = mock.AddAccessPoint(wlan, "Caf\xc3\xa9\xff", 73, 4242);
  mock.SetProperty(wlan, "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint",
                   sdbus::Variant(sdbus::ObjectPath(ap)));
  mock.AddActiveConnection("Home", "802-11-wireless", 2, {wlan},
                           {{0x0104A8C0u, 24, 0x0104A8C0u}, {0x0100000Au, 8, 0}});

  auto devices = nm->GetPropertyDevices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0]->GetPath(), wlan);
  EXPECT_EQ((*devices)[0]->GetPropertyInterface().value(), "wlan0");
  EXPECT_EQ((*devices)[0]->GetPropertyDeviceType().value(), DeviceType::WiFi);
  EXPECT_EQ((*devices)[0]->GetPropertyState().value(), DeviceState::Activated);
  EXPECT_EQ((*devices)[0]->GetPropertyDriver().value(), "brcmfmac");
  EXPECT_EQ((*devices)[1]->GetPropertyDeviceType().value(), DeviceType::Ethernet);
  auto none = (*devices)[1]->GetPropertyActiveConnection();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto active = (*devices)[0]->GetPropertyActiveConnection();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->GetPropertyID().value(), "Home");
  EXPECT_EQ((*active)->GetPropertyType().value(), "802-11-wireless");
  EXPECT_EQ((*active)->GetPropertyState().value(), ActiveConnectionState::Activated);
  auto ip4 = (*active)->GetPropertyIP4Config();
  ASSERT_TRUE(ip4 && *ip4);
  auto addresses = (*ip4)->GetPropertyAddresses();
  ASSERT_TRUE(addresses);
  ASSERT_EQ(addresses->size(), 2u);
  EXPECT_EQ((*addresses)[0].Address, "192.168.4.1");
  EXPECT_EQ((*addresses)[0].Prefix, 24);
  EXPECT_EQ((*addresses)[1].Address, "10.0.0.1");

  auto wireless = NewDeviceWireless(wlan);
  ASSERT_TRUE(wireless);
  auto aps = (*wireless)->GetPropertyAccessPoints();
  ASSERT_TRUE(aps);
  ASSERT_EQ(aps->size(), 1u);
  EXPECT_EQ((*aps)[0]->GetPropertySSID().value(), "Caf\xc3\xa9\xff");  // bytes as they are
  EXPECT_EQ((*aps)[0]->GetPropertyStrength().value(), 73);
  EXPECT_EQ((*aps)[0]->GetPropertyLastSeen().value(), 4242);
  auto current = (*wireless)->GetPropertyActiveAccessPoint();
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->GetPropertyStrength().value(), 73);
  ASSERT_TRUE((*wireless)->RequestScan());
  auto scans = mock.Calls("RequestScan");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0], json::parse(R"([{"a{sv}": {}}])"));

  auto list = nm->GetPropertyActiveConnections();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  auto devs = (*list)[0]->GetPropertyDevices();
  ASSERT_TRUE(devs);
  ASSERT_EQ(devs->size(), 1u);
  EXPECT_EQ((*devs)[0]->GetPath(), wlan);
  (void)eth;
}

TEST_F(AdapterTest, SendsPathsAndDictionariesWithTheirTypes) {
  const auto wlan = mock.AddDevice("wlan0", 2);
  const auto ap = mock.AddAccessPoint(wlan, "Home");
  auto wireless = NewDeviceWireless(wlan).value();
  auto aps = wireless->GetPropertyAccessPoints().value();

  SettingsDict d = Profile("Home", "802-11-wireless");
  d["802-11-wireless"]["ssid"] = ByteString("Home");
  auto active = nm->AddAndActivateWirelessConnection(d, wireless, aps[0]);
  ASSERT_TRUE(active) << active.error().Message();
  auto calls = mock.Calls("AddAndActivateConnection");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      calls[0],
      json::array({json{{"a{sa{sv}}",
                         {{"connection", {{"id", {{"s", "Home"}}}, {"type", {{"s", "802-11-wireless"}}}}},
                          {"802-11-wireless", {{"ssid", {{"ay", {72, 111, 109, 101}}}}}}}}},
                   json{{"o", wlan}}, json{{"o", ap}}}));

  // The wireless view stands for a device; the specific object is always "/" here.
  auto plain = nm->AddAndActivateConnection(Profile("Wired", "802-3-ethernet"), wireless);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(mock.Calls("AddAndActivateConnection")[1][1], json({{"o", wlan}}));
  EXPECT_EQ(mock.Calls("AddAndActivateConnection")[1][2], json({{"o", "/"}}));

  auto stored = findExistingConnection(*settings, "Home", "802-11-wireless");
  ASSERT_TRUE(stored && *stored);
  auto again = nm->ActivateConnection(*stored, wireless, aps[0]);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(mock.Calls("ActivateConnection")[0][2], json({{"o", "/"}}));
  auto wifi_again = nm->ActivateWirelessConnection(*stored, wireless, aps[0]);
  ASSERT_TRUE(wifi_again) << wifi_again.error().Message();
  EXPECT_EQ(mock.Calls("ActivateConnection")[1][2], json({{"o", ap}}));

  ASSERT_TRUE(nm->DeactivateConnection(*wifi_again));
  EXPECT_EQ(mock.Calls("DeactivateConnection").size(), 1u);
  auto gone = nm->DeactivateConnection(*wifi_again);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "Not active");
  ASSERT_NE(gone.error().As<DBusError>(), nullptr);
  EXPECT_EQ(gone.error().As<DBusError>()->name, "org.freedesktop.NetworkManager.ConnectionNotActive");
}

class ForeignDevice final : public DeviceInterface {
 public:
  std::string GetPath() const override { return "/x"; }
  base::Result<std::shared_ptr<ActiveConnectionInterface>> GetPropertyActiveConnection() override {
    return nullptr;
  }
  base::Result<DeviceType> GetPropertyDeviceType() override { return DeviceType::WiFi; }
  base::Result<std::string> GetPropertyDriver() override { return ""; }
  base::Result<std::string> GetPropertyInterface() override { return ""; }
  base::Result<DeviceState> GetPropertyState() override { return DeviceState::Unknown; }
};

TEST_F(AdapterTest, RefusesViewsItDidNotMake) {
  auto r = nm->AddAndActivateConnection(Profile("x", "802-3-ethernet"), std::make_shared<ForeignDevice>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unsupported device type: corvane::network::(anonymous namespace)::ForeignDevice");
  EXPECT_TRUE(mock.Calls("AddAndActivateConnection").empty());
  auto d = nm->DeactivateConnection(std::make_shared<ScriptedActive>(std::vector<int>{2}));
  ASSERT_FALSE(d);
}

TEST_F(AdapterTest, ProfileStoreRoundTripAndSearch) {
  mock.AddProfile(Profile("Home", "802-3-ethernet"));
  const auto first = mock.AddProfile(Profile("Home", "802-11-wireless"));
  mock.AddProfile(Profile("Home", "802-11-wireless"));
  mock.AddProfile(Profile("Other", "802-11-wireless"));

  auto found = findExistingConnection(*settings, "Home", "802-11-wireless");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(mock.Calls("GetSettings").size(), 2u);  // stops at the first match
  auto dict = (*found)->GetSettings();
  ASSERT_TRUE(dict);
  EXPECT_TRUE(TextSetting(*dict, "connection", "uuid").has_value());
  auto none = findExistingConnection(*settings, "home", "802-11-wireless");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  SettingsDict added = Profile("New", "802-11-wireless");
  added["802-11-wireless-security"]["psk"] = sdbus::Variant(std::string("secret-pass"));
  auto profile = settings->AddConnection(added);
  ASSERT_TRUE(profile);
  auto read = (*profile)->GetSettings().value();
  EXPECT_EQ(TextSetting(read, "connection", "id"), "New");
  EXPECT_FALSE(read["802-11-wireless-security"].contains("psk"));  // the daemon leaves secrets out
  ASSERT_TRUE((*profile)->Delete());
  EXPECT_EQ(settings->ListConnections().value().size(), 4u);

  mock.FailMethod("ListConnections", "org.freedesktop.DBus.Error.AccessDenied", "not allowed");
  auto failed = findExistingConnection(*settings, "Home", "802-11-wireless");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to list connections: not allowed");
  EXPECT_EQ(failed.error().As<DBusError>()->name, "org.freedesktop.DBus.Error.AccessDenied");
}

TEST_F(AdapterTest, DaemonGoingAwayIsAnErrorAndViewsWorkWhenItReturns) {
  const auto eth = mock.AddDevice("eth0", 1);
  auto devices = nm->GetPropertyDevices().value();
  ASSERT_EQ(devices.size(), 1u);

  mock.Stop();
  auto list = nm->GetPropertyDevices();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().As<DBusError>()->name, "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_FALSE(devices[0]->GetPropertyInterface());
  EXPECT_FALSE(findExistingConnection(*settings, "x", "y"));

  mock.Start();
  EXPECT_EQ(mock.AddDevice("eth0", 1), eth);  // the same numbering on a fresh daemon
  EXPECT_EQ(devices[0]->GetPropertyInterface().value(), "eth0");
  EXPECT_EQ(nm->GetPropertyDevices().value().size(), 1u);
}

TEST_F(AdapterTest, ConcurrentCallsShareTheConnection) {
  mock.AddDevice("eth0", 1);
  mock.AddDevice("wlan0", 2);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto devices = nm->GetPropertyDevices();
        if (!devices || devices->size() != 2 || !(*devices)[1]->GetPropertyInterface()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// The bus itself restarting: views made before keep working once a new connection is opened.
TEST(SystemBusRestart, ReconnectsAfterTheBusComesBack) {
  if (SystemBusHeld()) GTEST_SKIP() << "a system-bus connection is already open in this process";
  testing::TempDir dir("corvane-bus-restart");  // outlives the bus, so it goes after it
  const std::string address = "unix:path=" + dir.File("bus");
  const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  auto bus = testing::StartBusDaemon(address);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  {
    auto nm = createNetworkManager().value();
    auto mock = std::make_unique<NmMock>();
    mock->AddDevice("eth0", 1);
    ASSERT_EQ(nm->GetPropertyDevices().value().size(), 1u);
    mock.reset();
    bus.reset();  // the bus daemon is killed

    auto failed = nm->GetPropertyDevices();
    ASSERT_FALSE(failed);
    auto closed = nm->GetPropertyDevices();  // once seen closed, a new connection is tried (and fails)
    ASSERT_FALSE(closed);

    bus = testing::StartBusDaemon(address);
    mock = std::make_unique<NmMock>();
    mock->AddDevice("eth0", 1);
    mock->AddDevice("wlan0", 2);
    auto devices = nm->GetPropertyDevices();
    ASSERT_TRUE(devices) << devices.error().Message();
    EXPECT_EQ(devices->size(), 2u);
  }
  if (saved.empty()) {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  } else {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  }
}

TEST(SystemBus, NoBusIsAConstructionError) {
  const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane/bus", 1);
  auto nm = createNetworkManager();
  auto settings = createSettings();
  auto wireless = NewDeviceWireless("/org/freedesktop/NetworkManager/Devices/1");
  if (saved.empty()) {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  } else {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  }
  if (nm) {
    ASSERT_TRUE(SystemBusHeld());  // opened by earlier tests of this process, and still serving
    GTEST_SKIP() << "a system-bus connection is already open in this process";
  }
  EXPECT_FALSE(nm.error().Message().empty());
  EXPECT_FALSE(settings);
  EXPECT_FALSE(wireless);
}

}  // namespace
}  // namespace corvane::network
