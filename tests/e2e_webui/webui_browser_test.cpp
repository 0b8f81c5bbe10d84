// The web UI as a person sees it: the whole agent (test build) on a loopback port with its store and
// log ring, an in-process server whose dashboard reads fake neighbours, and headless Chromium over
// both (tests/peers/browser/webui_pages.js).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "domain/auth/auth_service.h"
#include "domain/auth/token_manager.h"
#include "domain/media/webrtc/browser_support.h"
#include "e2e_webui/browser_checks.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/service_impl.h"
#include "infrastructure/http/test_client.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/logging/memory_hook.h"
#include "interfaces/webui/fake_sources.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace corvane::webui {
namespace {

using namespace std::chrono_literals;
using namespace webui::testing;
using json = nlohmann::json;

int FreePort() {
  auto server = http::NewHttpServer(http::ServerConfig{"127.0.0.1:0"}, logging::Logger());
  EXPECT_TRUE(server->Start(base::Context::Background()));
  const int port = server->WaitListening(10s);
  (void)server->Close();  // only its port was wanted
  return port;
}

// The dashboard's neighbours in every state worth a look: bound, on Wi-Fi with a cellular link
// too, two cameras (one named with markup), one of two MAVLink links connected.
class Fixture {
 public:
  bool Start() {
    container_ = di::NewContainer(log_.logger());
    container_->Singleton(di::kConfig, std::make_shared<config::Config>(config::newConfig("3.1.4")));
    container_->Singleton(di::kMemoryLogHook, std::make_shared<logging::MemoryHook>());
    std::filesystem::create_directories(dir_.Path() + "/secrets");
    auto ring = keyring::Keyring::Load(dir_.Path() + "/secrets");
    if (!ring) return false;
    auth::TokenManager tokens(log_.logger(), *ring);
    if (!tokens.SaveTokens({"acc.ess.tok", "refresh", "Bearer", 3600, "device", "", ""})) return false;
    container_->Singleton(di::kAuth,
                          auth::AuthService::NewAuthService(log_.logger(), *ring, "127.0.0.1", "1"));
    auto network = std::make_shared<FakeNetwork>();
    network->status = {true, "WiFi", "Home", "Home", 70, "192.168.1.20", "wlan0"};
    container_->Singleton(kNetworkStatusSource, std::shared_ptr<NetworkStatusSource>(network));
    auto cellular = std::make_shared<FakeCellular>();
    cellular->status = {true, "Cellular-internet", "internet", "wwan0", "10.0.0.2", 40, "/m/0", "lte"};
    cellular->modems = {{"/m/0", "wwan0", "qmi", "registered", 80, "Acme", "M1", "350000000000001",
                         "Carrier One", "lte", ""}};
    container_->Singleton(kCellularStatusSource, std::shared_ptr<CellularStatusSource>(cellular));
    auto links = std::make_shared<FakeLinks>();
    links->links = {{false, "udp-server", "0.0.0.0:14550"}, {true, "tcpout", "10.1.1.1:5760"}};
    container_->Singleton(kMAVLinkLinkSource, std::shared_ptr<MAVLinkLinkSource>(links));
    auto cameras = std::make_shared<FakeCameras>();
    cameras->cameras = {
        {0, "Camera <img src=x onerror=window.__injected=1>", "libcamera", "", {{1920, 1080, "", 30}}},
        {1, "Webcam", "usb", "", {}}};
    container_->Singleton(kCameraSource, std::shared_ptr<CameraSource>(cameras));
    auto reach = std::make_shared<FakeReachability>();
    reach->result = {true, ""};
    RouterOptions options;
    options.reachability = reach;
    options.run_command = [](const std::vector<std::string>&) -> base::Result<std::string> {
      return std::string("default via 192.168.1.1 dev wlan0\n");
    };
    router_ = NewRouter(*container_, log_.logger(), options);
    server_ = http::NewHttpServer(http::ServerConfig{"127.0.0.1:0"}, log_.logger());
    server_->SetHandler(router_->CreateHandler());
    if (!server_->Start(base::Context::Background())) return false;
    port_ = server_->WaitListening(10s);
    return port_ > 0;
  }
  ~Fixture() {
    if (server_) (void)server_->Close();
  }
  int Port() const { return port_; }

 private:
  corvane::testing::TempDir dir_;
  corvane::testing::CapturedLog log_;
  std::shared_ptr<di::Container> container_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<http::ServiceImpl> server_;
  int port_ = 0;
};

TEST(WebUIBrowserTest, EveryPageRendersInChromium) {
  ASSERT_TRUE(media::webrtc::testing::InstallBrowserDriver()) << "npm install failed";
  corvane::testing::TempDir root;
  std::filesystem::create_directories(root.Path() + "/home");
  std::filesystem::create_directories(root.Path() + "/work");
  const int agent_port = FreePort();
  ASSERT_GT(agent_port, 0);
  corvane::testing::ProcessOptions agent;
  agent.argv = {CORVANE_AGENT_BINARY, "--log-level", "debug"};
  agent.env = {{"HOME", root.Path() + "/home"},           {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
               {"CORVANE_API_HOST", "127.0.0.1"},         {"CORVANE_API_PORT", "1"},
               {"HTTP_PORT", std::to_string(agent_port)}, {"XDG_CONFIG_DIRS", root.Path() + "/etc/xdg"},
               {"XDG_RUNTIME_DIR", root.Path() + "/run"}, {"NO_COLOR", "1"}};
  for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(v)) agent.env[v] = value;
  }
  agent.cwd = root.Path() + "/work";
  corvane::testing::Process process(agent);
  ASSERT_TRUE(corvane::testing::WaitUntil(
      [&] {
        auto r = http::testing::Fetch(agent_port, "GET", "/health");
        return r && r->status == 200;
      },
      60s))
      << process.Out() << process.Err();

  Fixture fixture;
  ASSERT_TRUE(fixture.Start());

  const json input = {{"agent", "http://127.0.0.1:" + std::to_string(agent_port)},
                      {"fixture", "http://127.0.0.1:" + std::to_string(fixture.Port())},
                      {"shots", CORVANE_WEBUI_SHOTS}};
  corvane::testing::ProcessOptions browser;
  browser.argv = {"/usr/bin/node", media::webrtc::testing::kPeerDir + "/webui_pages.js", input.dump()};
  browser.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", root.Path() + "/home"}};
  const int checks = RunBrowserChecks(browser, "pages");
  EXPECT_GT(checks, 80);
  for (const char* shot : {"agent-dashboard", "fixture-dashboard", "logs", "error"}) {
    EXPECT_TRUE(std::filesystem::exists(std::string(CORVANE_WEBUI_SHOTS) + "/" + shot + ".png")) << shot;
  }

  // The agent stops its web server on the way out.
  process.Signal(SIGTERM);
  auto end = process.Wait(60s);
  EXPECT_EQ(end.status, 0) << end.err;
  const std::string log = process.Out() + process.Err();
  EXPECT_NE(log.find("HTTP server stopping"), std::string::npos);
  EXPECT_NE(log.find("HTTP server stopped"), std::string::npos);
}

}  // namespace
}  // namespace corvane::webui
