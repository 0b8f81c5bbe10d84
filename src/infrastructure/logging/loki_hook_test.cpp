#include "infrastructure/logging/loki_hook.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::logging {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// libcurl's global set-up belongs to the program entry; here it runs before any test starts. Proxy
// variables are cleared so loopback traffic goes straight to the fake server.
[[maybe_unused]] const bool kCurlReady = [] {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(v);
  }
  return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}();

// A small HTTP/1.1 server on 127.0.0.1 standing in for the log server. It records every request
// and answers each path from a script of replies, then from a fallback.
class FakePushServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Reply {
    int status = 204;
    std::string body;
    bool hang = false;  // never answer; the connection is held until the server stops
  };

  FakePushServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "fake server set-up failed";
      return;
    }
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    fallback_["/ready"] = Reply{200, "ready"};
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakePushServer() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : conn_threads_) t.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  std::string Port() const { return std::to_string(port_); }
  std::string BaseURL() const { return "http://127.0.0.1:" + Port(); }

  void Script(const std::string& path, std::vector<Reply> replies, std::optional<Reply> fallback = {}) {
    std::lock_guard lock(mu_);
    scripts_[path].assign(replies.begin(), replies.end());
    if (fallback) fallback_[path] = *fallback;
  }

  std::vector<Request> Received(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  bool WaitFor(std::string_view path, std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
               return r.path == path;
             }) >= static_cast<std::ptrdiff_t>(count);
    });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conn_threads_.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }

  // Reads more bytes into `buf`; false when the peer closed or the server stops.
  bool ReadMore(int fd, std::string& buf) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
    char chunk[8192];
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void Serve(int fd) {
    std::string buf;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buf)) return;
      }
      Request req;
      std::size_t content_length = 0;
      {
        const std::string head = buf.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        while (line_end != std::string::npos) {
          const std::size_t next = head.find("\r\n", line_end + 2);
          const std::string line = head.substr(line_end + 2, next - line_end - 2);
          const auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            req.headers[name] = value;
          }
          line_end = next;
        }
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
          content_length = std::stoul(it->second);
        }
      }
      buf.erase(0, head_end + 4);
      while (buf.size() < content_length) {
        if (!ReadMore(fd, buf)) return;
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);

      Reply reply;
      {
        std::unique_lock lock(mu_);
        auto& script = scripts_[req.path];
        if (!script.empty()) {
          reply = script.front();
          script.erase(script.begin());
        } else if (auto it = fallback_.find(req.path); it != fallback_.end()) {
          reply = it->second;
        }
        requests_.push_back(req);
        cv_.notify_all();
        if (reply.hang) {
          cv_.wait(lock, [&] { return stopped_; });
          return;
        }
      }
      const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                              " Scripted\r\nContent-Length: " + std::to_string(reply.body.size()) +
                              "\r\nContent-Type: text/plain\r\n\r\n" + reply.body;
      if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
    }
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;  // touched by the accept thread only, until it is joined

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<Request> requests_;
  std::map<std::string, std::vector<Reply>, std::less<>> scripts_;
  std::map<std::string, Reply, std::less<>> fallback_;
};

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char chunk[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END) << "body is not one complete gzip stream";
  return out;
}

// The "streams" list of a push request, decompressed when the request says so.
json Streams(const FakePushServer::Request& req) {
  const auto enc = req.headers.find("content-encoding");
  const std::string text = (enc != req.headers.end() && enc->second == "gzip") ? Gunzip(req.body) : req.body;
  const json body = json::parse(text, nullptr, false);
  EXPECT_TRUE(body.is_object() && body.contains("streams")) << text;
  return body.is_object() ? body.value("streams", json::array()) : json::array();
}

std::vector<std::string> Lines(const std::vector<FakePushServer::Request>& posts) {
  std::vector<std::string> lines;
  for (const auto& p : posts) {
    for (const auto& s : Streams(p)) lines.push_back(s["values"][0][1].get<std::string>());
  }
  return lines;
}

Entry MakeEntry(std::string message, base::Fields fields = {}, Level level = Level::kInfo) {
  return Entry{std::chrono::system_clock::now(), level, std::move(message),
               std::make_shared<const base::Fields>(std::move(fields))};
}

// Only explicit triggers send unless a test says otherwise; waits are short.
LokiHookConfig TestConfig() {
  LokiHookConfig c;
  c.FlushTimeout = std::chrono::hours(1);
  c.Timeout = 5s;
  c.ProbeWaitUnit = 1ms;
  c.CloseTimeout = 5s;
  return c;
}

const std::string kPush(kLokiPushPath);
const std::string kReady(kLokiReadyPath);

TEST(LokiBaseURLTest, PortDecidesScheme) {
  struct Case {
    const char* port;
    const char* want;
  };
  for (const Case& c : {Case{"3100", "http://logs.example:3100"}, Case{"", "https://logs.example"},
                        Case{"443", "https://logs.example"}, Case{"80", "http://logs.example:80"}}) {
    EXPECT_EQ(LokiBaseURL("logs.example", c.port), c.want) << "port " << c.port;
  }
}

TEST(LokiHookTest, LevelsAreInfoAndMoreSevere) {
  FakePushServer server;
  auto hook = NewLokiHook(server.BaseURL(), "h", "v", TestConfig());
  EXPECT_THAT(hook->Levels(), ::testing::ElementsAre(Level::kPanic, Level::kFatal, Level::kError,
                                                     Level::kWarning, Level::kInfo));
}

TEST(MakeLokiHookTest, BlankHostGivesNoHook) {
  for (const char* host : {"", " ", " \t\n "}) {
    EXPECT_EQ(MakeLokiHook(host, "3100", "1.0.0"), nullptr) << "host '" << host << "'";
  }
}

TEST(MakeLokiHookTest, PushesToTheConfiguredPortWithDeviceLabels) {
  FakePushServer server;
  auto hook = std::dynamic_pointer_cast<LokiHook>(MakeLokiHook("127.0.0.1", server.Port(), "9.9.9"));
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->URL(), server.BaseURL() + kPush);
  ASSERT_TRUE(server.WaitFor(kReady, 1));
  EXPECT_EQ(server.Received(kReady)[0].method, "GET");

  ASSERT_TRUE(hook->Fire(MakeEntry("hello")));
  hook->Close();

  const auto posts = server.Received(kPush);
  ASSERT_EQ(posts.size(), 1u);
  const json labels = Streams(posts[0])[0]["stream"];
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  EXPECT_EQ(labels,
            json({{"app", "corvane-agent"}, {"host", name}, {"level", "info"}, {"version", "9.9.9"}}));
  EXPECT_TRUE(hook->IsEnabled());
}

TEST(LokiHookTest, RecordCarriesLabelsTimeAndLine) {
  FakePushServer server;
  auto hook = NewLokiHook(server.BaseURL(), "pi-7", "1.2.3", TestConfig());

  Entry e = MakeEntry("Query failed",
                      {{"component", "database"},
                       {"attempts", 3},
                       {"ratio", 0.5},
                       {"cached", false},
                       {"err", base::Error("disk full")},
                       {"short_text", std::string(99, 'y')},
                       {"long_text", std::string(100, 'x')},
                       {"version", "from-field"}},
                      Level::kWarning);
  e.time = base::SystemTime(std::chrono::nanoseconds(1700000000123456789LL));
  ASSERT_TRUE(hook->Fire(e));
  ASSERT_TRUE(hook->Fire(MakeEntry("plain message", {{"component", "database"}}, Level::kError)));
  hook->Close();

  const auto posts = server.Received(kPush);
  ASSERT_EQ(posts.size(), 1u);
  const auto& post = posts[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.headers.at("content-type"), "application/json");
  EXPECT_EQ(post.headers.at("content-encoding"), "gzip");

  const json streams = Streams(post);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["stream"], json({{"app", "corvane-agent"},
                                        {"component", "database"},
                                        {"host", "pi-7"},
                                        {"level", "warning"},
                                        {"short_text", std::string(99, 'y')},
                                        {"version", "from-field"}}));
  EXPECT_EQ(streams[0]["values"],
            json::array({json::array(
                {"1700000000123456789",
                 R"(Query failed {"attempts":3,"cached":false,"err":"disk full","ratio":0.5})"})}));
  EXPECT_EQ(streams[1]["stream"]["level"], "error");
  EXPECT_EQ(streams[1]["values"][0][1], "plain message");
}

TEST(LokiHookTest, UncompressedBodyIsPlainJson) {
  FakePushServer server;
  LokiHookConfig config = TestConfig();
  config.Compression = false;
  auto hook = NewLokiHook(server.BaseURL(), "h", "v", config);
  ASSERT_TRUE(hook->Fire(MakeEntry("one", {{"n", 1}})));
  hook->Close();

  const auto posts = server.Received(kPush);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.count("content-encoding"), 0u);
  EXPECT_EQ(json::parse(posts[0].body)["streams"][0]["values"][0][1], R"(one {"n":1})");
}

TEST(LokiHookTest, BurstLeavesInFullBatchesAndTheRestWithTheTimer) {
  FakePushServer server;
  LokiHookConfig config = TestConfig();
  config.FlushTimeout = 400ms;
  auto hook = NewLokiHook(server.BaseURL(), "h", "v", config);
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(hook->Fire(MakeEntry("entry " + std::to_string(i))));

  ASSERT_TRUE(server.WaitFor(kPush, 3));
  const auto posts = server.Received(kPush);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(Streams(posts[0]).size(), 100u);
  EXPECT_EQ(Streams(posts[1]).size(), 100u);
  EXPECT_EQ(Streams(posts[2]).size(), 50u);
  std::vector<std::string> want;
  for (int i = 0; i < 250; ++i) want.push_back("entry " + std::to_string(i));
  EXPECT_EQ(Lines(posts), want);

  hook->Close();
  EXPECT_EQ(server.Received(kPush).size(), 3u);
  EXPECT_EQ(hook->GetMetrics().sent_count, 250u);
}

TEST(LokiHookTest, RejectedBatchIsDroppedAndTheNextGoesThrough) {
  FakePushServer server;
  server.Script(kPush, {{400, "entry has invalid labels"}});
  LokiHookConfig config = TestConfig();
  config.BatchSize = 5;
  auto hook = NewLokiHook(server.BaseURL(), "h", "v", config);

  for (int i = 0; i < 5; ++i) EXPECT_TRUE(hook->Fire(MakeEntry("first " + std::to_string(i))));
  ASSERT_TRUE(server.WaitFor(kPush, 1));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(hook->Fire(MakeEntry("second " + std::to_string(i))));
  ASSERT_TRUE(server.WaitFor(kPush, 2));
  hook->Close();

  const auto posts = server.Received(kPush);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Lines({posts[1]}),
            (std::vector<std::string>{"second 0", "second 1", "second 2", "second 3", "second 4"}));
  const auto m = hook->GetMetrics();
  EXPECT_EQ(m.sent_count, 5u);
  EXPECT_EQ(m.failure_count, 1u);
}

TEST(LokiHookTest, CloseSendsWhatIsBufferedAndLaterEntriesAreDropped) {
  FakePushServer server;
  auto hook = NewLokiHook(server.BaseURL(), "h", "v", TestConfig());
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(hook->Fire(MakeEntry("e" + std::to_string(i))));
  EXPECT_TRUE(server.Received(kPush).empty());

  hook->Close();
  hook->Close();
  const auto posts = server.Received(kPush);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Lines(posts), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6"}));

  EXPECT_TRUE(hook->Fire(MakeEntry("too late")));
  const auto m = hook->GetMetrics();
  EXPECT_EQ(m.sent_count, 7u);
  EXPECT_EQ(m.dropped_count, 1u);
  EXPECT_EQ(server.Received(kPush).size(), 1u);
}

// A server that never answers: Fire stays free, the waiting batches are bounded, and Close ends at
// its limit instead of the request timeout.
TEST(LokiHookTest, HangingServerCostsBatchesNotTheCaller) {
  FakePushServer server;
  server.Script(kPush, {}, FakePushServer::Reply{204, "", true});
  LokiHookConfig config = TestConfig();
  config.BatchSize = 10;
  config.Timeout = 60s;
  config.CloseTimeout = 200ms;
  auto hook = NewLokiHook(server.BaseURL(), "h", "v", config);

  for (int i = 0; i < 10; ++i) EXPECT_TRUE(hook->Fire(MakeEntry("in flight")));
  ASSERT_TRUE(server.WaitFor(kPush, 1));
  for (int i = 0; i < 12 * 10 + 3; ++i) EXPECT_TRUE(hook->Fire(MakeEntry("waiting")));
  EXPECT_EQ(hook->GetMetrics().failure_count, 2u);  // two batches beyond the ten that may wait

  const auto start = std::chrono::steady_clock::now();
  hook->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto m = hook->GetMetrics();
  EXPECT_EQ(m.sent_count, 0u);
  EXPECT_EQ(m.failure_count, 4u);  // plus the aborted batch and the last send
}

struct ProbeCase {
  const char* name;
  std::vector<int> statuses;  // empty: nothing listens
  bool enabled;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class LokiProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(LokiProbeTest, ReadinessDecidesThePush) {
  const ProbeCase& c = GetParam();
  FakePushServer server;
  std::string base = server.BaseURL();
  if (c.statuses.empty()) {
    // A loopback port with no listener: every attempt fails to connect.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  } else {
    std::vector<FakePushServer::Reply> replies;
    for (int s : c.statuses) replies.push_back({s, "scripted"});
    server.Script(kReady, replies, FakePushServer::Reply{503, "still down"});
  }
  auto hook = NewLokiHook(base, "h", "v", TestConfig());

  if (c.enabled) {
    ASSERT_TRUE(server.WaitFor(kReady, c.statuses.size()));
    ASSERT_TRUE(hook->Fire(MakeEntry("kept")));
    hook->Close();
    EXPECT_TRUE(hook->IsEnabled());
    EXPECT_EQ(server.Received(kReady).size(), c.statuses.size());
    EXPECT_EQ(Lines(server.Received(kPush)), std::vector<std::string>{"kept"});
    return;
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (hook->IsEnabled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(hook->IsEnabled());
  if (!c.statuses.empty()) {
    EXPECT_EQ(server.Received(kReady).size(), 3u);
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(hook->Fire(MakeEntry("dropped")));
  hook->Close();
  EXPECT_EQ(hook->GetMetrics().dropped_count, 4u);
  EXPECT_TRUE(server.Received(kPush).empty());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LokiProbeTest,
                         ::testing::Values(ProbeCase{"ReadyAtOnce", {200}, true},
                                           ProbeCase{"ReadyAtLastTry", {503, 500, 200}, true},
                                           ProbeCase{"NotReady", {503, 503, 503}, false},
                                           ProbeCase{"Unreachable", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Entries written through a real logger: the hook sees only its levels and the set-up lines.
class CaptureOutput : public Output {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    return base::Ok();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

TEST(RegisterLokiHookTest, AddsTheHookToTheLogger) {
  FakePushServer server;
  auto out = std::make_shared<CaptureOutput>();
  auto core = std::make_shared<LoggerCore>(LoggerOptions{.level = Level::kDebug, .outputs = {out}});
  const Logger root(core);

  EXPECT_EQ(RegisterLokiHook(root, "  ", "3100", "1.0.0"), nullptr);
  EXPECT_THAT(out->Text(),
              ::testing::HasSubstr("Loki host not configured or invalid, skipping remote logging"));

  auto hook = RegisterLokiHook(root, "127.0.0.1", server.Port(), "1.0.0");
  ASSERT_NE(hook, nullptr);
  EXPECT_THAT(out->Text(), ::testing::HasSubstr("Setting up Loki logging"));
  root.Debug("debug stays local");
  root.WithField("component", "test").Info("info is pushed");
  hook->Close();

  EXPECT_EQ(Lines(server.Received(kPush)),
            (std::vector<std::string>{"Configured Loki logging", "info is pushed"}));
  const json labels = Streams(server.Received(kPush)[0])[0]["stream"];
  EXPECT_EQ(labels["url"], server.BaseURL());
}

}  // namespace
}  // namespace corvane::logging
