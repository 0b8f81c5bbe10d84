#include "interfaces/webui/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>

#include "domain/auth/auth_service.h"
#include "domain/auth/token_manager.h"
#include "domain/mavlink/connection_manager.h"
#include "domain/media/camera/camera_discovery.h"
#include "domain/media/camera/camera_monitor.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/mux.h"
#include "infrastructure/http/service_impl.h"
#include "infrastructure/http/test_client.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/logging/memory_hook.h"
#include "interfaces/webui/fake_sources.h"
#include "interfaces/webui/sse.h"
#include "interfaces/webui/status_sources.h"
#include "peers/fake_camera_tools.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane::webui {
namespace {

using namespace std::chrono_literals;
using http::testing::Fetch;
using namespace webui::testing;

logging::Entry LogLine(logging::Level level, std::string message, base::Fields fields = {}) {
  return {std::chrono::system_clock::now(), level, std::move(message),
          std::make_shared<const base::Fields>(std::move(fields))};
}

class WebUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    container_ = di::NewContainer(log_.logger());
    config_ = std::make_shared<config::Config>(config::newConfig("1.4.2"));
    container_->Singleton(di::kConfig, config_);
    std::filesystem::create_directories(dir_.Path() + "/secrets");
    auto ring = keyring::Keyring::Load(dir_.Path() + "/secrets");
    ASSERT_TRUE(ring) << ring.error().Message();
    keyring_ = *ring;
    hook_ = std::make_shared<logging::MemoryHook>();
    container_->Singleton(di::kMemoryLogHook, hook_);
    RouterOptions options;
    options.reachability = reach_;
    options.run_command = [this](const std::vector<std::string>& argv) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      commands_.push_back(argv);
      if (!route_output_) return base::Fail("exec: \"ip\": executable file not found in $PATH");
      return *route_output_;
    };
    router_ = NewRouter(*container_, log_.logger(), options);
    server_ = http::NewHttpServer(http::ServerConfig{"127.0.0.1:0"}, log_.logger());
    server_->SetHandler(router_->CreateHandler());
    ASSERT_TRUE(server_->Start(base::Context::Background()));
    port_ = server_->WaitListening(10s);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
  }

  void Bind(bool bound) {
    if (bound) {
      auth::TokenManager tokens(log_.logger(), keyring_);
      ASSERT_TRUE(tokens.SaveTokens({"acc.ess.tok", "refresh", "Bearer", 3600, "device", "", ""}));
    }
    container_->Singleton(di::kAuth,
                          auth::AuthService::NewAuthService(log_.logger(), keyring_, "127.0.0.1", "1"));
  }

  std::string Page(const std::string& target, int want_status = 200) {
    auto r = Fetch(port_, "GET", target);
    EXPECT_TRUE(r) << target;
    if (!r) return {};
    EXPECT_EQ(r->status, want_status) << target << ": " << r->body;
    return r->body;
  }

  corvane::testing::TempDir dir_;
  corvane::testing::CapturedLog log_;
  std::shared_ptr<di::Container> container_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<keyring::Keyring> keyring_;
  std::shared_ptr<logging::MemoryHook> hook_;
  std::shared_ptr<FakeReachability> reach_ = std::make_shared<FakeReachability>();
  std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
  std::optional<std::string> route_output_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<http::ServiceImpl> server_;
  int port_ = 0;
};

bool Has(const std::string& html, std::string_view text) { return html.find(text) != std::string::npos; }

TEST_F(WebUITest, HealthAnswersJSONAndHEADTheSameHeaders) {
  auto r = Fetch(port_, "GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r->body, m, std::regex(R"(\{"status":"ok","timestamp":(\d+)\}\n)")))
      << r->body;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(std::abs(std::stoll(m[1]) - now), 5);
  auto head = Fetch(port_, "HEAD", "/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("content-type"), "application/json");
  EXPECT_EQ(head->Header("content-length"), std::to_string(r->body.size()));
  EXPECT_EQ(head->body, "");
}

TEST_F(WebUITest, ErrorPageShowsTheMessageAsText) {
  EXPECT_TRUE(Has(Page("/error"), "An unknown error occurred"));
  const std::string apn = Page("/error?message=APN+is+required");
  EXPECT_TRUE(Has(apn, "<title>Setup Error - Corvane Device</title>"));
  EXPECT_TRUE(Has(apn, ">APN is required</p>"));
  const std::string marked = Page("/error?message=%3Cscript%3Ealert(1)%3C%2Fscript%3E%22%27");
  EXPECT_TRUE(Has(marked, "&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;"));
  EXPECT_FALSE(Has(marked, "<script>alert(1)"));

  router_->CreateHandler();  // a second table leaves the first one working
  http::ServeMux mux;
  mux.Handle("GET", "/fail", [](const http::Request& r, http::ResponseWriter& w) {
    redirectToError(w, r, "APN is required");
  });
  auto server = http::NewHttpServer(http::ServerConfig{"127.0.0.1:0"}, log_.logger());
  server->SetHandler([&mux](const http::Request& r, http::ResponseWriter& w) { mux.Serve(r, w); });
  ASSERT_TRUE(server->Start(base::Context::Background()));
  auto r = Fetch(server->WaitListening(10s), "GET", "/fail");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->Header("location"), "/error?message=APN+is+required");
  (void)server->Close();
}

TEST_F(WebUITest, EmbeddedStylesheet) {
  auto css = Fetch(port_, "GET", "/assets/dist/output.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->Header("content-type"), "text/css; charset=utf-8");
  EXPECT_TRUE(Has(css->body, "--primary-foreground"));
  EXPECT_EQ(css->Header("last-modified"), "");
  EXPECT_EQ(css->Header("cache-control"), "");
  EXPECT_EQ(Fetch(port_, "GET", "/assets/dist/missing.css")->status, 404);
  auto part = Fetch(port_, "GET", "/assets/dist/output.css", "Range: bytes=0-9\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, css->body.substr(0, 10));
  EXPECT_EQ(part->Header("content-range"), "bytes 0-9/" + std::to_string(css->body.size()));
  EXPECT_EQ(Fetch(port_, "GET", "/assets/dist/output.css", "Range: bytes=99999999-\r\n")->status, 416);
  EXPECT_TRUE(Has(Page("/assets/dist/"), "<a href=\"output.css\">output.css</a>"));
}

TEST_F(WebUITest, UnknownPathsAndMethods) {
  Bind(false);
  EXPECT_TRUE(Has(Page("/bind"), "<title>Corvane Device</title>"));
  EXPECT_TRUE(Has(Page("/logout"), "Corvane Device Setup"));
  auto post = Fetch(port_, "POST", "/no/such/page");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->Header("allow"), "GET, HEAD");
}

// The dashboard with nothing but the configuration and the account service in the container.
TEST_F(WebUITest, DashboardWithoutNeighbours) {
  Bind(false);
  const std::string page = Page("/");
  EXPECT_TRUE(Has(page, "Bind Device to Your Account"));
  EXPECT_TRUE(Has(page, "No Internet Connection"));  // the route table could not be read
  EXPECT_FALSE(Has(page, "Cellular Connection Details"));
  EXPECT_TRUE(Has(page, "Firmware Version</p><p class=\"value\">1.4.2"));
  EXPECT_TRUE(Has(page, "No cameras detected"));
  EXPECT_TRUE(Has(page, "No MAVLink connection detected"));
  EXPECT_TRUE(log_.Has("Cellular manager not available in container"));
  EXPECT_EQ(reach_->calls, 0);  // nothing needed the probes
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(commands_.size(), 1u);
    EXPECT_EQ(commands_[0], (std::vector<std::string>{"ip", "route", "show", "default"}));
  }
}

TEST_F(WebUITest, DashboardWithEveryNeighbour) {
  Bind(true);
  auto network = std::make_shared<FakeNetwork>();
  network->status = {true, "WiFi", "Home", "Home", 70, "192.168.1.20", "wlan0"};
  container_->Singleton(kNetworkStatusSource, std::shared_ptr<NetworkStatusSource>(network));
  auto cellular = std::make_shared<FakeCellular>();
  cellular->status = {true, "Cellular-internet", "internet", "wwan0", "10.0.0.2", 40, "/m/0", "lte"};
  cellular->modems = {{"/m/0", "wwan0", "qmi", "connected", 80, "Acme", "M1", "35000", "Carrier", "lte", ""}};
  container_->Singleton(kCellularStatusSource, std::shared_ptr<CellularStatusSource>(cellular));
  auto links = std::make_shared<FakeLinks>();
  links->links = {{false, "udp-server", "0.0.0.0:14550"}, {true, "tcpout", "10.1.1.1:5760"}};
  container_->Singleton(kMAVLinkLinkSource, std::shared_ptr<MAVLinkLinkSource>(links));
  auto cameras = std::make_shared<FakeCameras>();
  cameras->cameras = {{0, "imx219 <csi>", "libcamera", "", {{1920, 1080, "YUV420", 30}}},
                      {1, "Webcam", "usb", "", {}}};
  container_->Singleton(kCameraSource, std::shared_ptr<CameraSource>(cameras));
  reach_->result = {true, ""};

  const std::string page = Page("/");
  EXPECT_TRUE(Has(page, "Device Successfully Bound"));
  EXPECT_TRUE(Has(page, "Connected via <strong>WiFi</strong>"));
  EXPECT_TRUE(Has(page, "Cellular Connected (Internet via other connection)"));  // WiFi carries the traffic
  EXPECT_TRUE(Has(page, "4G LTE"));
  EXPECT_TRUE(Has(page, ">Excellent<"));
  EXPECT_TRUE(Has(page, ">80%<"));
  EXPECT_TRUE(Has(page, "Carrier"));
  EXPECT_TRUE(Has(page, "TCP on 10.1.1.1:5760"));
  EXPECT_TRUE(Has(page, "imx219 &lt;csi&gt;"));
  EXPECT_TRUE(Has(page, "<dd>1920x1080</dd>"));
  EXPECT_TRUE(Has(page, "LibCamera Device</dd></div><div><dt>Resolution:"));  // no Device row without a path
  EXPECT_TRUE(Has(page, "badge-neutral\">Inactive"));  // the USB camera without a device path
  EXPECT_TRUE(Has(page, "dot-on\"></span> SIM Ready"));
  EXPECT_EQ(reach_->calls, 1);  // detection and the cellular record share one check
  std::lock_guard lock(mu_);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(WebUITest, DashboardReadsTheAgentsOwnMAVLinkRegistry) {
  Bind(false);
  // The vehicle's end: a bound loopback UDP socket the link sends to.
  const int vehicle = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(vehicle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(vehicle, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto registry = mavlink::NewConnectionManager(log_.logger());
  container_->Singleton(di::kMavlinkConnectionManager, registry);
  auto link = registry->OpenConnection(base::Context::Background(), {"udp-client", address, "common"});
  ASSERT_TRUE(link) << link.error().Message();
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return (*link)->IsConnected(); }));
  EXPECT_TRUE(Has(Page("/"), "UDP-CLIENT on " + address));
  EXPECT_TRUE(registry->CloseConnection((*link)->ID()));
  EXPECT_TRUE(Has(Page("/"), "No MAVLink connection detected"));
  ::close(vehicle);
}

TEST_F(WebUITest, DashboardReadsTheAgentsOwnCameraMonitor) {
  Bind(false);
  corvane::testing::FakeCameraTools tools;
  tools.SetListing("rpicam-hello",
                   "Available cameras\n-----------------\n"
                   "0 : imx219 [3280x2464 10-bit RGGB] (/base/soc/i2c0mux/i2c@1/imx219@10)\n"
                   "    Modes: 'SRGGB10_CSI2P' : 1920x1080 [47.57 fps - (680, 692)/1920x1080 crop]\n");
  auto monitor = media::NewCameraMonitor(log_.logger(), media::NewCameraDiscovery(log_.logger()));
  container_->Singleton(di::kCameraMonitor, monitor);
  EXPECT_FALSE(Has(Page("/"), "IMX219"));
  monitor->RefreshCameras(base::Context::Background());
  ASSERT_EQ(monitor->GetKnownCameras().size(), 1u);
  const std::string page = Page("/");
  EXPECT_TRUE(Has(page, "Raspberry Pi Camera v2 (IMX219)")) << page;
  EXPECT_TRUE(Has(page, "<dd>LibCamera Device</dd>"));
  monitor->Stop();
}

TEST_F(WebUITest, DetectionFallsBackToTheDefaultRoute) {
  Bind(false);
  auto network = std::make_shared<FakeNetwork>();
  network->status = {true, "WiFi", "Home", "Home", 70, "192.168.1.20", "wlan0"};
  container_->Singleton(kNetworkStatusSource, std::shared_ptr<NetworkStatusSource>(network));
  route_output_ = "default via 192.168.1.1 dev wlan0 proto dhcp src 192.168.1.20 metric 600\n";
  std::optional<ReachabilityResult> memo;
  EXPECT_EQ(router_->detectInternetConnection(memo), "wifi");  // connected, probes failing
  EXPECT_EQ(reach_->calls, 1);
  EXPECT_TRUE(log_.Has("Default route interface: wlan0"));
}

TEST(DefaultRouteTest, Classification) {
  const std::pair<const char*, const char*> cases[] = {
      {"default via 10.0.0.1 dev eth0 proto dhcp", "ethernet"},
      {"default via 10.0.0.1 dev wlan0", "wifi"},
      {"default via 10.0.0.1 dev wlp2s0 metric 600", "wifi"},
      {"default dev usb0", "cellular"},
      {"default dev ppp0 scope link", "cellular"},
      {"default via 1.1.1.1 dev wwan0", "cellular"},
      {"default via 1.1.1.1 dev rmnet_data0", "cellular"},
      {"default via 1.1.1.1 dev enp3s0", "unknown"},
      {"", "none"},
      {"10.0.0.0/24 dev eth0 scope link\n", "none"},
      {"default via 1.1.1.1\ndefault via 2.2.2.2  dev\teth1\n", "ethernet"},
      {"default via 1.1.1.1 dev", "none"},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(ClassifyDefaultRoute(out), want) << out;
  const std::pair<const char*, const char*> modes[] = {
      {"lte", "4G LTE"}, {"hspa+", "3G UMTS/HSPA"}, {"EDGE", "2G EDGE/GPRS"},
      {"nr", "5G NR"},   {"Cellular", "Cellular"},  {"", ""},
  };
  for (const auto& [in, want] : modes) EXPECT_EQ(formatNetworkMode(in), want) << in;
}

TEST_F(WebUITest, CellularRecord) {
  auto cellular = std::make_shared<FakeCellular>();
  container_->Singleton(kCellularStatusSource, std::shared_ptr<CellularStatusSource>(cellular));
  auto with_modem = [&](int signal, std::string reason, std::string state) {
    cellular->modems = {
        {"/m/0", "wwan0", "", std::move(state), signal, "", "", "", "", "", std::move(reason)}};
    std::optional<ReachabilityResult> memo;
    return router_->getCellularStatus("none", memo);
  };
  const std::pair<int, const char*> signals[] = {{75, "Excellent"}, {74, "Good"}, {50, "Good"}, {49, "Fair"},
                                                 {25, "Fair"},      {24, "Poor"}, {1, "Poor"}};
  for (const auto& [signal, word] : signals)
    EXPECT_EQ(with_modem(signal, "", "registered")->SignalQuality, word);
  cellular->status.signal_strength = 33;
  auto zero = with_modem(0, "", "registered");
  EXPECT_EQ(zero->SignalQuality, "");
  EXPECT_EQ(zero->SignalStrength, 33);

  const std::tuple<const char*, const char*, const char*> sims[] = {
      {"sim-missing", "registered", "sim-missing"},
      {"unknown", "registered", "error"},
      {"", "disabled", "disabled"},
      {"", "failed", "error"},
      {"", "registered", "ready"},
      {"", "locked", "ready"},
  };
  for (const auto& [reason, state, want] : sims) EXPECT_EQ(with_modem(10, reason, state)->SIMStatus, want);

  auto down = with_modem(10, "", "registered");
  EXPECT_EQ(down->InternetError, "Check SIM card and APN settings");
  EXPECT_EQ(down->RegistrationStatus, "Not Registered");
  cellular->modems.clear();
  std::optional<ReachabilityResult> memo;
  auto none = router_->getCellularStatus("none", memo);
  EXPECT_EQ(none->InternetError, "No cellular modem detected");
  EXPECT_EQ(none->SIMStatus, "");
  cellular->fail_modems = true;
  EXPECT_EQ(router_->getCellularStatus("none", memo)->InternetError, "Check SIM card and APN settings");
  cellular->fail_status = true;
  EXPECT_FALSE(router_->getCellularStatus("none", memo));
  EXPECT_TRUE(log_.Has("Failed to get cellular status"));

  // Connected: the check's result, and provider only when the traffic goes over cellular.
  cellular->fail_status = cellular->fail_modems = false;
  cellular->status.connected = true;
  reach_->result = {true, ""};
  memo.reset();
  auto provider = router_->getCellularStatus("cellular", memo);
  EXPECT_TRUE(provider->InternetConnected);
  EXPECT_TRUE(provider->IsInternetProvider);
  reach_->result = {false, "DNS resolution failed"};
  memo.reset();
  auto cut = router_->getCellularStatus("cellular", memo);
  EXPECT_FALSE(cut->InternetConnected);
  EXPECT_EQ(cut->InternetError, "DNS resolution failed");
}

// A name that holds another type is a failed look-up: the part degrades, the page is served.
TEST_F(WebUITest, WrongTypedNeighboursDegrade) {
  Bind(false);
  container_->Singleton(kCellularStatusSource.Name(), std::make_shared<int>(1));
  container_->Singleton(kCameraSource.Name(), std::make_shared<int>(1));
  const std::string page = Page("/");
  EXPECT_FALSE(Has(page, "Cellular Connection Details"));
  EXPECT_TRUE(Has(page, "No cameras detected"));
  EXPECT_TRUE(log_.Has("Failed to get cellular manager from container"));
  EXPECT_TRUE(log_.Has("Failed to get camera monitor"));
}

TEST_F(WebUITest, DashboardWithoutConfigOrAuthIs500) {
  EXPECT_EQ(Page("/", 500), "Internal server error\n");  // no auth
  container_->Singleton(di::kConfig, nullptr);
  Bind(false);
  EXPECT_EQ(Page("/", 500), "Internal server error\n");
  EXPECT_TRUE(log_.Has("Config not found in container"));
}

// A reply that keeps its status and body.
class KeptReply : public http::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void AddHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int status) override {
    if (!sent_) status_ = status;
    sent_ = true;
  }
  base::Status Write(std::string_view data) override {
    sent_ = true;
    body_ += data;
    return base::Ok();
  }
  base::Status Flush() override { return base::Ok(); }
  bool Reset() override { return !sent_; }
  void LiftWriteDeadline() override {}
  bool HeadersSent() const override { return sent_; }
  int Status() const override { return status_; }
  const std::string& Body() const { return body_; }

 private:
  bool sent_ = false;
  int status_ = 200;
  std::string body_;
};

TEST_F(WebUITest, ARenderTheClientLeftIsNoError) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  http::Request gone;
  gone.ctx = ctx;
  KeptReply w;
  router_->Render(
      gone, w, [&](Html&) -> base::Status { return base::Fail(*ctx.Err()); }, "Failed to render main page",
      "Internal server error");
  EXPECT_EQ(log_.Count({"Failed to render main page", "level=debug", "context canceled"}), 1u) << log_.All();
  EXPECT_EQ(log_.Count({"Failed to render main page", "level=error"}), 0u) << log_.All();
  EXPECT_FALSE(w.HeadersSent());

  // Any other failure is an error with a 500.
  KeptReply broken;
  router_->Render(
      http::Request{}, broken, [](Html&) -> base::Status { return base::Fail("template broke"); },
      "Failed to render main page", "Internal server error");
  EXPECT_EQ(log_.Count({"Failed to render main page", "level=error", "template broke"}), 1u) << log_.All();
  EXPECT_EQ(broken.Status(), 500);
  EXPECT_EQ(broken.Body(), "Internal server error\n");
}

class LogsTest : public WebUITest {
 protected:
  void Fill(logging::Level level, int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) (void)hook_->Fire(LogLine(level, prefix + std::to_string(i)));
  }
  static int Rows(const std::string& page) {
    int n = 0;
    for (auto pos = page.find("<tr><td"); pos != std::string::npos; pos = page.find("<tr><td", pos + 1)) ++n;
    return n;
  }
};

TEST_F(LogsTest, LinesAndLevels) {
  hook_->Clear();
  Fill(logging::Level::kError, 20, "old-error-");
  Fill(logging::Level::kTrace, 5, "trace-");
  Fill(logging::Level::kWarning, 5, "warn-");
  Fill(logging::Level::kInfo, 200, "info-");
  struct Case {
    std::string query;
    int rows;
    std::string selected;  // an option marked selected, or "" for none of "Show last:"
  };
  const Case cases[] = {
      {"", 100, "value=\"100\" selected"},
      {"?lines=abc", 100, ""},
      {"?lines=0", 100, ""},
      {"?lines=-5", 100, ""},
      {"?lines=99999999999999999999", 100, ""},
      {"?lines=50", 50, "value=\"50\" selected"},
      {"?lines=5000", 230, ""},
      {"?lines=10&level=error", 1, ""},  // only the newest 30 are looked at: no ERROR among them
      {"?lines=100&level=error", 20, "value=\"100\" selected"},
      {"?lines=100&level=WARN", 5, "value=\"100\" selected"},
      {"?lines=100&level=debug", 5, "value=\"100\" selected"},
      {"?lines=10&level=trace", 10, ""},
  };
  for (const auto& c : cases) {
    const std::string page = Page("/system/logs" + c.query);
    EXPECT_EQ(Rows(page), c.rows) << c.query;
    EXPECT_TRUE(Has(page, "Showing " + std::to_string(c.rows) + " log entries")) << c.query;
    if (c.selected.empty()) {
      const auto select =
          page.substr(page.find("id=\"lines\""), page.find("id=\"level\"") - page.find("id=\"lines\""));
      EXPECT_FALSE(Has(select, "selected")) << c.query;
    } else {
      EXPECT_TRUE(Has(page, c.selected)) << c.query;
    }
  }
  const std::string filtered = Page("/system/logs?lines=10&level=error");
  EXPECT_TRUE(Has(filtered, "No logs available for the selected filter"));
  const std::string upper = Page("/system/logs?level=WARN");
  EXPECT_TRUE(Has(upper, "badge-warning\">WARN"));
  EXPECT_FALSE(Has(upper.substr(upper.find("id=\"level\"")), "selected"));
  const std::string debug = Page("/system/logs?level=debug");
  EXPECT_TRUE(Has(debug, "badge-success\">INFO</span></td><td class=\"mono break\">trace-4"));
  EXPECT_TRUE(Has(Page("/system/logs"), "value=\"all\" selected"));
}

TEST_F(LogsTest, MessagesCarrySelectedFieldsAndAreEscaped) {
  hook_->Clear();
  (void)hook_->Fire(
      LogLine(logging::Level::kWarning, "Request <b>failed</b>",
              {{"error", base::Error("timeout")}, {"component", "web"}, {"session_id", "abc"}}));
  const std::string page = Page("/system/logs");
  EXPECT_TRUE(Has(page, "Request &lt;b&gt;failed&lt;/b&gt; [component=web error=timeout]"));
  EXPECT_FALSE(Has(page, "session_id"));
  EXPECT_TRUE(Has(page, "badge-warning\">WARN"));
  EXPECT_TRUE(
      std::regex_search(page, std::regex(R"(<td class="mono text-muted nowrap">\d\d:\d\d:\d\d</td>)")));
}

TEST_F(LogsTest, EmptyRingAndMissingRing) {
  hook_->Clear();
  const std::string empty = Page("/system/logs");
  EXPECT_TRUE(Has(empty, "No logs available for the selected filter"));
  EXPECT_TRUE(Has(empty, "Showing 1 log entries"));
  container_->Singleton(di::kMemoryLogHook, nullptr);
  const std::string missing = Page("/system/logs");
  EXPECT_TRUE(Has(missing, "badge-error\">ERROR"));
  EXPECT_TRUE(Has(missing, "Log buffer not available. Please restart the service."));
  EXPECT_TRUE(log_.Has("Memory log hook not available"));
}

// The real probes against local servers: an answer below 400 passes; otherwise the look-up decides.
TEST(ProbeTest, ReachabilityOrder) {
  corvane::testing::CapturedLog log;
  auto server = http::NewHttpServer(http::ServerConfig{"127.0.0.1:0"}, log.logger());
  std::atomic<int> hits{0};
  server->SetHandler([&](const http::Request& r, http::ResponseWriter& w) {
    ++hits;
    w.WriteHeader(std::stoi(r.path.substr(1)));
  });
  ASSERT_TRUE(server->Start(base::Context::Background()));
  const std::string base = "http://127.0.0.1:" + std::to_string(server->WaitListening(10s));
  ProbeOptions ok;
  ok.urls = {base + "/404", base + "/204", base + "/200"};
  EXPECT_TRUE(NewProbeReachability(ok)->Check().reachable);
  EXPECT_EQ(hits, 2);  // stops at the first pass
  ProbeOptions failing;
  failing.urls = {base + "/404", base + "/500", "http://127.0.0.1:1/"};
  failing.dns_name = "localhost";
  auto r = NewProbeReachability(failing)->Check();
  EXPECT_FALSE(r.reachable);
  EXPECT_EQ(r.failure, "Cannot reach internet services");
  failing.dns_name = "no-such-host.invalid";
  EXPECT_EQ(NewProbeReachability(failing)->Check().failure, "DNS resolution failed");
  (void)server->Close();
}

TEST(RunCommandTest, OutputStatusAndBound) {
  auto out = RunCommand({"echo", "default", "dev", "eth0"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "default dev eth0\n");
  EXPECT_FALSE(RunCommand({"false"}));
  EXPECT_FALSE(RunCommand({"corvane-no-such-program"}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunCommand({"sleep", "10"}, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace corvane::webui

namespace corvane::webui {
namespace {

TEST_F(WebUITest, BackgroundTasksEndAtShutdownWithinTheBound) {
  std::atomic<bool> polite_ended{false};
  ASSERT_TRUE(router_->StartTask("polite", [&](const base::Context& ctx) {
    ctx.Wait();
    polite_ended = true;
  }));
  auto release = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(router_->StartTask("stubborn", [release](const base::Context&) {
    while (!*release) std::this_thread::sleep_for(5ms);  // ignores its scope
  }));
  const auto start = std::chrono::steady_clock::now();
  router_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the 2-second bound, not the task's end
  EXPECT_TRUE(polite_ended);
  EXPECT_FALSE(router_->StartTask("late", [](const base::Context&) {}));
  EXPECT_TRUE(log_.Has("Web UI background tasks still running at shutdown"));
  *release = true;
}

// Event streams outlive the write deadline and never throw on bytes that are not UTF-8.
TEST(EventStreamTest, BadUTF8IsReplacedAndTheStreamOutlivesTheWriteDeadline) {
  corvane::testing::CapturedLog log;
  http::ServerConfig config{"127.0.0.1:0"};
  config.WriteTimeout = 200ms;
  auto server = http::NewHttpServer(config, log.logger());
  server->SetHandler([](const http::Request& r, http::ResponseWriter& w) {
    if (!StartEventStream(w)) return;
    for (int i = 0; i < 3; ++i) {
      nlohmann::ordered_json event = {
          {"type", "progress"}, {"step", "connecting"}, {"message", "Caf\xE9 \xFF"}};
      if (!WriteEvent(w, event)) return;
      r.ctx.WaitFor(150ms);
    }
  });
  ASSERT_TRUE(server->Start(base::Context::Background()));
  auto r = Fetch(server->WaitListening(10s), "GET", "/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("content-type"), "text/event-stream");
  EXPECT_EQ(r->Header("cache-control"), "no-cache");
  const std::string one =
      "data: {\"type\":\"progress\",\"step\":\"connecting\",\"message\":\"Caf\xEF\xBF\xBD "
      "\xEF\xBF\xBD\"}\n\n";
  EXPECT_EQ(r->body, one + one + one);
  (void)server->Close();
}

}  // namespace
}  // namespace corvane::webui
