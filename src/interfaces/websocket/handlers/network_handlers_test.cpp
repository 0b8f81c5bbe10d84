// The network, Wi-Fi and Ethernet families against the mocked NetworkManager.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "interfaces/websocket/handlers/network_handlers_test_support.h"
#include "support/wait.h"

namespace corvane::handlers {
namespace {

using testing::ErrorReply;
using testing::Json;
using testing::kConnectionActivated;
using testing::kDeviceActivated;
using testing::kWired;
using testing::kWireless;
using testing::Reply;

constexpr const char* kPassphrase = "correct-horse-battery";

class NetworkFamiliesTest : public testing::NetworkHandlersTest {
 protected:
  struct Row {
    const char* action;
    std::optional<Json> payload;
    Json expected;
  };
  void Expect(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.action) + " " + (row.payload ? row.payload->dump() : "-"));
      EXPECT_EQ(Send(row.action, row.payload), row.expected);
    }
  }
  std::string ProfileMethod(std::size_t index) {
    auto calls = nm_mock_.CallLog();
    std::vector<Json> sent;
    for (const auto& c : calls) {
      if (c["method"] == "AddAndActivateConnection" || c["method"] == "Update") sent.push_back(c["args"][0]);
    }
    if (sent.size() <= index) return "<none>";
    return sent[index]["a{sa{sv}}"]["ipv4"]["method"]["s"].get<std::string>();
  }
};

TEST_F(NetworkFamiliesTest, WithoutServicesEveryActionSaysWhichManagerIsMissingAfterItsChecks) {
  const char* const kNet = "network manager not available";
  const char* const kWiFi = "WiFi manager not available";
  const char* const kEth = "ethernet manager not available";
  auto missing = [](const char* action, const char* text) {
    return ErrorReply(action, "NETWORK_NOT_AVAILABLE", text);
  };
  auto invalid = [](const char* action, const char* text) {
    return ErrorReply(action, "NETWORK_INVALID_CONFIG", text);
  };
  const Json dhcp = {{"method", "dhcp"}};
  const Json static_ip = {{"method", "static"}, {"ip_address", "192.168.2.10"}, {"netmask", "255.255.255.0"}};
  Expect({
      {"network.status.get", std::nullopt, missing("network.status.get", kNet)},
      {"network.interfaces.list", std::nullopt, missing("network.interfaces.list", kNet)},
      {"network.wifi.scan", std::nullopt, missing("network.wifi.scan", kWiFi)},
      {"network.wifi.scan.fresh", std::nullopt, missing("network.wifi.scan.fresh", kWiFi)},
      {"network.wifi.connect", Json{{"ssid", "Home"}, {"password", kPassphrase}},
       missing("network.wifi.connect", kWiFi)},
      {"network.wifi.disconnect", std::nullopt, missing("network.wifi.disconnect", kWiFi)},
      {"network.wifi.status", std::nullopt, missing("network.wifi.status", kWiFi)},
      {"network.wifi.current", std::nullopt, missing("network.wifi.current", kWiFi)},
      {"network.ethernet.configure", dhcp, missing("network.ethernet.configure", kEth)},
      {"network.ethernet.configure", static_ip, missing("network.ethernet.configure", kEth)},
      {"network.ethernet.status", std::nullopt, missing("network.ethernet.status", kEth)},
      {"network.ethernet.switch_to_dhcp", Json{{"interface", "eth0"}},
       missing("network.ethernet.switch_to_dhcp", kEth)},
      {"network.ethernet.switch_to_static", static_ip, missing("network.ethernet.switch_to_static", kEth)},
      // The method and field checks come before the look-up.
      {"network.ethernet.configure", Json{{"method", "DHCP"}},
       invalid("network.ethernet.configure", "method must be 'dhcp' or 'static'")},
      {"network.ethernet.configure", std::nullopt,
       invalid("network.ethernet.configure", "method must be 'dhcp' or 'static'")},
      {"network.ethernet.configure", Json{{"method", "static"}, {"ip_address", "192.168.2.10"}},
       invalid("network.ethernet.configure", "ip_address and netmask required for static configuration")},
      {"network.ethernet.configure", Json{{"method", "static"}, {"netmask", "255.255.255.0"}},
       invalid("network.ethernet.configure", "ip_address and netmask required for static configuration")},
      {"network.ethernet.switch_to_static", Json{{"ip_address", "192.168.2.10"}},
       invalid("network.ethernet.switch_to_static", "ip_address and netmask are required")},
      {"network.ethernet.switch_to_static", Json{{"Netmask", "255.255.255.0"}},
       invalid("network.ethernet.switch_to_static", "ip_address and netmask are required")},
  });

  // Something else under the names, or a factory that fails, reads the same.
  auto c = h_.Container();
  c->Singleton("network_manager", std::make_shared<int>(1));
  c->Singleton("wifi_manager", std::make_shared<std::string>("wifi"));
  ASSERT_TRUE(c->Register(
      di::kEthernetManager,
      []() -> base::Result<std::shared_ptr<network::EthernetManager>> { return base::Fail("no bus"); }));
  Expect(
      {{"network.interfaces.list", std::nullopt, missing("network.interfaces.list", kNet)},
       {"network.wifi.current", std::nullopt, missing("network.wifi.current", kWiFi)},
       {"network.ethernet.status", Json{{"interface", "eth0"}}, missing("network.ethernet.status", kEth)}});
  ExpectNowhere(kPassphrase);
}

TEST_F(NetworkFamiliesTest, PayloadsOfTheWrongTypeAreRefusedByTheReader) {
  PublishNetwork();
  for (const auto& [action, payload] : std::vector<std::pair<const char*, Json>>{
           {"network.wifi.connect", Json{{"ssid", 5}}},
           {"network.ethernet.configure", Json{{"method", "dhcp"}, {"auto_connect", "yes"}}},
           {"network.ethernet.status", Json{{"interface", true}}},
           {"network.ethernet.switch_to_dhcp", Json{{"interface", Json::array({"eth0"})}}},
           {"network.ethernet.switch_to_static", Json{{"ip_address", 1}}},
       }) {
    SCOPED_TRACE(action);
    Json env = Send(action, payload);
    EXPECT_EQ(env["type"], "error") << env.dump();
    EXPECT_EQ(env["error"]["code"], "INVALID_PAYLOAD");
    EXPECT_TRUE(env["error"]["message"].get<std::string>().starts_with("failed to unmarshal payload: "))
        << env.dump();
  }
  EXPECT_TRUE(nm_mock_.CallLog().empty()) << nm_mock_.CallLog().dump();
  // The Wi-Fi join decodes before its start line; the Ethernet actions log theirs first.
  EXPECT_TRUE(h_.Log().With("Connecting to WiFi network").empty());
  EXPECT_EQ(Lines("Configuring ethernet connection", "session_id"),
            std::vector<std::string>{"info session_id=web-1"});
  EXPECT_EQ(Lines("Getting ethernet status", "session_id"),
            std::vector<std::string>{"info session_id=web-1"});
}

TEST_F(NetworkFamiliesTest, NothingActiveAndNoDevices) {
  PublishNetwork();
  Expect({
      {"network.status.get", std::nullopt,
       Reply("network.status.get", {{"network", {{"connected", false}}}})},
      {"network.wifi.status", std::nullopt, Reply("network.wifi.status", {{"wifi", {{"connected", false}}}})},
      {"network.wifi.current", std::nullopt,
       Reply("network.wifi.current", {{"ssid", ""}, {"connected", false}})},
      {"network.interfaces.list", std::nullopt,
       Reply("network.interfaces.list", {{"interfaces", nullptr}, {"count", 0}})},
      {"network.wifi.scan", std::nullopt, Reply("network.wifi.scan", {{"networks", nullptr}, {"count", 0}})},
      {"network.wifi.scan.fresh", std::nullopt,
       Reply("network.wifi.scan.fresh", {{"networks", nullptr}, {"count", 0}})},
      {"network.ethernet.status", std::nullopt,
       ErrorReply("network.ethernet.status", "NETWORK_NOT_AVAILABLE", "ethernet device not found")},
  });
  EXPECT_EQ(Lines("No active WiFi connection found", "error").size(), 1u);
  EXPECT_TRUE(Lines("No active WiFi connection found", "error")[0].starts_with("debug error="));
  EXPECT_EQ(Lines("Failed to get ethernet status", "error"),
            std::vector<std::string>{"error error=ethernet device not found"});
}

TEST_F(NetworkFamiliesTest, CurrentNetworkInterfacesAndScansSkipTheHotspot) {
  PublishNetwork();
  const auto wlan = nm_mock_.AddDevice("wlan0", kWireless, kDeviceActivated, "brcmfmac");
  const auto eth = nm_mock_.AddDevice("eth0", kWired, kDeviceActivated, "r8169");
  // Seen just now and more than three: a plain scan asks for no new one.
  const auto now = static_cast<std::int32_t>(network::BootTimeSeconds());
  const auto home = nm_mock_.AddAccessPoint(wlan, "Home", 73, now);
  for (const char* ssid : {"Cafe", "Home", "--", ""}) nm_mock_.AddAccessPoint(wlan, ssid, 40, now);
  nm_mock_.SetProperty(wlan, "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint",
                       sdbus::Variant(sdbus::ObjectPath(home)));
  nm_mock_.AddActiveConnection("WiFi-Hotspot", "802-11-wireless", kConnectionActivated, {wlan},
                               {{network::ipToUint32("192.168.4.1"), 24, 0}});
  nm_mock_.AddActiveConnection("Ethernet-eth0", "802-3-ethernet", kConnectionActivated, {eth},
                               {{network::ipToUint32("192.168.1.2"), 24, 0}});

  // The hotspot alone is no Wi-Fi network.
  Expect({
      {"network.status.get", std::nullopt,
       Reply("network.status.get", {{"network",
                                     {{"connected", true},
                                      {"connection_type", "Ethernet"},
                                      {"connection_name", "Ethernet-eth0"},
                                      {"ip_address", "192.168.1.2"},
                                      {"interface", "eth0"}}}})},
      {"network.wifi.status", std::nullopt, Reply("network.wifi.status", {{"wifi", {{"connected", false}}}})},
      {"network.wifi.current", std::nullopt,
       Reply("network.wifi.current", {{"ssid", ""}, {"connected", false}})},
  });

  nm_mock_.AddActiveConnection("Home", "802-11-wireless", kConnectionActivated, {wlan},
                               {{network::ipToUint32("192.168.1.5"), 24, 0}});
  const Json networks = {{"networks", {"Home", "Cafe"}}, {"count", 2}};
  Expect({
      // The signal strength is not carried over here...
      {"network.status.get", std::nullopt,
       Reply("network.status.get", {{"network",
                                     {{"connected", true},
                                      {"connection_type", "WiFi"},
                                      {"ssid", "Home"},
                                      {"connection_name", "Home"},
                                      {"ip_address", "192.168.1.5"},
                                      {"interface", "wlan0"}}}})},
      // ...but it is here.
      {"network.wifi.status", std::nullopt,
       Reply("network.wifi.status", {{"wifi",
                                      {{"connected", true},
                                       {"ssid", "Home"},
                                       {"connection_name", "Home"},
                                       {"signal_strength", 73},
                                       {"ip_address", "192.168.1.5"},
                                       {"interface", "wlan0"}}}})},
      {"network.wifi.current", std::nullopt,
       Reply("network.wifi.current", {{"ssid", "Home"}, {"connected", true}})},
      {"network.interfaces.list", std::nullopt,
       Reply("network.interfaces.list", {{"interfaces",
                                          {{{"name", "wlan0"},
                                            {"type", "WiFi"},
                                            {"state", "activated"},
                                            {"ip_address", "192.168.1.5"},
                                            {"driver", "brcmfmac"}},
                                           {{"name", "eth0"},
                                            {"type", "Ethernet"},
                                            {"state", "activated"},
                                            {"ip_address", "192.168.1.2"},
                                            {"driver", "r8169"}}}},
                                         {"count", 2}})},
      {"network.wifi.scan", std::nullopt, Reply("network.wifi.scan", networks)},
      {"network.wifi.scan.fresh", std::nullopt, Reply("network.wifi.scan.fresh", networks)},
  });
  EXPECT_EQ(nm_mock_.Calls("RequestScan").size(), 1u);  // only the fresh scan asked for one
  for (const auto& [line, times] :
       std::vector<std::pair<const char*, std::size_t>>{{"Getting network status", 2},
                                                        {"Getting network interfaces", 1},
                                                        {"Scanning for WiFi networks", 1},
                                                        {"Performing fresh WiFi scan", 1},
                                                        {"Getting WiFi connection status", 2},
                                                        {"Getting current WiFi SSID", 2}}) {
    EXPECT_EQ(Lines(line, "session_id"), std::vector<std::string>(times, "info session_id=web-1")) << line;
  }
}

TEST_F(NetworkFamiliesTest, AnSSIDThatIsNotUTF8IsSentWithAReplacementCharacter) {
  PublishNetwork();
  const auto wlan = nm_mock_.AddDevice("wlan0", kWireless, kDeviceActivated);
  const auto now = static_cast<std::int32_t>(network::BootTimeSeconds());
  for (const char* ssid : {"Caf\xe9", "Home", "Office"}) nm_mock_.AddAccessPoint(wlan, ssid, 40, now);
  EXPECT_EQ(Send("network.wifi.scan"),
            Reply("network.wifi.scan", {{"networks", {"Caf\xef\xbf\xbd", "Home", "Office"}}, {"count", 3}}));
}

TEST_F(NetworkFamiliesTest, DaemonGoneAnswersTheManagersTexts) {
  PublishNetwork();
  nm_mock_.AddDevice("eth0", kWired, kDeviceActivated);
  nm_mock_.Stop();
  auto c = h_.Container();
  auto nm = *c->Get(di::kNetworkManager);
  auto wifi = *c->Get(di::kWiFiManager);
  auto eth = *c->Get(di::kEthernetManager);
  const std::string active_text = nm->GetCurrentNetwork().error().Message();
  const std::string devices_text = nm->GetNetworkInterfaces().error().Message();
  const std::string scan_text = wifi->GetAvailableNetworks().error().Message();
  const std::string disconnect_text = wifi->Disconnect().error().Message();
  const std::string status_text = eth->GetStatus("eth0").second.error().Message();
  const std::string configure_text =
      eth->Configure({"eth0", "dhcp", "", "", "", "", "", true}).error().Message();
  ASSERT_TRUE(active_text.starts_with("failed to get active connections: ")) << active_text;
  ASSERT_TRUE(devices_text.starts_with("failed to get devices: ")) << devices_text;
  ASSERT_TRUE(configure_text.starts_with("failed to find ethernet device: ")) << configure_text;

  auto unavailable = [](const char* action, const std::string& text) {
    return ErrorReply(action, "NETWORK_NOT_AVAILABLE", text);
  };
  auto failed = [](const char* action, const std::string& text) {
    return ErrorReply(action, "NETWORK_CONFIG_FAILED", text);
  };
  const Json static_ip = {{"interface", "eth0"},
                          {"method", "static"},
                          {"ip_address", "192.168.2.10"},
                          {"netmask", "255.255.255.0"}};
  Expect({
      {"network.status.get", std::nullopt, unavailable("network.status.get", active_text)},
      {"network.interfaces.list", std::nullopt, unavailable("network.interfaces.list", devices_text)},
      {"network.wifi.scan", std::nullopt, unavailable("network.wifi.scan", scan_text)},
      {"network.wifi.scan.fresh", std::nullopt, unavailable("network.wifi.scan.fresh", scan_text)},
      {"network.wifi.disconnect", std::nullopt, failed("network.wifi.disconnect", disconnect_text)},
      {"network.wifi.status", std::nullopt, Reply("network.wifi.status", {{"wifi", {{"connected", false}}}})},
      {"network.wifi.current", std::nullopt,
       Reply("network.wifi.current", {{"ssid", ""}, {"connected", false}})},
      {"network.ethernet.status", Json{{"interface", "eth0"}},
       unavailable("network.ethernet.status", status_text)},
      {"network.ethernet.configure", static_ip, failed("network.ethernet.configure", configure_text)},
      {"network.ethernet.switch_to_dhcp", Json{{"interface", "eth0"}},
       failed("network.ethernet.switch_to_dhcp", configure_text)},
      {"network.ethernet.switch_to_static", static_ip,
       failed("network.ethernet.switch_to_static", configure_text)},
  });
  for (const char* line :
       {"Failed to get network status", "Failed to get network interfaces", "Failed to scan WiFi networks",
        "Failed to perform fresh WiFi scan", "Failed to disconnect from WiFi network",
        "Failed to get ethernet status", "Failed to configure ethernet", "Failed to switch ethernet to DHCP",
        "Failed to switch ethernet to static IP"}) {
    auto lines = Lines(line, "error");
    ASSERT_EQ(lines.size(), 1u) << line;
    EXPECT_TRUE(lines[0].starts_with("error error=") && lines[0].size() > 12) << lines[0];
  }
}

TEST_F(NetworkFamiliesTest, WiFiJoinAndLeave) {
  PublishNetwork();
  const auto wlan = nm_mock_.AddDevice("wlan0", kWireless, kDeviceActivated);
  nm_mock_.AddAccessPoint(wlan, "Home");
  const auto hotspot =
      nm_mock_.AddActiveConnection("WiFi-Hotspot", "802-11-wireless", kConnectionActivated, {wlan});

  EXPECT_EQ(Send("network.wifi.connect", Json{{"SSID", "Home"}, {"password", kPassphrase}, {"extra", 1}}),
            Reply("network.wifi.connect",
                  {{"message", "Successfully connected to WiFi network"}, {"ssid", "Home"}}));
  ASSERT_EQ(nm_mock_.Calls("AddAndActivateConnection").size(), 1u);
  EXPECT_EQ(
      nm_mock_.Calls("AddAndActivateConnection")[0][0]["a{sa{sv}}"]["802-11-wireless-security"]["psk"]["s"],
      kPassphrase);
  EXPECT_EQ(Lines("Connecting to WiFi network", "ssid"), std::vector<std::string>{"info ssid=Home"});
  EXPECT_EQ(Lines("Successfully connected to WiFi network", "ssid"),
            std::vector<std::string>{"info ssid=Home"});

  // No SSID is not refused here: the manager finds no access point for it.
  EXPECT_EQ(Send("network.wifi.connect", Json{{"password", kPassphrase}}),
            ErrorReply("network.wifi.connect", "NETWORK_CONFIG_FAILED", "access point  not found"));
  EXPECT_EQ(Lines("Failed to connect to WiFi network", "ssid"), std::vector<std::string>{"error ssid="});

  // Leaving deactivates the client connections, never the hotspot.
  nm_mock_.ClearCallLog();
  const auto second = nm_mock_.AddActiveConnection("Office", "802-11-wireless", kConnectionActivated, {wlan});
  EXPECT_EQ(Send("network.wifi.disconnect"),
            Reply("network.wifi.disconnect", {{"message", "Successfully disconnected from WiFi network"}}));
  auto deactivated = nm_mock_.Calls("DeactivateConnection");
  ASSERT_EQ(deactivated.size(), 2u);  // the joined one and the second
  EXPECT_EQ(deactivated[1][0]["o"], second);
  for (const auto& call : deactivated) EXPECT_NE(call[0]["o"], hotspot);
  EXPECT_EQ(h_.Log().With("Successfully disconnected from WiFi network").size(), 1u);
  ExpectNowhere(kPassphrase);
}

TEST_F(NetworkFamiliesTest, EthernetConfigureStatusAndSwitches) {
  PublishNetwork();
  const auto eth = nm_mock_.AddDevice("eth0", kWired, kDeviceActivated);

  // DHCP with an address: accepted, the profile is DHCP all the same.
  EXPECT_EQ(
      Send("network.ethernet.configure",
           Json{{"interface", "eth0"}, {"method", "dhcp"}, {"ip_address", "192.168.2.10"}}),
      Reply("network.ethernet.configure",
            {{"message", "Ethernet configured successfully"}, {"method", "dhcp"}, {"interface", "eth0"}}));
  EXPECT_EQ(ProfileMethod(0), "auto");
  // No interface: the first wired device, and the reply echoes the empty name.
  EXPECT_EQ(
      Send("network.ethernet.configure",
           Json{{"method", "static"}, {"ip_address", "192.168.2.10"}, {"netmask", "255.255.255.0"}}),
      Reply("network.ethernet.configure",
            {{"message", "Ethernet configured successfully"}, {"method", "static"}, {"interface", ""}}));
  EXPECT_EQ(ProfileMethod(1), "manual");
  EXPECT_EQ(Send("network.ethernet.switch_to_dhcp", Json{{"interface", "eth0"}}),
            Reply("network.ethernet.switch_to_dhcp",
                  {{"message", "Switched to DHCP successfully"}, {"interface", "eth0"}, {"method", "dhcp"}}));
  EXPECT_EQ(ProfileMethod(2), "auto");
  EXPECT_EQ(Send("network.ethernet.switch_to_static", Json{{"interface", "eth0"},
                                                           {"ip_address", "10.1.0.7"},
                                                           {"netmask", "255.255.0.0"},
                                                           {"gateway", "10.1.0.1"},
                                                           {"dns1", "10.1.0.1"}}),
            Reply("network.ethernet.switch_to_static", {{"message", "Switched to static IP successfully"},
                                                        {"interface", "eth0"},
                                                        {"method", "static"},
                                                        {"ip_address", "10.1.0.7"}}));
  EXPECT_EQ(ProfileMethod(3), "manual");

  nm_mock_.AddActiveConnection("Ethernet-eth0", "802-3-ethernet", kConnectionActivated, {eth},
                               {{network::ipToUint32("10.1.0.7"), 16, 0}});
  auto [status, read] = (*h_.Container()->Get(di::kEthernetManager))->GetStatus("eth0");
  ASSERT_TRUE(read);
  ASSERT_TRUE(status.Connected);
  EXPECT_EQ(Send("network.ethernet.status", Json{{"interface", "eth0"}}),
            Reply("network.ethernet.status", {{"ethernet", status}}));
  EXPECT_EQ(Send("network.ethernet.status", Json{{"interface", "eth9"}}),
            ErrorReply("network.ethernet.status", "NETWORK_NOT_AVAILABLE", "ethernet device not found"));

  // A refused activation is a configuration failure with the manager's text.
  nm_mock_.FailMethod("ActivateConnection");
  nm_mock_.FailMethod("AddAndActivateConnection");
  Json refused = Send("network.ethernet.switch_to_dhcp", Json{{"interface", "eth0"}});
  EXPECT_EQ(refused["error"]["code"], "NETWORK_CONFIG_FAILED") << refused.dump();
  EXPECT_TRUE(
      refused["error"]["message"].get<std::string>().starts_with("failed to configure ethernet connection: "))
      << refused.dump();
}

// A daemon whose list of active connections answers only when the test lets it.
class StalledDaemon final : public network::NetworkManagerInterface {
 public:
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

  base::Result<std::vector<std::shared_ptr<network::ActiveConnectionInterface>>>
  GetPropertyActiveConnections() override {
    std::unique_lock lock(mu_);
    ++reads_;
    cv_.wait(lock, [this] { return released_; });
    ++done_;
    return std::vector<std::shared_ptr<network::ActiveConnectionInterface>>{};
  }
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  base::Result<std::vector<std::shared_ptr<network::DeviceInterface>>> GetPropertyDevices() override {
    return base::Fail("not used");
  }
  base::Result<std::shared_ptr<network::ActiveConnectionInterface>> ActivateConnection(
      const std::shared_ptr<network::ConnectionInterface>&, const std::shared_ptr<network::DeviceInterface>&,
      const std::shared_ptr<network::AccessPointInterface>&) override {
    return base::Fail("not used");
  }
  base::Result<std::shared_ptr<network::ActiveConnectionInterface>> ActivateWirelessConnection(
      const std::shared_ptr<network::ConnectionInterface>&,
      const std::shared_ptr<network::DeviceWirelessInterface>&,
      const std::shared_ptr<network::AccessPointInterface>&) override {
    return base::Fail("not used");
  }
  base::Result<std::shared_ptr<network::ActiveConnectionInterface>> AddAndActivateConnection(
      const network::SettingsDict&, const std::shared_ptr<network::DeviceInterface>&) override {
    return base::Fail("not used");
  }
  base::Result<std::shared_ptr<network::ActiveConnectionInterface>> AddAndActivateWirelessConnection(
      const network::SettingsDict&, const std::shared_ptr<network::DeviceWirelessInterface>&,
      const std::shared_ptr<network::AccessPointInterface>&) override {
    return base::Fail("not used");
  }
  base::Status DeactivateConnection(const std::shared_ptr<network::ActiveConnectionInterface>&) override {
    return base::Fail("not used");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int reads_ = 0;
  int done_ = 0;
};

TEST(NetworkStatusDeadline, ASlowReadIsAnsweredTwiceWithTimeoutAndItsLateOutcomeDropped) {
  auto daemon = std::make_shared<StalledDaemon>();
  std::size_t sent_before_release = 0;
  {
    testing::HandlerHarness h(MessageRouterOptions{.request_timeout = std::chrono::milliseconds(200)});
    h.Container()->Singleton(di::kNetworkManager,
                             std::make_shared<network::NetworkManager>(daemon, nullptr, h.Log().Logger()));
    auto sent = h.Dispatch({"slow", "network.status.get", std::nullopt, nullptr, {}}, 2);
    ASSERT_EQ(sent.size(), 2u);
    const std::multiset<std::string> messages = {sent[0]["error"]["message"], sent[1]["error"]["message"]};
    EXPECT_EQ(messages,
              (std::multiset<std::string>{"Network status request timed out", "Request timed out"}));
    for (const auto& env : sent) {
      EXPECT_EQ(env["type"], "error");
      EXPECT_EQ(env["error"]["code"], "TIMEOUT");
      EXPECT_EQ(env["reply_to"], "req-1");
    }
    auto warned = h.Log().With("Network status request timed out or cancelled");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, logging::Level::kWarning);

    EXPECT_EQ(daemon->Reads(), 1);
    daemon->Release();
    EXPECT_TRUE(corvane::testing::WaitUntil([&] { return daemon->Done() == 1; }));
    sent_before_release = h.Connection().Sent().size();
    // The late outcome goes nowhere: a later request is answered on its own.
    auto next =
        h.Dispatch({"next", "network.status.get", std::nullopt, nullptr, {}, false, "web-1", "req-2"}, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]["payload"], Json({{"network", {{"connected", false}}}})) << next[0].dump();
    EXPECT_EQ(h.Connection().Sent().size(), sent_before_release + 1);
  }
  EXPECT_EQ(sent_before_release, 2u);
}

TEST(NetworkStatusDeadline, ARouterGoingAwayWithAReadStillStalledDoesNotWaitForIt) {
  auto daemon = std::make_shared<StalledDaemon>();
  {
    testing::HandlerHarness h(MessageRouterOptions{.request_timeout = std::chrono::milliseconds(100)});
    h.Container()->Singleton(di::kNetworkManager,
                             std::make_shared<network::NetworkManager>(daemon, nullptr, h.Log().Logger()));
    auto sent = h.Dispatch({"slow", "network.status.get", std::nullopt, nullptr, {}}, 2);
    ASSERT_EQ(sent.size(), 2u);
  }
  // The router and its families are gone; the read still holds the daemon and ends when let go.
  daemon->Release();
  EXPECT_TRUE(corvane::testing::WaitUntil([&] { return daemon->Done() == 1; }));
}

}  // namespace
}  // namespace corvane::handlers
