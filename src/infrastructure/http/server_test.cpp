#include "infrastructure/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "infrastructure/http/service_impl.h"
#include "infrastructure/http/test_client.h"
#include "support/log_capture.h"
#include "support/thread_limit.h"
#include "support/wait.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using corvane::testing::CapturedLog;
using corvane::testing::WaitUntil;
using testing::Fetch;
using testing::RawClient;

class ServerTest : public ::testing::Test {
 protected:
  // A running server on a free loopback port with `config`'s time-outs.
  int StartServer(ServerConfig config = DefaultServerConfig()) {
    config.Address = "127.0.0.1:0";
    server_ = NewHttpServer(config, log_.logger());
    if (!server_->Start(base::Context::Background())) return 0;
    return server_->WaitListening(10s);
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
  }

  CapturedLog log_;
  std::shared_ptr<ServiceImpl> server_;
};

TEST_F(ServerTest, LifecycleRefusalsInOrder) {
  server_ = NewHttpServer(ServerConfig{"127.0.0.1:0"}, log_.logger());
  EXPECT_TRUE(server_->Stop());  // before Start: nothing, and no log line
  EXPECT_FALSE(log_.Has("Stopping HTTP server"));
  ASSERT_TRUE(server_->Start(base::Context::Background()));
  EXPECT_TRUE(server_->IsRunning());
  EXPECT_EQ(server_->Start(base::Context::Background()).error().Message(), "server is already running");
  EXPECT_EQ(log_.Count({"Starting HTTP server", "127.0.0.1:0"}), 1u);
  ASSERT_TRUE(server_->Stop());
  EXPECT_TRUE(log_.Has("HTTP server stopped"));
  EXPECT_FALSE(server_->IsRunning());
  ASSERT_TRUE(server_->Start(base::Context::Background()));  // a stopped server starts again
  ASSERT_TRUE(server_->Close());
  ASSERT_TRUE(server_->Close());
  EXPECT_EQ(log_.Count("HTTP service closed"), 1);
  // Closed outranks running in Start's checks; Stop after Close does nothing.
  EXPECT_EQ(server_->Start(base::Context::Background()).error().Message(), "server is closed");
  EXPECT_TRUE(server_->Stop());
  EXPECT_EQ(server_->GetAddress(), "127.0.0.1:0");
}

TEST_F(ServerTest, PortInUseIsLoggedAndStillCountsAsRunning) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  server_ = NewHttpServer(ServerConfig{address}, log_.logger());
  ASSERT_TRUE(server_->Start(base::Context::Background()));
  EXPECT_TRUE(WaitUntil([&] { return log_.Has("HTTP server error: listen tcp " + address + ": bind:"); }));
  EXPECT_TRUE(server_->IsRunning());
  ::close(fd);
}

TEST_F(ServerTest, RequestsBeforeAHandlerAre404AndTheSwapIsAtomic) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  auto r = Fetch(port, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");

  auto handler_for = [](std::string name) {
    return [name](const Request&, ResponseWriter& w) { (void)w.Write(name); };
  };
  server_->SetHandler(handler_for("old"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seen_new{0};
  std::thread hammer([&] {
    while (!stop) {
      auto resp = Fetch(port, "GET", "/");
      if (!resp || (resp->body != "old" && resp->body != "new")) ++bad;
      if (resp && resp->body == "new") ++seen_new;
    }
  });
  std::this_thread::sleep_for(50ms);
  server_->SetHandler(handler_for("new"));
  EXPECT_EQ(Fetch(port, "GET", "/")->body, "new");  // every request after the call
  EXPECT_TRUE(WaitUntil([&] { return seen_new > 0; }));
  stop = true;
  hammer.join();
  EXPECT_EQ(bad, 0);
}

// The server's own answers to requests that never reach a handler, or that reach it as HEAD.
TEST_F(ServerTest, ProtocolRules) {
  ServerConfig config;
  const int port = StartServer(config);
  ASSERT_GT(port, 0);
  server_->SetHandler([](const Request& r, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("path=" + r.path + " query=" + r.raw_query + " body=" + r.body);
  });
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body_has;
  };
  const std::string big_header(20000, 'a');
  const std::string big_body(1100000, 'b');
  const std::vector<Case> cases = {
      {"decoded path and raw query", "GET /a%20b?x=%41 HTTP/1.1\r\nHost: h\r\n\r\n", 200,
       "path=/a b query=x=%41"},
      {"body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 200, "body=abc"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: h\r\nHost: evil.example\r\n\r\n", 400,
       "more than one Host header"},
      {"two hosts, same name", "GET / HTTP/1.1\r\nHost: h\r\nhost: h\r\n\r\n", 400,
       "more than one Host header"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "Bad Request"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, "Bad Request"},
      {"oversize header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big_header + "\r\n\r\n", 431, "431"},
      {"oversize body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1100000\r\n\r\n" + big_body, 413,
       "413"},
  };
  for (const auto& c : cases) {
    RawClient client;
    ASSERT_TRUE(client.Connect(port)) << c.name;
    client.Send(c.request);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << c.name << ": " << r->body;
  }

  // HEAD: the headers of the GET, with its length, and no body; the connection stays usable.
  RawClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = client.ReadResponse(10s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), std::to_string(std::string("path=/x query= body=").size()));
  auto get = client.ReadResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "path=/y query= body=");
}

// Heads up to 16 KiB (request line and fields, with their line ends) are served, longer ones get 431.
TEST_F(ServerTest, HeadLimitIsSixteenKiB) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  server_->SetHandler([](const Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  struct Case {
    std::size_t head;
    int status;
  } cases[] = {{16 * 1024 - 1, 200}, {16 * 1024, 200}, {16 * 1024 + 1, 431},
               {18900, 431},         {19000, 431},     {64 * 1024, 431}};
  for (const auto& c : cases) {
    RawClient client;
    ASSERT_TRUE(client.Connect(port)) << c.head;
    client.Send(start + std::string(c.head - start.size() - end.size(), 'p') + end);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.head;
    EXPECT_EQ(r->status, c.status) << c.head;
  }
}

// An HTTP/1.0 client that asks to keep the connection is told it is kept (and it is); a streamed
// body, which 1.0 cannot take in chunks, ends with the connection.
TEST_F(ServerTest, HTTP10KeepAliveIsSaidOrTheConnectionCloses) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  server_->SetHandler([](const Request& r, ResponseWriter& w) {
    (void)w.Write("part one;");
    if (r.path == "/stream") (void)w.Flush();
    (void)w.Write("part two");
  });
  RawClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Send("GET /a HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
  auto first = client.ReadResponse(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("connection"), "keep-alive");
  EXPECT_EQ(first->body, "part one;part two");
  client.Send("GET /stream HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
  const std::string raw = client.ReadAll(10s);  // all of it: the server closes
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\n\r\npart one;part two"), std::string::npos) << raw;
  EXPECT_TRUE(client.WaitClosed(1s));
  // Without keep-alive a 1.0 connection is closed after its answer.
  RawClient plain;
  ASSERT_TRUE(plain.Connect(port));
  plain.Send("GET /a HTTP/1.0\r\nHost: h\r\n\r\n");
  auto once = plain.ReadResponse(10s);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->Header("connection"), "close");
  EXPECT_TRUE(plain.WaitClosed(5s));
}

TEST_F(ServerTest, ReadAndIdleDeadlinesCloseSlowClients) {
  ServerConfig config;
  config.ReadTimeout = 500ms;
  config.IdleTimeout = 3s;
  const int port = StartServer(config);
  ASSERT_GT(port, 0);
  server_->SetHandler([](const Request&, ResponseWriter& w) { (void)w.Write("ok"); });

  // A head that never ends is cut at the read time-out.
  RawClient slow;
  ASSERT_TRUE(slow.Connect(port));
  slow.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.WaitClosed(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A kept-alive connection lives through a pause shorter than the idle time-out, not a longer one.
  RawClient kept;
  ASSERT_TRUE(kept.Connect(port));
  kept.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(kept.ReadResponse());
  std::this_thread::sleep_for(1s);  // longer than the read time-out, shorter than idle
  kept.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto second = kept.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "ok");
  EXPECT_TRUE(kept.WaitClosed(10s));
}

TEST_F(ServerTest, WriteDeadlineCutsSlowHandlersUnlessLifted) {
  ServerConfig config;
  config.WriteTimeout = 300ms;
  const int port = StartServer(config);
  ASSERT_GT(port, 0);
  server_->SetHandler([](const Request& r, ResponseWriter& w) {
    if (r.path == "/stream") {
      w.LiftWriteDeadline();
      w.SetHeader("Content-Type", "text/event-stream");
      for (int i = 0; i < 8; ++i) {
        if (!w.Write("data: " + std::to_string(i) + "\n\n") || !w.Flush()) return;
        r.ctx.WaitFor(100ms);
      }
      return;
    }
    r.ctx.WaitFor(3s);  // far longer than the write deadline
    (void)w.Write("late");
  });
  RawClient page;
  ASSERT_TRUE(page.Connect(port));
  page.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(page.ReadAll(10s), "");  // cut: not a byte of the response arrives

  auto stream = Fetch(port, "GET", "/stream");  // 800 ms, well past the write deadline
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Header("transfer-encoding"), "chunked");
  EXPECT_NE(stream->body.find("data: 7\n\n"), std::string::npos);
}

TEST_F(ServerTest, ClientGoingAwayEndsTheRequestScope) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  std::atomic<int> ended{0};
  server_->SetHandler([&](const Request& r, ResponseWriter& w) {
    if (r.path == "/stream") {
      // Writes until a write fails or the scope ends.
      while (!r.ctx.Done() && w.Write("tick\n") && w.Flush()) r.ctx.WaitFor(20ms);
    } else {
      r.ctx.WaitFor(30s);  // sends nothing: only the hang-up watch can end this
    }
    if (r.ctx.Done()) ++ended;
  });
  for (const char* path : {"/stream", "/quiet"}) {
    RawClient c;
    ASSERT_TRUE(c.Connect(port));
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    c.Close();
  }
  EXPECT_TRUE(WaitUntil([&] { return ended == 2; }));
}

TEST_F(ServerTest, GracefulStopPastItsBoundForcesTheClose) {
  ServerConfig config;
  config.GracefulTimeout = 300ms;
  const int port = StartServer(config);
  ASSERT_GT(port, 0);
  std::atomic<bool> in_handler{false}, scope_ended{false};
  server_->SetHandler([&](const Request& r, ResponseWriter& w) {
    in_handler = true;
    scope_ended = r.ctx.WaitFor(20s);
    (void)w.Write("done");
  });
  RawClient idle;  // an idle kept-alive connection is closed at once
  ASSERT_TRUE(idle.Connect(port));
  RawClient busy;
  ASSERT_TRUE(busy.Connect(port));
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return in_handler.load(); }));
  auto st = server_->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(log_.Has("Error during graceful shutdown: context deadline exceeded"));
  EXPECT_FALSE(server_->IsRunning());
  EXPECT_TRUE(WaitUntil([&] { return scope_ended.load(); }));  // force close ended the request
  EXPECT_TRUE(idle.WaitClosed(10s));
  EXPECT_TRUE(busy.WaitClosed(10s));
}

TEST_F(ServerTest, GracefulStopWaitsForRequestsInProgress) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  std::atomic<bool> in_handler{false};
  server_->SetHandler([&](const Request& r, ResponseWriter& w) {
    in_handler = true;
    r.ctx.WaitFor(300ms);
    (void)w.Write("finished");
  });
  RawClient c;
  ASSERT_TRUE(c.Connect(port));
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return in_handler.load(); }));
  ASSERT_TRUE(server_->Stop());
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->Header("connection"), "close");
}

// An absolute-form target is served from its path and query; its authority is the request's host.
TEST_F(ServerTest, AbsoluteFormTargetsAreAccepted) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  server_->SetHandler([](const Request& r, ResponseWriter& w) {
    (void)w.Write("host=" + r.host + " target=" + r.target + " path=" + r.path + " query=" + r.raw_query);
  });
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"http://dev.local:8080/a%20b?x=1", 200, "host=dev.local:8080 target=/a%20b?x=1 path=/a b query=x=1"},
      {"HTTP://Dev.Local/p", 200, "host=Dev.Local target=/p path=/p query="},
      {"https://[::1]:81/", 200, "host=[::1]:81 target=/ path=/ query="},
      {"http://dev.local", 200, "host=dev.local target=/ path=/ query="},
      {"http://dev.local?x=2", 200, "host=dev.local target=/?x=2 path=/ query=x=2"},
      {"ftp://dev.local/p", 400, ""},
      {"http://user:pw@dev.local/p", 400, ""},
      {"http:///p", 400, ""},
      {"dev.local/p", 400, ""},
  };
  for (const auto& c : cases) {
    RawClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Send("GET " + c.target + " HTTP/1.1\r\nHost: other.example\r\nConnection: close\r\n\r\n");
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body) << c.target;
    }
  }
}

// At the cap a new connection takes the place of the longest-idle one; with every place running a
// handler it is refused at once.
TEST_F(ServerTest, ConnectionCapEvictsTheLongestIdleOrRefuses) {
  ServerConfig config;
  config.MaxConnections = 3;
  const int port = StartServer(config);
  ASSERT_GT(port, 0);
  std::atomic<bool> release{false};
  std::atomic<int> in_handler{0};
  server_->SetHandler([&](const Request& r, ResponseWriter& w) {
    if (r.path == "/hold") {
      ++in_handler;
      while (!release && !r.ctx.Done()) r.ctx.WaitFor(10ms);
    }
    (void)w.Write("ok");
  });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(idle.back()->Connect(port));
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->Connections() == 3; }));
  // A fourth is served; the first of the idle ones made room for it.
  auto served = Fetch(port, "GET", "/");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "ok");
  EXPECT_TRUE(idle[0]->WaitClosed(10s));
  idle.clear();
  ASSERT_TRUE(WaitUntil([&] { return server_->Connections() == 0; }));

  // Three handlers hold every place: a fourth connection is refused with 503, not queued.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(busy.back()->Connect(port));
    busy.back()->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return in_handler == 3; }));
  RawClient refused;
  ASSERT_TRUE(refused.Connect(port));
  EXPECT_NE(refused.ReadAll(10s).find("HTTP/1.1 503 Service Unavailable"), std::string::npos);
  release = true;
  for (auto& c : busy) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  // Places come back when the handlers end.
  auto again = Fetch(port, "GET", "/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
}

// A connection that finds no thread for its handler is answered 503 at once, and the accept loop
// serves on: once threads can be made again, the next connection is served. In a child, where a
// thread limit binds.
TEST_F(ServerTest, AConnectionWithoutAThreadIs503AndTheLoopServesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a thread limit needs root to become a user of its own";
  // A child of its own, not a fork of this threaded process (which ThreadSanitizer refuses).
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code names the check that failed; its locals go before the exit, so that the
  // sanitizers see every thread joined.
  auto child = [&]() -> int {
    const int port = StartServer();
    if (port <= 0) return 2;
    server_->SetHandler([](const Request&, ResponseWriter& w) { (void)w.Write("ok"); });
    if (!corvane::testing::LimitThreads(4).empty()) return 3;
    corvane::testing::HeldThreads held;
    if (!held.AllTaken()) return 4;
    RawClient refused;
    if (!refused.Connect(port)) return 5;
    if (refused.ReadAll(10s).find("HTTP/1.1 503 Service Unavailable") == std::string::npos) return 6;
    held.Release();
    const bool served = WaitUntil([&] {
      auto r = Fetch(port, "GET", "/");
      return r && r->body == "ok";
    });
    (void)server_->Close();
    server_.reset();
    return served ? 0 : 7;
  };
  EXPECT_EXIT(_exit(child()), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// A request head must arrive within the header time-out; its body may take the rest of the read
// time-out. A body over the limit is refused from its Content-Length, before it is sent.
TEST_F(ServerTest, HeadDeadlineAndBodyLimit) {
  ServerConfig config;
  config.ReadHeaderTimeout = 300ms;
  config.ReadTimeout = 20s;
  config.MaxBodyBytes = 64;
  const int port = StartServer(config);
  ASSERT_GT(port, 0);
  server_->SetHandler([](const Request& r, ResponseWriter& w) { (void)w.Write("body=" + r.body); });

  RawClient slow_head;
  ASSERT_TRUE(slow_head.Connect(port));
  slow_head.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow_head.WaitClosed(15s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // long before the read time-out

  RawClient slow_body;
  ASSERT_TRUE(slow_body.Connect(port));
  slow_body.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(600ms);  // past the header time-out: the body is not bound by it
  slow_body.Send("cd");
  auto r = slow_body.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body=abcd");

  RawClient big;
  ASSERT_TRUE(big.Connect(port));
  big.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");  // no body sent
  auto refused = big.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

}  // namespace
}  // namespace corvane::http
