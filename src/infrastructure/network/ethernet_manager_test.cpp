#include "infrastructure/network/ethernet_manager.h"

#include "infrastructure/network/network_test_fixture.h"

namespace corvane::network {
namespace {

using nlohmann::json;

class EthernetTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    ethernet = std::make_unique<EthernetManager>(nm, settings, log.logger(), clock);
  }
  // The settings of every call that sent a profile, in order, with the method's name.
  std::vector<std::pair<std::string, json>> SentProfiles() const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& call : mock.CallLog()) {
      const std::string method = call["method"];
      if (method == "AddAndActivateConnection" || method == "Update") {
        out.emplace_back(method, call["args"][0]["a{sa{sv}}"]);
      }
    }
    return out;
  }
  std::unique_ptr<EthernetManager> ethernet;
};

EthernetConfig Static(std::string ip, std::string mask, std::string gateway = "", std::string dns1 = "",
                      std::string dns2 = "") {
  return EthernetConfig{"eth0",          "static",        std::move(ip), std::move(mask), std::move(gateway),
                        std::move(dns1), std::move(dns2), false};
}

TEST_F(EthernetTest, BothEncodingsOfEachRequest) {
  struct Case {
    const char* name;
    EthernetConfig config;
    json first_ipv4;   // the first encoding's "ipv4" group
    json second_ipv4;  // the second encoding's
  };
  const std::vector<Case> cases = {
      {"no gateway: triple with 0, no gateway key", Static("192.168.1.50", "255.255.255.0"),
       json::parse(R"({"addresses": {"aau": [[838969536, 24, 0]]}, "method": {"s": "manual"}})"),
       json::parse(R"({"address-data": {"aa{sv}": [{"address": {"s": "192.168.1.50"}, "prefix": {"u": 24}}]},
                       "addresses": {"as": ["192.168.1.50/24"]}, "method": {"s": "manual"}})")},
      {"dns1 with two servers wins over dns2; a non-address server only in the second",
       Static("10.0.0.5", "255.255.0.0", "10.0.0.1", " 8.8.8.8 , resolver.lan ", "1.1.1.1"),
       json::parse(R"({"addresses": {"aau": [[83886090, 16, 16777226]]}, "dns": {"au": [134744072]},
                       "gateway": {"s": "10.0.0.1"}, "method": {"s": "manual"}})"),
       json::parse(R"({"address-data": {"aa{sv}": [{"address": {"s": "10.0.0.5"}, "prefix": {"u": 16}}]},
                       "addresses": {"as": ["10.0.0.5/16"]}, "dns": {"as": ["8.8.8.8", "resolver.lan"]},
                       "gateway": {"s": "10.0.0.1"}, "method": {"s": "manual"}})")},
      {"\"Static\" is automatic",
       EthernetConfig{"eth0", "Static", "10.0.0.5", "255.0.0.0", "", "", "", false},
       json::parse(R"({"method": {"s": "auto"}})"), json::parse(R"({"method": {"s": "auto"}})")},
  };
  mock.AddDevice("eth0", 1);
  mock.FailMethod("AddAndActivateConnection");  // reach the second encoding
  for (const auto& c : cases) {
    mock.ClearCallLog();
    auto st = ethernet->Configure(c.config);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "failed to configure ethernet connection: refused by the test") << c.name;
    auto sent = SentProfiles();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[0].second["ipv4"], c.first_ipv4) << c.name;
    EXPECT_EQ(sent[1].second["ipv4"], c.second_ipv4) << c.name;
    EXPECT_EQ(sent[0].second["connection"], json::parse(R"({"autoconnect": {"b": false},
        "id": {"s": "Ethernet-eth0"}, "type": {"s": "802-3-ethernet"}})"))
        << c.name;
    EXPECT_EQ(sent[0].second["802-3-ethernet"], json::parse(R"({"auto-negotiate": {"b": true}})"));
    EXPECT_EQ(sent[0].second["ipv6"], json::parse(R"({"method": {"s": "auto"}})"));
  }
  EXPECT_TRUE(log.Has("Failed to create connection with primary method: refused by the test"));
}

TEST(EthernetNames, MasksAndNameServers) {
  const std::vector<std::pair<std::string, std::uint32_t>> masks = {
      {"255.255.0.0", 16}, {"255.255.255.255", 32}, {"255.255.255.128", 25}, {"255.0.0.0", 8}, {"", 24},
      {"0.0.0.0", 24},     {"254.0.0.0", 24},       {"255.255.255.0 ", 24}};
  for (const auto& [mask, prefix] : masks) EXPECT_EQ(netmaskToPrefixLength(mask), prefix) << mask;
  EXPECT_EQ(parseDNSServers("a, b ,c", "d"), std::make_pair(std::string("a"), std::string("b")));
  EXPECT_EQ(parseDNSServers("a", "d"), std::make_pair(std::string("a"), std::string("d")));
  EXPECT_EQ(parseDNSServers("a,", "d"), std::make_pair(std::string("a"), std::string("")));
}

TEST_F(EthernetTest, DhcpOnTheFirstWiredDeviceThenUpdateFallbacksInOrder) {
  mock.AddDevice("wlan0", 2);
  const auto eth = mock.AddDevice("enp3s0", 1);
  ASSERT_TRUE(ethernet->SwitchToDHCP(""));
  auto sent = SentProfiles();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "AddAndActivateConnection");
  EXPECT_EQ(sent[0].second, json::parse(R"({"802-3-ethernet": {"auto-negotiate": {"b": true}},
      "connection": {"autoconnect": {"b": true}, "id": {"s": "Ethernet-Camera"}, "type": {"s": "802-3-ethernet"}},
      "ipv4": {"method": {"s": "auto"}}, "ipv6": {"method": {"s": "auto"}}})"));
  EXPECT_EQ(mock.Calls("AddAndActivateConnection")[0][1]["o"], eth);
  EXPECT_TRUE(log.Has("Successfully configured ethernet: dhcp"));

  // The profile now exists: both updates refused, then a new profile in the second encoding.
  mock.ClearCallLog();
  mock.FailMethod("Update");
  StaticIPConfig s{"", "192.168.7.2", "255.255.255.0", "192.168.7.1", "", ""};
  ASSERT_TRUE(ethernet->SwitchToStatic(s));
  sent = SentProfiles();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, "Update");
  EXPECT_TRUE(sent[0].second["ipv4"].contains("addresses"));
  EXPECT_EQ(sent[0].second["ipv4"]["addresses"].begin().key(), "aau");
  EXPECT_EQ(sent[1].first, "Update");
  EXPECT_EQ(sent[1].second["ipv4"]["addresses"], json::parse(R"({"as": ["192.168.7.2/24"]})"));
  EXPECT_EQ(sent[2].first, "AddAndActivateConnection");
  EXPECT_EQ(sent[2].second["ipv4"], sent[1].second["ipv4"]);
  EXPECT_TRUE(sent[1].second["connection"].contains("uuid"));
  EXPECT_FALSE(sent[2].second["connection"].contains("uuid"));
  EXPECT_TRUE(log.Has("Updating existing connection: Ethernet-Camera"));
  EXPECT_TRUE(log.Has("Failed to update with string format, creating new connection: refused by the test"));

  // Update accepted: the stored profile is activated again.
  mock.ClearCallLog();
  mock.FailMethod("Update", "");
  ASSERT_TRUE(ethernet->SwitchToStatic(s));
  EXPECT_EQ(mock.Calls("Update").size(), 1u);
  EXPECT_EQ(mock.Calls("ActivateConnection").size(), 1u);
  EXPECT_TRUE(mock.Calls("AddAndActivateConnection").empty());
}

TEST_F(EthernetTest, ActivationThatNeverCompletesTimesOut) {
  mock.AddDevice("eth0", 1);
  mock.SetActivation({1});
  auto st = ethernet->SwitchToDHCP("eth0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "ethernet connection failed to activate: timeout waiting for connection state 2");
  auto missing = ethernet->SwitchToDHCP("eth9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to find ethernet device: ethernet device not found");
  EXPECT_TRUE(base::Is(missing.error(), ErrEthernetDeviceNotFound()));
}

TEST_F(EthernetTest, StatusFollowsTheCableAndTheLease) {
  const auto eth = mock.AddDevice("eth0", 1, 20);
  auto [idle, idle_err] = ethernet->GetStatus("");
  ASSERT_TRUE(idle_err);
  nlohmann::ordered_json j = idle;
  EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(
                          R"({"connected": false, "interface": "eth0", "method": "", "ip_address": "",
      "netmask": "", "gateway": "", "dns": "", "dns_servers": null, "connection_name": "",
      "state": "unavailable"})")
                          .dump());

  // Cable plugged in: a DHCP lease.
  mock.SetProperty(eth, "org.freedesktop.NetworkManager.Device", "State", sdbus::Variant(std::uint32_t{100}));
  const auto active = mock.AddActiveConnection("Wired connection 1", "802-3-ethernet", 2, {eth},
                                               {{ipToUint32("192.168.1.23"), 24, 0}});
  mock.SetProperty(active, "org.freedesktop.NetworkManager.Connection.Active", "Dhcp4Config",
                   sdbus::Variant(sdbus::ObjectPath("/org/freedesktop/NetworkManager/DHCP4Config/1")));
  auto [leased, leased_err] = ethernet->GetStatus("eth0");
  ASSERT_TRUE(leased_err);
  EXPECT_TRUE(leased.Connected);
  EXPECT_EQ(leased.Method, "dhcp");
  EXPECT_EQ(leased.IPAddress, "192.168.1.23");
  EXPECT_EQ(leased.Netmask, "255.255.255.0");
  EXPECT_EQ(leased.ConnectionName, "Wired connection 1");
  EXPECT_EQ(leased.State, "activated");

  // Without a lease the address is static.
  mock.SetProperty(active, "org.freedesktop.NetworkManager.Connection.Active", "Dhcp4Config",
                   sdbus::Variant(sdbus::ObjectPath("/")));
  EXPECT_EQ(ethernet->GetStatus("eth0").first.Method, "static");

  // Cable pulled: the connection goes, the device is unavailable.
  mock.RemovePath(active);
  mock.SetProperty(eth, "org.freedesktop.NetworkManager.Device", "State", sdbus::Variant(std::uint32_t{20}));
  auto unplugged = ethernet->GetStatus("eth0").first;
  EXPECT_FALSE(unplugged.Connected);
  EXPECT_EQ(unplugged.Method, "");
  EXPECT_EQ(unplugged.IPAddress, "");

  auto [none, none_err] = ethernet->GetStatus("eth7");
  ASSERT_FALSE(none_err);
  EXPECT_EQ(none.Interface, "eth7");
  EXPECT_EQ(none_err.error().Message(), "ethernet device not found");
}

}  // namespace
}  // namespace corvane::network
