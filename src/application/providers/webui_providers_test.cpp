#include <gtest/gtest.h>

#include <sstream>

#include "application/providers/http_provider.h"
#include "application/providers/webui_provider.h"
#include "infrastructure/config/config.h"
#include "infrastructure/config/test_fixture.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/service_impl.h"
#include "infrastructure/http/test_client.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace corvane::providers {
namespace {

using namespace std::chrono_literals;

class WebUIProvidersTest : public config::testing::EnvFixture {
 protected:
  std::shared_ptr<config::Config> Load() {
    Set("CORVANE_API_HOST", "127.0.0.1");
    std::ostringstream report;
    config::BuildInfo build{"2.0.1", "test", "", "443", "", "443", "api.corvane.example"};
    auto cfg = config::LoadConfig("2.0.1", build, report);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : nullptr;
  }
  // A port that was free a moment ago.
  static int FreePort() {
    auto server = http::NewHttpServer(http::ServerConfig{"127.0.0.1:0"}, logging::Logger());
    EXPECT_TRUE(server->Start(base::Context::Background()));
    const int port = server->WaitListening(10s);
    (void)server->Close();  // only its port was wanted
    return port;
  }

  corvane::testing::CapturedLog log_;
};

TEST_F(WebUIProvidersTest, ListenAddressFromHttpPort) {
  const std::pair<const char*, const char*> cases[] = {{nullptr, ":80"}, {"8080", ":8080"},
                                                       {"0", ":80"},     {"70000", ":80"},
                                                       {"abc", ":80"},   {"65535", ":65535"}};
  for (const auto& [value, want] : cases) {
    if (value) {
      Set("HTTP_PORT", value);
    } else {
      Unset("HTTP_PORT");
    }
    auto config = Load();
    ASSERT_TRUE(config);
    auto container = di::NewContainer(log_.logger());
    auto provider = NewHttpProvider(log_.logger(), config);
    provider->Register(*container);
    auto service = container->Get(di::kHttp);
    ASSERT_TRUE(service) << service.error().Message();
    EXPECT_EQ((*service)->GetAddress(), want) << (value ? value : "unset");
  }
  EXPECT_TRUE(log_.Has("Using HTTP port from configuration: 8080"));
}

// Boot in provider order: the server serves 404 until the web UI's table is bound; the stop hook
// stops it, and a failed graceful stop fails the hook so later app.stopping hooks do not run.
TEST_F(WebUIProvidersTest, BootBindAndStop) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Set("HTTP_PORT", std::to_string(port));
  auto config = Load();
  ASSERT_TRUE(config);
  auto container = di::NewContainer(log_.logger());
  container->Singleton(di::kConfig, config);
  auto http_provider = NewHttpProvider(log_.logger(), config);
  webui::RouterOptions options;
  options.run_command = [](const std::vector<std::string>&) -> base::Result<std::string> {
    return "default dev eth0";
  };
  auto webui_provider = NewWebUIProvider(log_.logger(), options);
  http_provider->Register(*container);
  webui_provider->Register(*container);
  bool later_hook_ran = false;
  (void)container->RegisterHook("app.stopping", [&](di::Container&) -> base::Status {
    later_hook_ran = true;
    return base::Ok();
  });
  ASSERT_TRUE(container->Boot());
  http_provider->Boot(base::Context::Background(), *container);
  EXPECT_TRUE(log_.Has("Skipping HTTPS redirect server (HTTP not on port 80)"));
  auto service = std::dynamic_pointer_cast<http::ServiceImpl>(*container->Get(di::kHttp));
  ASSERT_TRUE(service);
  ASSERT_EQ(service->WaitListening(10s), port);
  EXPECT_EQ(http::testing::Fetch(port, "GET", "/health")->status, 404);
  webui_provider->Boot(base::Context::Background(), *container);
  EXPECT_TRUE(log_.Has("WebUI router successfully bound to HTTP service"));
  EXPECT_EQ(http::testing::Fetch(port, "GET", "/health")->status, 200);
  auto css = http::testing::Fetch(port, "GET", "/assets/dist/output.css");
  EXPECT_EQ(css->status, 200);

  ASSERT_TRUE(container->ExecuteHooks("app.stopping"));
  EXPECT_TRUE(later_hook_ran);
  EXPECT_TRUE(log_.Has("HTTP server stopping"));
  EXPECT_FALSE(service->IsRunning());
  EXPECT_FALSE(http::testing::Fetch(port, "GET", "/health"));
}

TEST_F(WebUIProvidersTest, BootWithoutServicesLogsAndGoesOn) {
  auto container = di::NewContainer(log_.logger());
  auto webui_provider = NewWebUIProvider(log_.logger());
  webui_provider->Boot(base::Context::Background(), *container);
  EXPECT_TRUE(log_.Has("Web UI router not found during boot"));
  webui_provider->Register(*container);
  webui_provider->Boot(base::Context::Background(), *container);
  EXPECT_TRUE(log_.Has("HTTP service not found during boot"));
  auto http_provider = NewHttpProvider(log_.logger(), nullptr);
  http_provider->Boot(base::Context::Background(), *container);
  EXPECT_EQ(log_.Count("HTTP service not found during boot"), 2);
}

TEST_F(WebUIProvidersTest, StuckRequestFailsTheStopHook) {
  const int port = FreePort();
  Set("HTTP_PORT", std::to_string(port));
  auto config = Load();
  auto container = di::NewContainer(log_.logger());
  auto http_provider = NewHttpProvider(log_.logger(), config);
  http_provider->Register(*container);
  bool later_hook_ran = false;
  (void)container->RegisterHook("app.stopping", [&](di::Container&) -> base::Status {
    later_hook_ran = true;
    return base::Ok();
  });
  http_provider->Boot(base::Context::Background(), *container);
  auto service = std::dynamic_pointer_cast<http::ServiceImpl>(*container->Get(di::kHttp));
  ASSERT_EQ(service->WaitListening(10s), port);
  std::atomic<bool> entered{false};
  service->SetHandler([&](const http::Request& r, http::ResponseWriter&) {
    entered = true;
    r.ctx.WaitFor(30s);  // ends only by the forced close
  });
  http::testing::RawClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return entered.load(); }));
  auto st = container->ExecuteHooks("app.stopping");  // waits the 5-second graceful bound
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "hook error for event app.stopping: context deadline exceeded");
  EXPECT_TRUE(log_.Has("Error during graceful shutdown: context deadline exceeded"));
  EXPECT_TRUE(log_.Has("Error stopping HTTP server: context deadline exceeded"));
  EXPECT_FALSE(later_hook_ran);
  EXPECT_TRUE(client.WaitClosed(10s));
}

}  // namespace
}  // namespace corvane::providers
