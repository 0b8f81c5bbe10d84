#include "infrastructure/http/mux.h"

#include <gtest/gtest.h>

#include "infrastructure/http/service_impl.h"
#include "infrastructure/http/test_client.h"
#include "support/log_capture.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;

// The routing rules over a real connection: which handler answers, or the status and Allow.
TEST(ServeMuxTest, RoutingTable) {
  corvane::testing::CapturedLog log;
  auto server = NewHttpServer(ServerConfig{"127.0.0.1:0"}, log.logger());
  ASSERT_TRUE(server->Start(base::Context::Background()));
  const int port = server->WaitListening(10s);
  ASSERT_GT(port, 0);
  auto mux = std::make_shared<ServeMux>();
  auto named = [](std::string name) {
    return [name](const Request&, ResponseWriter& w) { (void)w.Write(name); };
  };
  mux->Handle("GET", "/assets/dist/", named("assets"));
  mux->Handle("GET", "/health", named("health"));
  mux->Handle("GET", "/", named("root"));
  mux->Handle("GET", "/error", named("error"));
  mux->Handle("POST", "/logout", named("logout"));
  server->SetHandler([mux](const Request& r, ResponseWriter& w) { mux->Serve(r, w); });

  struct Case {
    std::string method, target;
    int status;
    std::string body_or_header;  // the handler's name, the Allow list or the Location
  };
  const Case cases[] = {
      {"GET", "/health", 200, "health"},
      {"HEAD", "/health", 200, ""},
      {"GET", "/error", 200, "error"},
      {"GET", "/error/x", 200, "root"},
      {"GET", "/no/such/page", 200, "root"},
      {"GET", "/logout", 200, "root"},
      {"GET", "/assets/dist/output.css", 200, "assets"},
      {"POST", "/logout", 200, "logout"},
      {"POST", "/no/such/page", 405, "GET, HEAD"},
      {"PUT", "/logout", 405, "GET, HEAD, POST"},
      {"GET", "/a/../health?x=1", 301, "/health?x=1"},
      {"GET", "//health", 301, "/health"},
      {"GET", "/./x/", 301, "/x/"},
  };
  for (const auto& c : cases) {
    auto r = testing::Fetch(port, c.method, c.target);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r->Header("allow"), c.body_or_header) << c.target;
    } else if (c.status == 301) {
      EXPECT_EQ(r->Header("location"), c.body_or_header) << c.target;
    } else if (c.method != "HEAD") {
      EXPECT_EQ(r->body, c.body_or_header) << c.target;
    } else {
      EXPECT_EQ(r->Header("content-length"), "6");
    }
  }
}

}  // namespace
}  // namespace corvane::http
