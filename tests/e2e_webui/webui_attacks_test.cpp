// The local web UI under attack, against the whole agent: foreign Host names (DNS rebinding),
// absolute-form targets, and floods of connections, oversize forms and login pages, each bounded in
// count and time, with the agent's resident set, threads and descriptors read from /proc before and
// after and /health still answering.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "infrastructure/http/test_client.h"
#include "peers/fake_device_auth.h"
#include "peers/nm_mock.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using http::testing::RawClient;
using json = nlohmann::json;

// A port free on every address, below the kernel's range for outgoing connections: the floods'
// clients (from 127.0.0.2 and .3 too) take ports from that range, which the agent's listener on
// every address would then find taken.
int FreePort() {
  static std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = std::uniform_int_distribution<int>(20000, 32000)(pick);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// What /proc says of one process.
struct Figures {
  long rss_kib = 0;
  long threads = 0;
  long descriptors = 0;
};

Figures Read(pid_t pid) {
  Figures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.descriptors;
  }
  return f;
}

std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << "rss " << f.rss_kib << " KiB, " << f.threads << " threads, " << f.descriptors << " fds";
}

// The soft descriptor limit of a process, from /proc/<pid>/limits.
long SoftNoFile(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) return std::strtol(line.c_str() + 14, nullptr, 10);
  }
  return -1;
}

// The agent, not bound, with a soft descriptor limit of 1024 under a hard one of 4096, its web UI
// on a free loopback port, the fake device-code server as its account service and NetworkManager
// mocked on the private system bus.
class AgentUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    // The floods hold more client sockets than a default soft limit allows.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);

    auth_.Script({{"POST /v1/oauth2/device/code",
                   {{{"status", 200},
                     {"json",
                      {{"device_code", "dc-1"},
                       {"user_code", "ABCD-EFGH"},
                       {"verification_uri", "http://verify.test/device"},
                       {"expires_in", 900},
                       {"interval", 5}}}}}},
                  {"POST /v1/oauth2/device/token",
                   {{{"status", 400}, {"json", {{"error", "authorization_pending"}}}}}}});
    for (const char* d : {"/home", "/work", "/etc/xdg", "/run"})
      std::filesystem::create_directories(root_.Path() + d);
    std::filesystem::permissions(root_.Path() + "/run", std::filesystem::perms::owner_all);
    // The login page needs the Wi-Fi manager: NetworkManager mocked on the private system bus.
    const std::string bus = testing::EnsureTestSystemBus();
    nm_ = std::make_unique<testing::NmMock>();
    wlan_ = nm_->AddDevice("wlan0", 2);
    testing::ProcessOptions agent;
    // CORVANE_ATTACKS_AGENT names another build to measure (the figures of an older one, say).
    const char* other = std::getenv("CORVANE_ATTACKS_AGENT");
    agent.argv = {"/usr/bin/prlimit", "--nofile=1024:4096", "--",
                  other != nullptr ? other : CORVANE_AGENT_BINARY};
    agent.env = {{"HOME", root_.Path() + "/home"},
                 {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                 {"CORVANE_API_HOST", "127.0.0.1"},
                 {"CORVANE_API_PORT", auth_.PortText()},
                 {"XDG_CONFIG_DIRS", root_.Path() + "/etc/xdg"},
                 {"XDG_RUNTIME_DIR", root_.Path() + "/run"},
                 {"NO_COLOR", "1"},
                 {"DBUS_SYSTEM_BUS_ADDRESS", bus}};
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(v)) agent.env[v] = value;
    }
    if (!asan_options_.empty()) {
      auto& options = agent.env["ASAN_OPTIONS"];
      options += (options.empty() ? "" : ":") + asan_options_;
    }
    agent.cwd = root_.Path() + "/work";
    // A free port can be taken by another test between its look-up and the agent's bind: then the
    // agent is started again on another.
    for (int attempt = 0;; ++attempt) {
      port_ = FreePort();
      ASSERT_GT(port_, 0);
      agent.env["HTTP_PORT"] = std::to_string(port_);
      agent_ = std::make_unique<testing::Process>(agent);
      auto taken = [&] {
        return (agent_->Out() + agent_->Err()).find("bind: Address already in use") != std::string::npos;
      };
      const bool up = testing::WaitUntil([&] { return taken() || Healthy(); }, 60s);
      if (up && !taken()) break;
      ASSERT_TRUE(up && attempt < 2) << agent_->Out() << agent_->Err();
      agent_->Signal(SIGTERM);
      (void)agent_->Wait(60s);
    }
    // The web UI answers during start-up; the stop signal is handled once the agent runs.
    ASSERT_TRUE(agent_->WaitForOutput("Application is now running", 60s)) << agent_->Out();
  }
  void TearDown() override {
    if (!agent_) return;
    agent_->Signal(SIGTERM);
    auto end = agent_->Wait(60s);
    EXPECT_EQ(end.status, 0) << end.err.substr(0, 4000);
    agent_.reset();
    nm_.reset();
  }

  // `from`: another client's loopback address (127.0.0.1 is the operator's).
  std::optional<http::testing::RawResponse> Send(const std::string& request,
                                                 std::chrono::milliseconds bound = 30s,
                                                 const char* from = nullptr) {
    RawClient c;
    if (!c.Connect(port_, from) || !c.Send(request)) return std::nullopt;
    return c.ReadResponse(bound);
  }
  std::optional<http::testing::RawResponse> Get(const std::string& target, const std::string& host,
                                                const char* from = nullptr) {
    return Send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 30s, from);
  }
  bool Healthy(std::chrono::milliseconds bound = 5s) {
    auto r = Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", bound);
    return r && r->status == 200 && r->body.find("\"status\":\"ok\"") != std::string::npos;
  }
  // Figures once the agent has settled (threads and descriptors no longer falling).
  Figures Settled() {
    Figures last = Read(agent_->Pid());
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      Figures now = Read(agent_->Pid());
      if (now.threads == last.threads && now.descriptors == last.descriptors) return now;
      last = now;
    }
    return last;
  }

  // Added to the agent's sanitizer options (set by a fixture's constructor).
  std::string asan_options_;
  testing::TempDir root_;
  testing::FakeDeviceAuth auth_;
  std::unique_ptr<testing::NmMock> nm_;
  std::string wlan_;  // the mocked Wi-Fi device's path
  int port_ = 0;
  std::unique_ptr<testing::Process> agent_;
};

// The device's own names are answered; every other Host is refused before any page runs, so a
// rebound name never sees the device code.
TEST_F(AgentUnderAttack, OnlyTheDevicesOwnHostNamesAreAnswered) {
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string mdns = std::string(name).substr(0, std::string(name).find('.'));
  for (auto& c : mdns) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) c = '-';
  }
  mdns += ".local";
  // One address of this machine other than loopback, when it has one.
  std::string own_ip;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr && own_ip.empty(); i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      if (std::string(text).rfind("127.", 0) != 0) own_ip = text;
    }
    ::freeifaddrs(list);
  }
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    bool own;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.0.0.1:" + port, true},
      {"localhost", true},
      {"LOCALHOST:" + port, true},
      {"corvane.local", true},
      {"Corvane.Local.", true},
      {mdns, true},
      {mdns + ":" + port, true},
      {"[::1]", true},
      {"[::1]:" + port, true},
      {"evil.example", false},
      {"evil.example:" + port, false},
      {"corvane.local.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"localhost.evil.example", false},
      {"[fe80::dead:beef]", false},
      {"10.255.255.254", false},
      {"127.0.0.1:notaport", false},
      {"", false},
  };
  if (!own_ip.empty()) cases.push_back({own_ip + ":" + port, true});
  for (const auto& c : cases) {
    auto r = Get("/login", c.host);
    ASSERT_TRUE(r) << c.host;
    if (c.own) {
      EXPECT_EQ(r->status, 200) << c.host;
      EXPECT_NE(r->body.find("ABCD-EFGH"), std::string::npos) << c.host;
    } else {
      EXPECT_EQ(r->status, 421) << c.host;
      EXPECT_EQ(r->body.find("ABCD-EFGH"), std::string::npos) << c.host;
      EXPECT_EQ(r->body.find("verify.test"), std::string::npos) << c.host;
    }
  }
  // HTTP/1.1 without any Host header at all.
  auto missing = Send("GET /login HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  // HTTP/1.0 may omit it; the page is still not shown to a name-less request.
  auto old = Send("GET /login HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 421);
}

// An absolute-form target is served from its path and query, and its authority is the Host that
// is checked.
TEST_F(AgentUnderAttack, AbsoluteFormTargetsAreServedAndTheirAuthorityIsChecked) {
  const std::string port = std::to_string(port_);
  auto health = Send("GET http://127.0.0.1:" + port +
                     "/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find("\"status\":\"ok\""), std::string::npos) << health->body;
  auto logs = Send(
      "GET HTTP://localhost/system/logs?lines=5&level=info HTTP/1.1\r\nHost: localhost\r\nConnection: "
      "close\r\n\r\n");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->status, 200);
  EXPECT_NE(logs->body.find("System Logs"), std::string::npos);
  // The target's authority replaces the Host header, either way round.
  auto rebound =
      Send("GET http://evil.example/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);
  auto own = Send("GET http://127.0.0.1/health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

// 1,100 idle connections from one host: the agent's threads and descriptors stay bounded, new
// requests are still answered, and everything is given back when the flood ends.
TEST_F(AgentUnderAttack, ConnectionFloodIsCappedAndHealthKeepsAnswering) {
  // The start-up raised the soft limit to the hard one.
  EXPECT_EQ(SoftNoFile(agent_->Pid()), 4096);
  const Figures before = Settled();
  std::vector<std::unique_ptr<RawClient>> flood;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1100; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect(port_)) << i;
    flood.push_back(std::move(c));
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 30s)) << "no /health during the flood";
  const Figures during = Read(agent_->Pid());
  // A slow request head holds no place either.
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect(port_));
    c->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    flood.push_back(std::move(c));
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 30s)) << "no /health during the slow flood";
  const Figures slow = Read(agent_->Pid());
  flood.clear();
  const Figures after = Settled();
  std::cout << "connection flood ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count()
            << " ms): before " << before << "; during " << during << "; slow heads " << slow << "; after "
            << after << "\n";
  EXPECT_LT(during.threads - before.threads, 100) << during;
  EXPECT_LT(during.descriptors - before.descriptors, 100) << during;
  EXPECT_LT(slow.threads - before.threads, 100) << slow;
  EXPECT_LT(slow.descriptors - before.descriptors, 100) << slow;
  EXPECT_LE(after.threads, before.threads + 2) << after;
  EXPECT_LE(after.descriptors, before.descriptors + 2) << after;
  EXPECT_TRUE(Healthy());
}

// 100 posts of 1 MB each to the background join: nothing of them is kept.
TEST_F(AgentUnderAttack, OversizeFormsAreRefusedBeforeTheyAreRead) {
  const Figures before = Settled();
  const std::string ssid(1 << 20, 'S');
  const auto start = std::chrono::steady_clock::now();
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    RawClient c;
    ASSERT_TRUE(c.Connect(port_));
    // The refusal may come before the body is sent in full, and the send then fail.
    (void)c.Send(
        "POST /wifi/transition HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(ssid.size() + 5) + "\r\nConnection: close\r\n\r\nssid=" + ssid);
    auto r = c.ReadResponse(30s);
    if (r && r->status == 413) ++refused;
  }
  // A name over 32 bytes inside a small form is refused by the form's own limit.
  auto long_name = Send(
      "POST /wifi/transition HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 38\r\nConnection: close\r\n\r\nssid=" +
      std::string(33, 'n'));
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->status, 400);
  EXPECT_EQ(long_name->body, "WiFi network name is too long (maximum 32 characters)\n");
  EXPECT_TRUE(Healthy());
  const Figures after = Settled();
  std::cout << "form flood ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count()
            << " ms): before " << before << "; after " << after << "\n";
  EXPECT_EQ(refused, 100);
  EXPECT_LT(after.rss_kib - before.rss_kib, 32 * 1024) << after;
}

// 300 loads of the login page without a cookie from ten clients, one load of each at a time: one
// device-code flow serves them all, polled by one task.
TEST_F(AgentUnderAttack, LoginPageFloodStartsOneDeviceCodeFlow) {
  const Figures before = Settled();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> shown{0};
  std::vector<std::thread> loaders;
  static const char* const kClients[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13",
                                         "127.0.0.14", "127.0.0.15", "127.0.0.16", "127.0.0.17",
                                         "127.0.0.18", "127.0.0.19"};
  for (int t = 0; t < 10; ++t) {
    loaders.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        auto r = Get("/login", "127.0.0.1", kClients[t]);
        if (r && r->status == 200 && r->body.find("ABCD-EFGH") != std::string::npos) ++shown;
      }
    });
  }
  for (auto& t : loaders) t.join();
  EXPECT_TRUE(Healthy());
  const Figures after = Settled();
  const auto codes = auth_.RequestsTo("POST", "/v1/oauth2/device/code").size();
  std::cout << "login flood ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count()
            << " ms): before " << before << "; after " << after << "; device codes asked " << codes << "\n";
  EXPECT_EQ(shown, 300);
  EXPECT_EQ(codes, 1u);
  EXPECT_LE(after.threads - before.threads, 3) << after;
  EXPECT_LT(after.rss_kib - before.rss_kib, 32 * 1024) << after;
}

// The status line of a held request once its head has come, or 0.
int HeadStatus(RawClient& c, std::chrono::milliseconds bound) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    got += c.ReadAll(50ms);
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(got.c_str() + 9);
}

// What the sanitizer keeps of freed memory would hide what a flood keeps: a small quarantine here.
class AgentUnderFlood : public AgentUnderAttack {
 protected:
  AgentUnderFlood() { asan_options_ = "quarantine_size_mb=8"; }
};

// 1,500 posts of the background join from ten posters: one join runs at a time, every other post is
// refused at once, and no thread is left waiting.
TEST_F(AgentUnderFlood, TransitionFloodRunsOneJoinAtATime) {
  const Figures before = Settled();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> started{0}, refused{0}, other{0};
  std::atomic<bool> done{false};
  std::atomic<long> peak_threads{before.threads};
  std::thread sampler([&] {
    while (!done) {
      const long t = Read(agent_->Pid()).threads;
      if (t > peak_threads) peak_threads = t;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < 10; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const std::string body = "ssid=Flood" + std::to_string(t) + "&password=pw";
        auto r = Send(
            "POST /wifi/transition HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        if (r && r->status == 200) {
          ++started;
        } else if (r && r->status == 409 && r->body == "WiFi join already in progress\n") {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_TRUE(Healthy()) << "no /health after the flood";
  done = true;
  sampler.join();
  const Figures after = Settled();
  std::cout << "transition flood ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count()
            << " ms): before " << before << "; peak threads " << peak_threads << "; after " << after << "; "
            << started << " joins, " << refused << " refused\n";
  EXPECT_EQ(other, 0);
  EXPECT_EQ(started + refused, 1500);
  EXPECT_GE(started, 1);
  // The posters' own connections, each on a task while it is served: no thread per join.
  EXPECT_LT(peak_threads - before.threads, 100);
  EXPECT_LE(after.threads, before.threads + 3) << after;
  EXPECT_LE(after.descriptors, before.descriptors + 3) << after;
  EXPECT_LT(after.rss_kib - before.rss_kib, 32 * 1024) << after;
}

// Two rounds of 1,000 loads of the login page while a flow runs, with 15 KB cookies of no issued form
// or made-up ids of the issued form: one flow, and every made-up cookie of another form is answered
// with an issued id instead of becoming a key of the login table (whose bound the unit tests show).
TEST_F(AgentUnderFlood, MadeUpCookieFloodKeepsTheLoginTableBounded) {
  ASSERT_EQ(Get("/login", "127.0.0.1")->status, 200);
  const Figures before = Settled();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> shown{0}, junk_sent{0}, reissued{0};
  auto round = [&](int r) {
    std::vector<std::thread> loaders;
    for (int t = 0; t < 8; ++t) {
      loaders.emplace_back([&, t] {
        for (int i = 0; i < 125; ++i) {
          std::string cookie;
          const bool junk = i % 4 != 0;
          if (junk) {
            ++junk_sent;
            cookie = std::string(15 * 1024, static_cast<char>('A' + (i + t) % 26)) + std::to_string(i);
          } else {
            char id[33];
            std::snprintf(id, sizeof id, "%08x%08x%016x", r, t + 1, i);
            cookie = id;
          }
          auto res = Send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session_id=" + cookie +
                          "\r\nConnection: close\r\n\r\n");
          if (res && res->status == 200 && res->body.find("ABCD-EFGH") != std::string::npos) ++shown;
          if (junk && res && res->Header("set-cookie").rfind("session_id=", 0) == 0) ++reissued;
        }
      });
    }
    for (auto& l : loaders) l.join();
  };
  round(1);
  const Figures first = Settled();
  round(2);
  EXPECT_TRUE(Healthy());
  const Figures after = Settled();
  const auto codes = auth_.RequestsTo("POST", "/v1/oauth2/device/code").size();
  std::cout << "made-up cookie flood ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count()
            << " ms): before " << before << "; after 1,000 loads " << first << "; after 2,000 " << after
            << "; device codes asked " << codes << "\n";
  EXPECT_EQ(shown, 2000);
  EXPECT_EQ(reissued, junk_sent);
  EXPECT_GT(junk_sent, 1000);
  EXPECT_EQ(codes, 1u);
  EXPECT_LE(after.threads - before.threads, 3) << after;
  EXPECT_LT(after.rss_kib - before.rss_kib, 32 * 1024) << after;
}

// 64 held streams of each kind, then 70 connections on the slow Wi-Fi form, all of one client: it
// gets its share of each kind's places (3 streams of each kind) and is refused beyond them, and
// ordinary pages and /health keep being answered.
TEST_F(AgentUnderAttack, HeldStreamsAndSlowPagesLeaveRoomForOrdinaryRequests) {
  auto login = Get("/login", "127.0.0.1");
  ASSERT_TRUE(login);
  const std::string cookie = login->Header("set-cookie");
  const std::string session = cookie.substr(11, 32);  // "session_id=" and the id
  const Figures before = Settled();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawClient>> held;
  int streaming = 0, busy = 0;
  for (int i = 0; i < 128; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect(port_));
    ASSERT_TRUE(c->Send(i < 64 ? "GET /wifi/transition/events?ssid=Held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                               : "GET /login/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session_id=" +
                                     session + "\r\n\r\n"));
    const int status = HeadStatus(*c, 10s);
    if (status == 200) ++streaming;
    if (status == 503) busy++;
    held.push_back(std::move(c));
  }
  EXPECT_TRUE(Healthy());
  auto page = Get("/login", "127.0.0.1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const Figures streams = Read(agent_->Pid());

  std::atomic<bool> done{false};
  std::atomic<int> scanned{0}, refused{0};
  std::vector<std::thread> scanners;
  for (int i = 0; i < 70; ++i) {
    scanners.emplace_back([&] {
      while (!done) {
        auto r = Get("/wifi/configure", "127.0.0.1");
        if (r && r->status == 200) ++scanned;
        if (r && r->status == 503) ++refused;
      }
    });
  }
  int healthy = 0;
  for (int i = 0; i < 10; ++i) {
    if (Healthy(5s)) ++healthy;
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  for (auto& t : scanners) t.join();
  held.clear();
  const Figures after = Settled();
  std::cout << "held streams and slow pages ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count()
            << " ms): before " << before << "; 128 streams held " << streams << " (" << streaming
            << " streaming, " << busy << " refused); " << scanned << " scans served, " << refused
            << " refused; after " << after << "\n";
  EXPECT_EQ(streaming, 6);
  EXPECT_EQ(busy, 122);
  EXPECT_EQ(healthy, 10);
  EXPECT_GE(scanned, 1);
  EXPECT_GE(refused, 1);
  EXPECT_LE(after.threads, before.threads + 3) << after;
  EXPECT_LE(after.descriptors, before.descriptors + 3) << after;
}

// Two Host headers are refused before any page runs, whichever comes first.
TEST_F(AgentUnderAttack, TwoHostHeadersAreRefused) {
  for (const char* hosts :
       {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "Host: evil.example\r\nHost: 127.0.0.1\r\n",
        "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"}) {
    auto r = Send(std::string("GET /login HTTP/1.1\r\n") + hosts + "Connection: close\r\n\r\n");
    ASSERT_TRUE(r) << hosts;
    EXPECT_EQ(r->status, 400) << hosts;
    EXPECT_EQ(r->body.find("ABCD-EFGH"), std::string::npos) << hosts;
  }
  EXPECT_TRUE(Healthy());
}

// --- The operator first: what one client on the LAN holds leaves the operator's pages answered ---

constexpr const char* kCodeRoute = "POST /v1/oauth2/device/code";
constexpr const char* kTokenRoute = "POST /v1/oauth2/device/token";
// Another client on the LAN; the operator is 127.0.0.1.
constexpr const char* kOther = "127.0.0.2";

json CodeReply(const std::string& code, int delay_ms = 0) {
  json reply = {{"status", 200},
                {"json",
                 {{"device_code", "dc-" + code},
                  {"user_code", code},
                  {"verification_uri", "http://verify.test/device"},
                  {"expires_in", 900},
                  {"interval", 5}}}};
  if (delay_ms > 0) reply["delay_ms"] = delay_ms;
  return reply;
}

std::string Post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) ++n;
  return n;
}

// The operator's requests: per target the answers 200 of the tries, and the slowest answer.
struct OperatorFigures {
  std::map<std::string, std::pair<int, int>> answered;
  long worst_ms = 0;
  bool AllServed() const {
    return std::all_of(answered.begin(), answered.end(),
                       [](const auto& a) { return a.second.first == a.second.second; });
  }
};

std::ostream& operator<<(std::ostream& os, const OperatorFigures& f) {
  for (const auto& [target, counts] : f.answered)
    os << target << " " << counts.first << "/" << counts.second << ", ";
  return os << "slowest " << f.worst_ms << " ms";
}

class OperatorFirst : public AgentUnderAttack {
 protected:
  OperatorFigures Probe(const std::vector<std::string>& targets, int rounds) {
    OperatorFigures f;
    for (int i = 0; i < rounds; ++i) {
      for (const auto& target : targets) {
        const auto start = std::chrono::steady_clock::now();
        auto r = Get(target, "127.0.0.1");
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
        f.worst_ms = std::max(f.worst_ms, ms);
        auto& [ok, tries] = f.answered[target];
        ++tries;
        if (r && r->status == 200) ++ok;
      }
    }
    return f;
  }
  // Samples the agent's threads until stopped; the peak.
  struct ThreadPeak {
    explicit ThreadPeak(pid_t pid) : pid(pid), peak(Read(pid).threads) {
      sampler = std::thread([this] {
        while (!done) {
          peak = std::max<long>(peak, Read(this->pid).threads);
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    ~ThreadPeak() { Stop(); }
    long Stop() {
      done = true;
      if (sampler.joinable()) sampler.join();
      return peak;
    }
    pid_t pid;
    std::atomic<long> peak;
    std::atomic<bool> done{false};
    std::thread sampler;
  };
  std::string Log() const { return agent_->Out() + agent_->Err(); }
};

// The cloud answers the device-code request 7 s late while another client keeps 80 loads of the
// login page going: one code is asked for, and the operator's pages are answered meanwhile.
TEST_F(OperatorFirst, SlowCloudLoginFloodLeavesTheOperatorsPages) {
  auth_.Script({{kCodeRoute, {CodeReply("SLOW-CODE", 7000)}},
                {kTokenRoute, {{{"status", 400}, {"json", {{"error", "authorization_pending"}}}}}}});
  const std::vector<std::string> pages = {"/health", "/wifi/configure", "/system/logs?lines=5"};
  const Figures before = Settled();
  const OperatorFigures first = Probe(pages, 1);
  ThreadPeak peak(agent_->Pid());
  std::atomic<bool> stop{false};
  std::atomic<int> shown{0}, busy{0};
  std::vector<std::thread> loaders;
  for (int i = 0; i < 80; ++i) {
    loaders.emplace_back([&] {
      while (!stop) {
        auto r = Get("/login", "127.0.0.1", kOther);
        if (r && r->status == 200 && r->body.find("SLOW-CODE") != std::string::npos) ++shown;
        if (r && r->status == 503) {
          ++busy;
          std::this_thread::sleep_for(20ms);  // a browser's reload, not a spin
        }
      }
    });
  }
  ASSERT_TRUE(auth_.AwaitRequests(1, 20s));
  const auto asked = std::chrono::steady_clock::now();
  const OperatorFigures during = Probe(pages, 2);
  const bool still_pending = std::chrono::steady_clock::now() - asked < 7s;
  const bool served = testing::WaitUntil([&] { return shown > 0; }, 40s);
  stop = true;
  for (auto& t : loaders) t.join();
  const long threads_peak = peak.Stop();
  const OperatorFigures after = Probe(pages, 1);
  const Figures settled = Settled();
  const auto codes = auth_.RequestsTo("POST", "/v1/oauth2/device/code").size();
  std::cout << "slow cloud login flood: before " << first << "; while the code was pending"
            << (still_pending ? "" : " (and after)") << " " << during << "; after " << after << "; threads "
            << before.threads << " -> peak " << threads_peak << " -> " << settled.threads << "; " << shown
            << " loads shown the code, " << busy << " refused; device codes asked " << codes << "\n";
  EXPECT_TRUE(served);
  EXPECT_TRUE(during.AllServed()) << during;
  EXPECT_TRUE(after.AllServed()) << after;
  EXPECT_EQ(codes, 1u);
  EXPECT_LE(settled.threads, before.threads + 3) << settled;
}

// The cloud refuses device codes: 200 loads ask it once, each is told when the device tries again,
// and the failure is logged once.
TEST_F(OperatorFirst, RefusedDeviceCodesAreAskedForOnceABackOff) {
  auth_.Script({{kCodeRoute, {{{"status", 500}, {"json", {{"error", "server_error"}}}}}}});
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> told{0}, busy{0};
  std::vector<std::thread> loaders;
  for (int t = 0; t < 10; ++t) {
    loaders.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = Get("/login", "127.0.0.1", kOther);
        if (r && r->status == 303 && r->Header("location").find("Trying") != std::string::npos) ++told;
        if (r && r->status == 503) ++busy;  // waits for the start beyond the client's share
      }
    });
  }
  for (auto& t : loaders) t.join();
  auto own = Get("/login", "127.0.0.1");
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  const auto codes = auth_.RequestsTo("POST", "/v1/oauth2/device/code").size();
  const std::size_t lines = Occurrences(Log(), "Failed to start device authorization");
  std::cout << "refused device codes: 200 loads in " << ms << " ms asked for " << codes << " device codes, "
            << told << " were told when the device tries again, " << busy << " refused while it ran; "
            << lines << " error lines\n";
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 303);
  EXPECT_NE(own->Header("location").find("Failed"), std::string::npos) << own->Header("location");
  EXPECT_NE(own->Header("location").find("Trying"), std::string::npos) << own->Header("location");
  // One start, and a second only when the loads outlasted the first back-off (10 s).
  EXPECT_LE(codes, ms < 10000 ? 1u : 2u);
  EXPECT_EQ(told + busy, 200);
  EXPECT_GE(told, 150);
  EXPECT_LE(lines, 2 * codes);  // the agent's line and the flight's end, at most
}

// Another client loops posting joins to a network that is not there: the operator's join from the
// form waits its turn and is made, another client's join is taken in line, and the refusals are
// logged at most once a second.
TEST_F(OperatorFirst, JoinFloodFromOneClientLeavesTheOperatorsJoin) {
  nm_->AddAccessPoint(wlan_, "Home", 70);
  nm_->SetActivation({2}, {100});
  std::atomic<bool> stop{false};
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> posters;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      while (!stop) {
        auto r = Send(Post("/wifi/transition", "ssid=Gone&password=whatever1"), 30s, kOther);
        if (r && r->status == 200) ++started;
        if (r && r->status == 409) ++refused;
      }
    });
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return started > 0 && refused > 50; }, 30s));
  const auto asked = std::chrono::steady_clock::now();
  auto own = Send(Post("/wifi/configure", "wifi_ssid=Home&wifi_password=secret123"), 40s);
  const long own_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
          .count());
  auto third = Send(Post("/wifi/transition", "ssid=Home&password=secret123"), 30s, "127.0.0.3");
  stop = true;
  for (auto& t : posters) t.join();
  const long seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  const std::size_t lines = Occurrences(Log(), "WiFi join refused");
  std::cout << "join flood: the other client " << started << " x 200, " << refused
            << " x 409; the operator's form join answered in " << own_ms << " ms with "
            << (own ? std::to_string(own->status) + " " + own->Header("location") : std::string("nothing"))
            << "; a third client's join " << (third ? third->status : 0) << "; " << lines
            << " refusal lines in " << seconds << " s\n";
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 303);
  EXPECT_EQ(own->Header("location").find("already"), std::string::npos) << own->Header("location");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_GT(refused, 50);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2);
}

// Another client holds streams of the operator's network before the operator's join: the join's
// result reaches both of the operator's streams and none of the other client's.
TEST_F(OperatorFirst, JoinResultGoesToTheStreamsOfTheClientThatAsked) {
  nm_->AddAccessPoint(wlan_, "Home", 70);
  nm_->SetActivation({2}, {100});
  std::vector<std::unique_ptr<RawClient>> others;
  int open = 0;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect(port_, kOther));
    ASSERT_TRUE(c->Send("GET /wifi/transition/events?ssid=Home HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    if (HeadStatus(*c, 10s) == 200) ++open;
    others.push_back(std::move(c));
  }
  auto started = Send(Post("/wifi/transition", "ssid=Home&password=secret123"));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200);
  const std::string cookie = started->Header("set-cookie");
  const std::string token = cookie.substr(0, cookie.find(';'));  // "wifi_join=<token>"
  std::vector<std::unique_ptr<RawClient>> own;
  for (int i = 0; i < 2; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect(port_));
    ASSERT_TRUE(c->Send("GET /wifi/transition/events?ssid=Home HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                        token + "\r\n\r\n"));
    own.push_back(std::move(c));
  }
  // Each of the operator's streams until its end event, 30 s at most.
  int reported = 0;
  std::string own_text;
  for (auto& c : own) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.find("\"type\":\"complete\"") == std::string::npos &&
           got.find("\"type\":\"error\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      got += c->ReadAll(100ms);
    }
    if (got.find("Connected to Home") != std::string::npos) ++reported;
    own_text += got;
  }
  int leaked = 0;
  for (auto& c : others) {
    const std::string got = c->ReadAll(200ms);
    if (got.find("complete") != std::string::npos || got.find("Connected") != std::string::npos ||
        got.find("\"error\"") != std::string::npos)
      ++leaked;
  }
  std::cout << "join result: the other client's " << open << " open streams took it " << leaked
            << " times; the operator's 2 streams reported it " << reported << " times\n";
  EXPECT_EQ(reported, 2) << own_text;
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(own_text.find("secret123"), std::string::npos);
}

// Another client loops on the Wi-Fi form from 16 connections and holds 30 login streams: the
// operator's dashboard, form and Wi-Fi progress stream are answered, and NetworkManager is asked
// for at most one scan per 5 seconds.
TEST_F(OperatorFirst, ScanFloodAndHeldStreamsLeaveTheOperatorsPages) {
  nm_->AddAccessPoint(wlan_, "Home", 70);
  const OperatorFigures first = Probe({"/", "/wifi/configure"}, 1);
  nm_->ClearCallLog();
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, busy{0};
  std::vector<std::thread> scanners;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; ++i) {
    scanners.emplace_back([&] {
      while (!stop) {
        auto r = Get("/wifi/configure", "127.0.0.1", kOther);
        if (r && r->status == 200) ++served;
        if (r && r->status == 503) {
          ++busy;
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }
  // The operator's loads, over more than one scan interval.
  OperatorFigures during;
  while (std::chrono::steady_clock::now() - start < 7s) {
    const OperatorFigures round = Probe({"/", "/wifi/configure"}, 1);
    for (const auto& [target, counts] : round.answered) {
      during.answered[target].first += counts.first;
      during.answered[target].second += counts.second;
    }
    during.worst_ms = std::max(during.worst_ms, round.worst_ms);
  }
  stop = true;
  for (auto& t : scanners) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t scans = nm_->Calls("RequestScan").size();

  auto login = Get("/login", "127.0.0.1", kOther);
  ASSERT_TRUE(login);
  const std::string session = login->Header("set-cookie").substr(11, 32);
  std::vector<std::unique_ptr<RawClient>> held;
  int streaming = 0;
  for (int i = 0; i < 30; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect(port_, kOther));
    ASSERT_TRUE(c->Send("GET /login/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session_id=" + session +
                        "\r\n\r\n"));
    if (HeadStatus(*c, 10s) == 200) ++streaming;
    held.push_back(std::move(c));
  }
  RawClient progress, own_login;
  ASSERT_TRUE(progress.Connect(port_));
  ASSERT_TRUE(progress.Send("GET /wifi/transition/events?ssid=Home HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const int progress_status = HeadStatus(progress, 10s);
  ASSERT_TRUE(own_login.Connect(port_));
  ASSERT_TRUE(own_login.Send(
      "GET /login/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session_id=" + session + "\r\n\r\n"));
  const int login_status = HeadStatus(own_login, 10s);
  std::cout << "scan flood (" << static_cast<int>(seconds * 1000) << " ms): operator before " << first
            << "; during " << during << "; the other client " << served << " x 200, " << busy << " x 503; "
            << scans << " scans asked of NetworkManager; with 30 login streams held (" << streaming
            << " streaming) the operator's Wi-Fi progress stream " << progress_status << ", login stream "
            << login_status << "\n";
  EXPECT_TRUE(during.AllServed()) << during;
  EXPECT_LE(scans, static_cast<std::size_t>(seconds / 5) + 2);
  EXPECT_LT(streaming, 30);
  EXPECT_EQ(progress_status, 200);
  EXPECT_EQ(login_status, 200);
}

// A reconnect storm on both event streams: 32 clients open a stream and close it, at once or
// once its head came, for 15 s. /health answers within a second throughout and after, the accept
// loop serves on, and the streams' threads and descriptors are given back.
TEST_F(AgentUnderAttack, EventStreamReconnectStormLeavesTheServerAnswering) {
  auto login = Get("/login", "127.0.0.1");
  ASSERT_TRUE(login);
  const std::string session = login->Header("set-cookie").substr(11, 32);  // "session_id=" and the id
  const std::string requests[] = {
      "GET /wifi/transition/events?ssid=Storm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /login/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session_id=" + session + "\r\n\r\n"};
  const Figures before = Settled();
  const auto storm = 15s;
  const auto until = std::chrono::steady_clock::now() + storm;
  std::atomic<long> opened{0}, streamed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&, i] {
      for (long n = 0; std::chrono::steady_clock::now() < until; ++n) {
        RawClient c;
        if (!c.Connect(port_) || !c.Send(requests[(i + n) % 2])) continue;
        ++opened;
        // Half go away at once (the handler may not have started), half once the stream began.
        if (n % 2 == 0 && HeadStatus(c, 2s) == 200) ++streamed;
      }
    });
  }
  long checks = 0, late = 0;
  std::chrono::milliseconds slowest{0};
  Figures during;
  while (std::chrono::steady_clock::now() < until) {
    const auto t = std::chrono::steady_clock::now();
    if (!Healthy(1s)) ++late;
    slowest = std::max(
        slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t));
    if (++checks == 20) during = Read(agent_->Pid());
    std::this_thread::sleep_for(100ms);  // pacing, not a wait for anything
  }
  for (auto& t : clients) t.join();
  const auto t = std::chrono::steady_clock::now();
  const bool healthy_after = Healthy(1s);
  const auto after_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  const Figures after = Settled();
  std::cout << "event stream storm (" << storm.count() << " s, 32 clients): " << opened << " streams opened, "
            << streamed << " streaming when closed; /health " << checks << " checks, " << late
            << " not within 1 s, slowest " << slowest.count() << " ms, after " << after_ms << " ms; before "
            << before << "; during " << during << "; after " << after << "\n";
  EXPECT_GT(opened.load(), 100);
  EXPECT_GT(checks, 10);
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(healthy_after);
  EXPECT_TRUE(testing::WaitUntil([&] { return Healthy(1s); }, 10s));
  EXPECT_LE(after.threads, before.threads + 3) << after;
  EXPECT_LE(after.descriptors, before.descriptors + 3) << after;  // nothing left in CLOSE-WAIT
}

}  // namespace
}  // namespace corvane
