// The set-up pages as a person uses them in headless Chromium (tests/e2e_webui/setup_pages.js):
// binding through the real account service against the fake device-code server, Wi-Fi and APN
// set-up through the real network services against the mocked NetworkManager on the private bus.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "domain/auth/auth_service.h"
#include "domain/media/webrtc/browser_support.h"
#include "e2e_webui/browser_checks.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/service_impl.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/logging/memory_hook.h"
#include "infrastructure/network/cellular_manager.h"
#include "infrastructure/network/hotspot_manager.h"
#include "infrastructure/network/network_status.h"
#include "infrastructure/network/wifi_manager.h"
#include "interfaces/webui/fake_sources.h"
#include "interfaces/webui/router.h"
#include "peers/fake_device_auth.h"
#include "peers/nm_mock.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane::webui {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUserCode = "WDJB-MJHT";

json Reply(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }

class SetupBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container_ = di::NewContainer(log_.logger());
    container_->Singleton(di::kConfig, std::make_shared<config::Config>(config::newConfig("2.0.0")));
    container_->Singleton(di::kMemoryLogHook, std::make_shared<logging::MemoryHook>());
    std::filesystem::create_directories(dir_.Path() + "/secrets");
    auto ring = keyring::Keyring::Load(dir_.Path() + "/secrets");
    ASSERT_TRUE(ring);
    keyring_ = *ring;
    auth_ = auth::AuthService::NewAuthService(log_.logger(), keyring_, "127.0.0.1", auth_server_.PortText());
    container_->Singleton(di::kAuth, auth_);

    wlan_ = mock_.AddDevice("wlan0", 2);
    mock_.AddAccessPoint(wlan_, "Home", 70);
    mock_.AddAccessPoint(wlan_, "Cafe <5G>", 40);
    mock_.AddDevice("cdc-wdm0", 8, 30, "qmi_wwan");
    auto facade = network::NewNetworkManager(log_.logger());
    ASSERT_TRUE(facade) << facade.error().Message();
    auto nm = (*facade)->GetNetworkManager();
    auto settings = (*facade)->GetSettings();
    container_->Singleton(di::kNetworkManager, *facade);
    container_->Singleton(di::kWiFiManager,
                          std::make_shared<network::WiFiManager>(nm, settings, log_.logger()));
    container_->Singleton(di::kHotspotManager,
                          std::make_shared<network::HotspotManager>(nm, settings, log_.logger()));
    container_->Singleton(
        di::kCellularManager,
        std::make_shared<network::CellularManager>(
            nm, settings, log_.logger(), []() -> base::Result<std::shared_ptr<modem::ModemManager>> {
              return base::Fail("service not registered: modem_manager");
            }));

    RouterOptions options;
    auto reach = std::make_shared<testing::FakeReachability>();
    options.reachability = reach;
    options.run_command = [](const std::vector<std::string>&) -> base::Result<std::string> {
      return std::string();
    };
    options.timings.login_tick = 500ms;
    options.timings.transition_tick = 200ms;
    options.timings.automatic_join_delay = 500ms;
    options.hostname = []() -> base::Result<std::string> { return std::string("e2e-drone"); };
    options.hotspot_passphrase = [] { return std::string("setup-passphrase"); };
    router_ = NewRouter(*container_, log_.logger(), options);
    server_ = http::NewHttpServer(http::ServerConfig{"127.0.0.1:0"}, log_.logger());
    server_->SetHandler(router_->CreateHandler());
    ASSERT_TRUE(server_->Start(base::Context::Background()));
    port_ = server_->WaitListening(10s);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (router_) router_->Shutdown();
    if (server_) (void)server_->Close();
    if (auth_) (void)auth_->Shutdown();
  }

  // Runs one phase of the browser script; returns the number of checks, each also a test failure
  // when it did not hold.
  int RunBrowser(const std::string& phase) {
    const json input = {{"base", "http://127.0.0.1:" + std::to_string(port_)},
                        {"peers", media::webrtc::testing::kPeerDir},
                        {"shots", CORVANE_WEBUI_SHOTS},
                        {"phase", phase},
                        {"code", kUserCode}};
    corvane::testing::ProcessOptions browser;
    browser.argv = {"/usr/bin/node", std::string(CORVANE_E2E_WEBUI_DIR) + "/setup_pages.js", input.dump()};
    browser.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.Path()}};
    return testing::RunBrowserChecks(browser, phase);
  }

  // The settings the n-th AddAndActivateConnection sent, as the mock recorded them.
  json Activation(std::size_t n) {
    auto calls = mock_.Calls("AddAndActivateConnection");
    return calls.size() > n ? calls[n][0]["a{sa{sv}}"] : json();
  }

  corvane::testing::TempDir dir_;
  corvane::testing::CapturedLog log_;
  corvane::testing::FakeDeviceAuth auth_server_;
  corvane::testing::NmMock mock_;
  std::string wlan_;
  std::shared_ptr<di::Container> container_;
  std::shared_ptr<keyring::Keyring> keyring_;
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<http::ServiceImpl> server_;
  int port_ = 0;
};

TEST_F(SetupBrowserTest, BindUnbindJoinWiFiAndSetAnAPNFromTheBrowser) {
  ASSERT_TRUE(media::webrtc::testing::InstallBrowserDriver()) << "npm install failed";
  auto code = [](const std::string& user_code) {
    return Reply(200, {{"device_code", "dc-" + user_code},
                       {"user_code", user_code},
                       {"verification_uri", "http://verify.test/device"},
                       {"expires_in", 900},
                       {"interval", 5}});
  };
  // Approved on the second poll; the next login is refused.
  auth_server_.Script(
      {{"POST /v1/oauth2/device/code", {code(kUserCode), code("REFU-SEDX")}},
       {"POST /v1/oauth2/device/token",
        {Reply(400, {{"error", "authorization_pending"}}),
         Reply(200, {{"access_token", "acc.ess.tok"},
                     {"refresh_token", "rt-1"},
                     {"token_type", "Bearer"},
                     {"expires_in", 3600}}),
         Reply(400, {{"error", "access_denied"}, {"error_description", "the user refused"}})}},
       {"POST /v1/oauth2/device/revoke", {Reply(200, json::object())}}});

  EXPECT_GT(RunBrowser("main"), 90);
  EXPECT_FALSE(auth_->IsAuthenticated());
  EXPECT_FALSE(auth_server_.RequestsTo("POST", "/v1/oauth2/device/revoke").empty());

  // The form's join, then the background join, as the daemon saw them.
  const json home = Activation(0);
  EXPECT_EQ(home["connection"]["id"], json({{"s", "Home"}})) << home;
  EXPECT_EQ(home["802-11-wireless-security"]["psk"], json({{"s", "home-passphrase"}})) << home;
  const json cafe = Activation(1);
  EXPECT_EQ(cafe["connection"]["id"], json({{"s", "Cafe <5G>"}})) << cafe;
  // The APN profile: trimmed APN and user, the password exactly as typed, auto-connect off.
  bool found = false;
  for (const auto& call : mock_.Calls("AddAndActivateConnection")) {
    const json s = call[0]["a{sa{sv}}"];
    if (!s.contains("gsm")) continue;
    found = true;
    EXPECT_EQ(s["gsm"]["apn"], json({{"s", "internet"}})) << s;
    EXPECT_EQ(s["gsm"]["username"], json({{"s", "carrier-user"}})) << s;
    EXPECT_EQ(s["gsm"]["password"], json({{"s", " carrier-secret "}})) << s;
    EXPECT_EQ(s["connection"]["autoconnect"], json({{"b", false}})) << s;
  }
  EXPECT_TRUE(found) << mock_.CallLog().dump();

  // With the set-up hotspot up, the join waits for the instruction page to be shown.
  mock_.AddActiveConnection("WiFi-Hotspot", "802-11-wireless", 2, {wlan_});
  EXPECT_GT(RunBrowser("hotspot"), 10);
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return log_.Has("Successfully connected to WiFi: Home"); }));

  // The account service out of reach: the connectivity page; then no Wi-Fi manager at all.
  container_->Singleton(di::kAuth,
                        auth::AuthService::NewAuthService(log_.logger(), keyring_, "127.0.0.1", "1"));
  EXPECT_GT(RunBrowser("offline"), 10);
  ASSERT_TRUE(container_->Remove(di::kWiFiManager));
  EXPECT_GT(RunBrowser("nowifi"), 10);

  for (const char* secret : {"home-passphrase", "cafe-passphrase", "carrier-secret", "setup-passphrase"}) {
    EXPECT_FALSE(log_.Has(secret)) << secret;
  }
  for (const char* shot :
       {"login", "bound", "unbound", "login-refused", "wifi-validation", "wifi-form", "cellular",
        "cellular-prefilled", "wifi-instruction", "connectivity", "wifi-unavailable"}) {
    EXPECT_TRUE(std::filesystem::exists(std::string(CORVANE_WEBUI_SHOTS) + "/" + shot + ".png")) << shot;
  }
}

}  // namespace
}  // namespace corvane::webui
