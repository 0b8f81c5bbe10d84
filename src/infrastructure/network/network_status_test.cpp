#include "infrastructure/network/network_status.h"

#include "infrastructure/network/bus.h"
#include "infrastructure/network/network_test_fixture.h"

namespace corvane::network {
namespace {

using nlohmann::ordered_json;

class StatusTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    facade = std::make_shared<NetworkManager>(nm, settings, log.logger());
  }
  std::string Current() {
    auto s = facade->GetCurrentNetwork();
    EXPECT_TRUE(s) << s.error().Message();
    return ordered_json(s.value_or(NetworkStatus{})).dump();
  }
  std::shared_ptr<NetworkManager> facade;
};

TEST_F(StatusTest, CurrentNetworkPrefersWiFiThenWiredThenCellularAndSkipsHotspots) {
  const auto wlan = mock.AddDevice("wlan0", 2, kActivated);
  const auto eth = mock.AddDevice("eth0", 1, kActivated);
  const auto wwan = mock.AddDevice("cdc-wdm0", 8, kActivated);
  const auto ap = mock.AddAccessPoint(wlan, "Home", 73);
  mock.SetProperty(wlan, "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint",
                   sdbus::Variant(sdbus::ObjectPath(ap)));
  EXPECT_EQ(Current(), R"({"connected":false})");

  const auto cell = mock.AddActiveConnection("Cellular-internet", "gsm", 2, {wwan}, {{0x0A0A0A0Au, 32, 0}});
  EXPECT_EQ(
      Current(),
      R"({"connected":true,"connection_type":"Cellular","connection_name":"Cellular-internet","ip_address":"10.10.10.10","interface":"cdc-wdm0"})");
  const auto hotspot =
      mock.AddActiveConnection("WiFi-Hotspot", "802-11-wireless", 2, {wlan}, {{0x0104A8C0u, 24, 0}});
  const auto cafe = mock.AddActiveConnection("Cafe-AP-2", "802-11-wireless", 2, {wlan});
  const auto wired =
      mock.AddActiveConnection("Ethernet-eth0", "802-3-ethernet", 2, {eth}, {{0x0201A8C0u, 24, 0}});
  EXPECT_EQ(
      Current(),
      R"({"connected":true,"connection_type":"Ethernet","connection_name":"Ethernet-eth0","ip_address":"192.168.1.2","interface":"eth0"})");
  mock.AddActiveConnection("Home", "802-11-wireless", 2, {wlan}, {{0x0501A8C0u, 24, 0}});
  EXPECT_EQ(
      Current(),
      R"({"connected":true,"connection_type":"WiFi","ssid":"Home","connection_name":"Home","signal_strength":73,"ip_address":"192.168.1.5","interface":"wlan0"})");
  (void)cell, (void)hotspot, (void)cafe, (void)wired;
}

TEST_F(StatusTest, MissingDetailsLeaveKeysOut) {
  mock.AddActiveConnection("Wired", "802-3-ethernet", 2, {});  // no devices, no IPv4 configuration
  EXPECT_EQ(Current(), R"({"connected":true,"connection_type":"Ethernet","connection_name":"Wired"})");

  const auto odd = mock.AddActiveConnection("Odd", "802-11-wireless", 2, {});
  mock.FailProperty(odd, "org.freedesktop.NetworkManager.Connection.Active", "Id");
  // A Wi-Fi connection whose id does not read is no hotspot: it is the current network, unnamed.
  EXPECT_EQ(Current(), R"({"connected":true,"connection_type":"WiFi"})");
}

TEST_F(StatusTest, InterfacesListEveryDeviceWithWhatReads) {
  auto empty = facade->GetNetworkInterfaces();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const auto eth = mock.AddDevice("eth0", 1, kActivated, "r8169");
  mock.AddDevice("wlan0", 2, 0, "brcmfmac");
  mock.AddDevice("tun0", 14, 30, "tun");
  const auto broken = mock.AddDevice("dummy0", 1, 30, "");
  mock.FailProperty(broken, "org.freedesktop.NetworkManager.Device", "DeviceType");
  mock.AddActiveConnection("Wired", "802-3-ethernet", 2, {eth}, {{0x0201A8C0u, 24, 0}});

  auto list = facade->GetNetworkInterfaces();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(
      ordered_json(*list).dump(),
      R"([{"name":"eth0","type":"Ethernet","state":"activated","ip_address":"192.168.1.2","driver":"r8169"},)"
      R"({"name":"wlan0","type":"WiFi","state":"unknown","driver":"brcmfmac"},)"
      R"({"name":"tun0","type":"Unknown","state":"disconnected","driver":"tun"},)"
      R"({"name":"dummy0","type":"","state":"disconnected"}])");
}

TEST_F(StatusTest, DaemonNotRunningIsAWrappedError) {
  mock.Stop();
  auto current = facade->GetCurrentNetwork();
  ASSERT_FALSE(current);
  EXPECT_TRUE(current.error().Message().starts_with("failed to get active connections: "))
      << current.error().Message();
  ASSERT_NE(current.error().As<DBusError>(), nullptr);
  EXPECT_EQ(current.error().As<DBusError>()->name, "org.freedesktop.DBus.Error.ServiceUnknown");
  auto list = facade->GetNetworkInterfaces();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Message().starts_with("failed to get devices: "));

  auto built = NewNetworkManager(log.logger());  // the bus is there: the facade is built all the same
  ASSERT_TRUE(built);
  EXPECT_NE((*built)->GetNetworkManager(), nullptr);
  EXPECT_NE((*built)->GetSettings(), nullptr);
}

}  // namespace
}  // namespace corvane::network
