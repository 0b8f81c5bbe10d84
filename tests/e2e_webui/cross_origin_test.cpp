// Cross-site requests in headless Chromium (tests/e2e_webui/cross_origin.js): the device's web UI on
// 127.0.0.1, bound through the real account service, and an attacker's pages on a second loopback
// origin (127.0.0.2) that post to it. Nothing they send may unbind the device or change its network;
// the device's own pages still can.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "domain/auth/auth_service.h"
#include "domain/auth/token_manager.h"
#include "domain/media/webrtc/browser_support.h"
#include "e2e_webui/browser_checks.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/service_impl.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/logging/memory_hook.h"
#include "interfaces/webui/fake_sources.h"
#include "interfaces/webui/router.h"
#include "peers/fake_device_auth.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane::webui {
namespace {

using namespace std::chrono_literals;
using namespace webui::testing;
using json = nlohmann::json;

json Reply(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }

// The attacker's page for `kind`: a form that submits itself to the device, or a no-cors fetch.
std::string AttackPage(const std::string& device, const std::string& kind) {
  auto form = [&](const std::string& action, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string page =
        "<!DOCTYPE html><html><body><form id=\"f\" method=\"POST\" action=\"" + device + action + "\">";
    for (const auto& [name, value] : fields) page += "<input name=\"" + name + "\" value=\"" + value + "\">";
    return page + "</form><script>document.getElementById('f').submit()</script></body></html>";
  };
  auto fetch = [&](const std::string& action, const std::string& body) {
    return "<!DOCTYPE html><html><head><title>sending</title></head><body><script>fetch('" + device + action +
           "', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': "
           "'application/x-www-form-urlencoded'}, body: '" +
           body +
           "'}).then(() => { document.title = 'sent'; }, () => { document.title = 'failed'; });</script>"
           "</body></html>";
  };
  if (kind == "logout") return form("/logout", {});
  if (kind == "wifi") return form("/wifi/configure", {{"wifi_ssid", "Evil"}, {"wifi_password", "evil-pass"}});
  if (kind == "cellular") return form("/cellular/configure", {{"apn", "evil.apn"}});
  if (kind == "transition") return form("/wifi/transition", {{"ssid", "EvilTransition"}});
  if (kind == "fetch-logout") return fetch("/logout", "");
  if (kind == "fetch-wifi") return fetch("/wifi/configure", "wifi_ssid=EvilFetch&wifi_password=x");
  return "<!DOCTYPE html><html><body>unknown</body></html>";
}

TEST(CrossOriginBrowserTest, PagesOfAnotherOriginCannotChangeTheDevice) {
  ASSERT_TRUE(media::webrtc::testing::InstallBrowserDriver()) << "npm install failed";
  corvane::testing::TempDir dir;
  corvane::testing::CapturedLog log;
  corvane::testing::FakeDeviceAuth auth_server;
  auth_server.Script({{"POST /v1/oauth2/device/code",
                       {Reply(200, {{"device_code", "dc-1"},
                                    {"user_code", "SAME-SITE"},
                                    {"verification_uri", "http://verify.test/device"},
                                    {"expires_in", 900},
                                    {"interval", 5}})}},
                      {"POST /v1/oauth2/device/token", {Reply(400, {{"error", "authorization_pending"}})}},
                      {"POST /v1/oauth2/device/revoke", {Reply(200, json::object())}}});

  auto container = di::NewContainer(log.logger());
  container->Singleton(di::kConfig, std::make_shared<config::Config>(config::newConfig("3.1.4")));
  container->Singleton(di::kMemoryLogHook, std::make_shared<logging::MemoryHook>());
  std::filesystem::create_directories(dir.Path() + "/secrets");
  auto ring = keyring::Keyring::Load(dir.Path() + "/secrets");
  ASSERT_TRUE(ring);
  auth::TokenManager tokens(log.logger(), *ring);
  ASSERT_TRUE(tokens.SaveTokens({"acc.ess.tok", "refresh", "Bearer", 3600, "device", "", ""}));
  auto auth = auth::AuthService::NewAuthService(log.logger(), *ring, "127.0.0.1", auth_server.PortText());
  container->Singleton(di::kAuth, auth);
  auto wifi = std::make_shared<FakeWiFi>();
  auto hotspot = std::make_shared<FakeHotspot>();
  auto cellular = std::make_shared<FakeCellular>();
  container->Singleton(kWiFiSource, std::shared_ptr<WiFiSource>(wifi));
  container->Singleton(kHotspotSource, std::shared_ptr<HotspotSource>(hotspot));
  container->Singleton(kCellularStatusSource, std::shared_ptr<CellularStatusSource>(cellular));
  container->Singleton(kNetworkStatusSource,
                       std::shared_ptr<NetworkStatusSource>(std::make_shared<FakeNetwork>()));
  container->Singleton(kMAVLinkLinkSource, std::shared_ptr<MAVLinkLinkSource>(std::make_shared<FakeLinks>()));
  container->Singleton(kCameraSource, std::shared_ptr<CameraSource>(std::make_shared<FakeCameras>()));
  RouterOptions options;
  options.reachability = std::make_shared<FakeReachability>();
  options.run_command = [](const std::vector<std::string>&) -> base::Result<std::string> {
    return std::string();
  };
  options.hostname = []() -> base::Result<std::string> { return std::string("owner-drone"); };
  auto router = NewRouter(*container, log.logger(), options);
  auto device = http::NewHttpServer(http::ServerConfig{"127.0.0.1:0"}, log.logger());
  device->SetHandler(router->CreateHandler());
  ASSERT_TRUE(device->Start(base::Context::Background()));
  const int device_port = device->WaitListening(10s);
  ASSERT_GT(device_port, 0);
  const std::string device_origin = "http://127.0.0.1:" + std::to_string(device_port);

  auto attacker = http::NewHttpServer(http::ServerConfig{"127.0.0.2:0"}, log.logger());
  attacker->SetHandler([device_origin](const http::Request& r, http::ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(AttackPage(device_origin, r.Query("kind")));
  });
  ASSERT_TRUE(attacker->Start(base::Context::Background()));
  const int attacker_port = attacker->WaitListening(10s);
  ASSERT_GT(attacker_port, 0) << "no listener on 127.0.0.2";

  const json input = {{"device", device_origin},
                      {"attacker", "http://127.0.0.2:" + std::to_string(attacker_port)},
                      {"peers", media::webrtc::testing::kPeerDir}};
  corvane::testing::ProcessOptions browser;
  browser.argv = {"/usr/bin/node", std::string(CORVANE_SOURCE_DIR) + "/tests/e2e_webui/cross_origin.js",
                  input.dump()};
  browser.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.Path()}};
  EXPECT_GT(RunBrowserChecks(browser, "cross-origin"), 12);

  // What reached the device's services: the own pages' requests only.
  for (const auto& [ssid, password] : wifi->Joins()) EXPECT_EQ(ssid, "Own") << ssid;
  ASSERT_EQ(cellular->Connects().size(), 1u);
  EXPECT_EQ(cellular->Connects()[0].APN, "internet");
  // The device stayed bound through every cross-site post (the script's "still bound" check) and
  // the own page's logout reached the account service.
  EXPECT_FALSE(auth_server.RequestsTo("POST", "/v1/oauth2/device/revoke").empty());
  EXPECT_FALSE(auth->IsAuthenticated());
  EXPECT_FALSE(log.Has("evil-pass"));
  for (const auto& [key, state] : router->transitionStates().Snapshot()) {
    EXPECT_EQ(key.find("Evil"), std::string::npos) << key;
  }

  router->Shutdown();
  (void)attacker->Close();
  (void)device->Close();
  (void)auth->Shutdown();
}

}  // namespace
}  // namespace corvane::webui
