// The network layer against the real NetworkManager daemon (tests/peers/nm_real.sh): one veth end
// in a namespace of the daemon's own, dnsmasq serving DHCP on the other end, a private bus. Wired
// set-up through the Ethernet manager, and the status reads, checked against the daemon's answers
// and the kernel's addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "infrastructure/network/adapter.h"
#include "infrastructure/network/ethernet_manager.h"
#include "infrastructure/network/network_status.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace corvane::network {
namespace {

constexpr const char* kDevice = "nmeth0";
constexpr const char* kProfile = "Ethernet-nmeth0";

const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/tests/peers/nm_real.sh";

testing::ProcessResult RunScript(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  testing::ProcessOptions options;
  options.argv = {"/bin/bash", kScript};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  for (const char* name : {"http_proxy", "https_proxy", "HOME"}) {
    if (const char* value = std::getenv(name)) options.env[name] = value;
  }
  return testing::RunProcess(options, limit);
}

// The device end of the veth pair is a veth to the daemon ("DeviceType" 20), where the board's port
// is a plain Ethernet device (1). This view answers Ethernet for it and passes everything else, and
// every call, to the adapter's own views, so the wired manager finds the port as on the board.
class WiredDevice : public DeviceInterface {
 public:
  explicit WiredDevice(std::shared_ptr<DeviceInterface> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<DeviceInterface>& inner() const { return inner_; }

  std::string GetPath() const override { return inner_->GetPath(); }
  base::Result<std::shared_ptr<ActiveConnectionInterface>> GetPropertyActiveConnection() override {
    return inner_->GetPropertyActiveConnection();
  }
  base::Result<DeviceType> GetPropertyDeviceType() override {
    auto name = inner_->GetPropertyInterface();
    if (name && *name == kDevice) return DeviceType::Ethernet;
    return inner_->GetPropertyDeviceType();
  }
  base::Result<std::string> GetPropertyDriver() override { return inner_->GetPropertyDriver(); }
  base::Result<std::string> GetPropertyInterface() override { return inner_->GetPropertyInterface(); }
  base::Result<DeviceState> GetPropertyState() override { return inner_->GetPropertyState(); }
  base::Result<std::string> GetPropertyUdi() override { return inner_->GetPropertyUdi(); }

 private:
  std::shared_ptr<DeviceInterface> inner_;
};

class WiredNetworkManager : public NetworkManagerInterface {
 public:
  explicit WiredNetworkManager(std::shared_ptr<NetworkManagerInterface> inner) : inner_(std::move(inner)) {}

  base::Result<std::shared_ptr<ActiveConnectionInterface>> ActivateConnection(
      const std::shared_ptr<ConnectionInterface>& profile, const std::shared_ptr<DeviceInterface>& device,
      const std::shared_ptr<AccessPointInterface>& specific_object) override {
    return inner_->ActivateConnection(profile, Unwrap(device), specific_object);
  }
  base::Result<std::shared_ptr<ActiveConnectionInterface>> ActivateWirelessConnection(
      const std::shared_ptr<ConnectionInterface>& profile,
      const std::shared_ptr<DeviceWirelessInterface>& device,
      const std::shared_ptr<AccessPointInterface>& access_point) override {
    return inner_->ActivateWirelessConnection(profile, device, access_point);
  }
  base::Result<std::shared_ptr<ActiveConnectionInterface>> AddAndActivateConnection(
      const SettingsDict& settings, const std::shared_ptr<DeviceInterface>& device) override {
    return inner_->AddAndActivateConnection(settings, Unwrap(device));
  }
  base::Result<std::shared_ptr<ActiveConnectionInterface>> AddAndActivateWirelessConnection(
      const SettingsDict& settings, const std::shared_ptr<DeviceWirelessInterface>& device,
      const std::shared_ptr<AccessPointInterface>& access_point) override {
    return inner_->AddAndActivateWirelessConnection(settings, device, access_point);
  }
  base::Status DeactivateConnection(const std::shared_ptr<ActiveConnectionInterface>& active) override {
    return inner_->DeactivateConnection(active);
  }
  base::Result<std::vector<std::shared_ptr<ActiveConnectionInterface>>> GetPropertyActiveConnections()
      override {
    return inner_->GetPropertyActiveConnections();
  }
  base::Result<std::vector<std::shared_ptr<DeviceInterface>>> GetPropertyDevices() override {
    auto devices = inner_->GetPropertyDevices();
    if (!devices) return devices;
    for (auto& device : *devices) device = std::make_shared<WiredDevice>(device);
    return devices;
  }

 private:
  static std::shared_ptr<DeviceInterface> Unwrap(const std::shared_ptr<DeviceInterface>& device) {
    auto wired = std::dynamic_pointer_cast<WiredDevice>(device);
    return wired ? wired->inner() : device;
  }
  std::shared_ptr<NetworkManagerInterface> inner_;
};

class RealNetworkManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto unpacked = RunScript({"unpack", CORVANE_NM_REAL_ROOT}, std::chrono::minutes(5));
    if (unpacked.status != 0) {
      skip_reason_ = "NetworkManager could not be unpacked: " + unpacked.err;
      return;
    }
    attempted_ = true;
    auto started = RunScript({"start", CORVANE_NM_REAL_DIR, CORVANE_NM_REAL_ROOT}, std::chrono::minutes(2));
    if (started.status == 77) {
      skip_reason_ = "the real NetworkManager cannot run here: " + started.err;
      return;
    }
    ASSERT_EQ(started.status, 0) << started.err;
    started_ = true;
    // Before the process's first bus connection: the adapter takes the address from here.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" CORVANE_NM_REAL_DIR "/system_bus_socket", 1);
  }
  // Also after a start that failed half-way: the daemons it started end, its namespaces go.
  static void TearDownTestSuite() {
    if (attempted_) RunScript({"stop", CORVANE_NM_REAL_DIR}, std::chrono::minutes(1));
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(started_);
    auto facade = NewNetworkManager(log.logger());
    ASSERT_TRUE(facade) << facade.error().Message();
    status = *facade;
    ethernet =
        std::make_unique<EthernetManager>(std::make_shared<WiredNetworkManager>(status->GetNetworkManager()),
                                          status->GetSettings(), log.logger());
    // Each case starts from no stored profile (the cases share the daemon when run in one process).
    auto profiles = status->GetSettings()->ListConnections();
    ASSERT_TRUE(profiles) << profiles.error().Message() << DaemonLog();
    for (const auto& profile : *profiles) {
      auto st = profile->Delete();
      ASSERT_TRUE(st) << st.error().Message();
    }
    // The daemon manages the port once it saw its carrier; with no profile it stays disconnected.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          auto list = status->GetNetworkInterfaces();
          if (!list) return false;
          for (const auto& iface : *list) {
            if (iface.Name == kDevice) return iface.State == "disconnected";
          }
          return false;
        },
        std::chrono::seconds(30)))
        << DaemonLog();
  }

  static std::string DaemonLog() { return testing::ReadFile(CORVANE_NM_REAL_DIR "/nm.log"); }

  // The IPv4 addresses the kernel holds on the port ("10.231.7.20/24"), in the daemon's namespace.
  static std::vector<std::string> KernelAddresses() {
    const std::string ns = testing::ReadFile(CORVANE_NM_REAL_DIR "/netns");
    testing::ProcessOptions options;
    options.argv = {"/usr/sbin/ip", "-n",   ns.substr(0, ns.find('\n')), "-4", "-o", "address",
                    "show",         kDevice};
    options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    auto r = testing::RunProcess(options);
    std::vector<std::string> out;
    for (std::size_t at = r.out.find(" inet "); at != std::string::npos; at = r.out.find(" inet ", at + 1)) {
      const auto begin = at + 6;
      out.push_back(r.out.substr(begin, r.out.find(' ', begin) - begin));
    }
    return out;
  }

  // A text setting of a stored profile; empty when absent.
  static std::string Text(const SettingsDict& settings, const std::string& group, const std::string& key) {
    auto g = settings.find(group);
    if (g == settings.end()) return "";
    auto v = g->second.find(key);
    if (v == g->second.end() || !v->second.containsValueOfType<std::string>()) return "";
    return v->second.get<std::string>();
  }

  // The stored profiles of this id.
  int ProfilesNamed(const std::string& id) {
    auto profiles = status->GetSettings()->ListConnections();
    if (!profiles) {
      ADD_FAILURE() << profiles.error().Message();
      return -1;
    }
    int n = 0;
    for (const auto& profile : *profiles) {
      auto settings = profile->GetSettings();
      if (settings && Text(*settings, "connection", "id") == id) ++n;
    }
    return n;
  }

  // No encoding was refused and no second profile was made.
  void ExpectFirstEncodingTaken() {
    EXPECT_FALSE(log.Has("primary method")) << log.All();
    EXPECT_FALSE(log.Has("creating new connection")) << log.All();
    EXPECT_EQ(ProfilesNamed(kProfile), 1);
  }

  void ExpectStatic(const std::string& address) {
    auto [wired, st] = ethernet->GetStatus(kDevice);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(wired.Connected);
    EXPECT_EQ(wired.State, "activated");
    EXPECT_EQ(wired.Method, "static");
    EXPECT_EQ(wired.IPAddress, address);
    EXPECT_EQ(wired.Netmask, "255.255.255.0");
    EXPECT_EQ(wired.Gateway, "10.231.7.1");
    EXPECT_EQ(wired.DNSServers, (std::vector<std::string>{"10.231.7.53", "10.231.7.54"}));
    EXPECT_EQ(wired.DNS, "10.231.7.53, 10.231.7.54");
    EXPECT_EQ(wired.ConnectionName, kProfile);
    EXPECT_EQ(KernelAddresses(), std::vector<std::string>{address + "/24"});
  }

  // A lease from dnsmasq's range: "10.231.7.1xx".
  std::string ExpectLease() {
    auto [wired, st] = ethernet->GetStatus(kDevice);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(wired.Connected);
    EXPECT_EQ(wired.State, "activated");
    EXPECT_EQ(wired.Method, "dhcp");
    EXPECT_TRUE(wired.IPAddress.starts_with("10.231.7.1") && wired.IPAddress.size() == 12) << wired.IPAddress;
    EXPECT_EQ(wired.Netmask, "255.255.255.0");
    EXPECT_EQ(wired.Gateway, "10.231.7.1");
    EXPECT_EQ(wired.DNSServers, (std::vector<std::string>{"10.231.7.53", "10.231.7.54"}));
    EXPECT_EQ(wired.ConnectionName, kProfile);
    EXPECT_EQ(KernelAddresses(), std::vector<std::string>{wired.IPAddress + "/24"});
    return wired.IPAddress;
  }

  static StaticIPConfig Static(const std::string& address) {
    return StaticIPConfig{kDevice, address, "255.255.255.0", "10.231.7.1", "10.231.7.53, 10.231.7.54", ""};
  }

  testing::CapturedLog log;
  std::shared_ptr<NetworkManager> status;
  std::unique_ptr<EthernetManager> ethernet;

  static inline std::string skip_reason_;
  static inline bool attempted_ = false;
  static inline bool started_ = false;
};

TEST_F(RealNetworkManagerTest, DhcpLeaseReadsTheSameEverywhere) {
  auto [before, before_st] = ethernet->GetStatus(kDevice);
  ASSERT_TRUE(before_st) << before_st.error().Message();
  EXPECT_FALSE(before.Connected);
  EXPECT_EQ(before.State, "disconnected");
  EXPECT_EQ(before.Method, "");
  EXPECT_EQ(before.ConnectionName, "");
  auto current = status->GetCurrentNetwork();
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(*current, NetworkStatus{});

  auto st = ethernet->SwitchToDHCP(kDevice);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << log.All() << DaemonLog();
  ExpectFirstEncodingTaken();
  const std::string lease = ExpectLease();

  current = status->GetCurrentNetwork();
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(*current, (NetworkStatus{true, "Ethernet", "", kProfile, 0, lease, kDevice}));

  // Asked with no interface, the status is the first wired device's.
  auto [first, first_st] = ethernet->GetStatus("");
  ASSERT_TRUE(first_st) << first_st.error().Message();
  EXPECT_EQ(first.Interface, kDevice);
  EXPECT_EQ(first.IPAddress, lease);

  auto interfaces = status->GetNetworkInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().Message();
  bool listed = false;
  for (const auto& iface : *interfaces) {
    if (iface.Name != kDevice) continue;
    listed = true;
    // The daemon's own type for a veth is none the agent names.
    EXPECT_EQ(iface, (NetworkInterface{kDevice, "Unknown", "activated", lease, "", "veth"}));
  }
  EXPECT_TRUE(listed);

  // The profile is stored, to come back after a restart of the daemon.
  auto stored = findExistingConnection(*status->GetSettings(), kProfile, "802-3-ethernet");
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_NE(*stored, nullptr);
  auto settings = (*stored)->GetSettings();
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(Text(*settings, "ipv4", "method"), "auto");
  // The daemon leaves out what equals its default, autoconnect on among it.
  auto& connection = (*settings)["connection"];
  auto autoconnect = connection.find("autoconnect");
  EXPECT_TRUE(autoconnect == connection.end() || autoconnect->second.get<bool>());
}

TEST_F(RealNetworkManagerTest, StaticThenDhcpThenStaticKeepOneProfile) {
  // A new profile, then the stored one replaced twice.
  auto st = ethernet->SwitchToStatic(Static("10.231.7.20"));
  ASSERT_TRUE(st) << st.error().Message() << "\n" << log.All() << DaemonLog();
  ExpectFirstEncodingTaken();
  ExpectStatic("10.231.7.20");

  st = ethernet->SwitchToDHCP(kDevice);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << log.All() << DaemonLog();
  ExpectFirstEncodingTaken();
  const std::string lease = ExpectLease();

  st = ethernet->SwitchToStatic(Static("10.231.7.21"));
  ASSERT_TRUE(st) << st.error().Message() << "\n" << log.All() << DaemonLog();
  ExpectFirstEncodingTaken();
  ExpectStatic("10.231.7.21");

  auto current = status->GetCurrentNetwork();
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(*current, (NetworkStatus{true, "Ethernet", "", kProfile, 0, "10.231.7.21", kDevice}));
  EXPECT_NE(lease, "10.231.7.21");
}

}  // namespace
}  // namespace corvane::network
