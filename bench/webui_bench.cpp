// The local web server's figures: requests per second of /health and of the dashboard (with fake
// neighbours behind it) for 1 and 32 concurrent keep-alive clients, the dashboard's p50/p99, and
// the process's RSS and threads with 100 idle keep-alive connections. Prints one line per figure.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "domain/auth/auth_service.h"
#include "infrastructure/config/config.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/http/service_impl.h"
#include "infrastructure/http/test_client.h"
#include "infrastructure/keyring/keyring.h"
#include "infrastructure/logging/memory_hook.h"
#include "interfaces/webui/fake_sources.h"

namespace corvane::webui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long StatusValue(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

struct Figures {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long errors = 0;
};

Figures Load(int port, const std::string& target, int clients, std::chrono::seconds duration) {
  std::atomic<long> done{0}, errors{0};
  std::vector<std::vector<double>> latencies(clients);
  const auto end = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      http::testing::RawClient c;
      if (!c.Connect(port)) {
        ++errors;
        return;
      }
      const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (!c.Send(req)) {
          ++errors;
          return;
        }
        auto r = c.ReadResponse(30s);
        if (!r || r->status != 200) {
          ++errors;
          return;
        }
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.rps = static_cast<double>(done) / std::chrono::duration<double>(duration).count();
  if (!all.empty()) {
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  f.errors = errors;
  return f;
}

int Run() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvane-webui-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "secrets");
  logging::LoggerOptions quiet;
  quiet.level = logging::Level::kError;
  logging::Logger logger(std::make_shared<logging::LoggerCore>(quiet));
  auto container = di::NewContainer(logger);
  container->Singleton(di::kConfig, std::make_shared<config::Config>(config::newConfig("bench")));
  container->Singleton(di::kMemoryLogHook, std::make_shared<logging::MemoryHook>());
  auto ring = keyring::Keyring::Load((dir / "secrets").string());
  if (!ring) return 1;
  container->Singleton(di::kAuth, auth::AuthService::NewAuthService(logger, *ring, "127.0.0.1", "1"));
  auto cellular = std::make_shared<testing::FakeCellular>();
  cellular->status = {true, "Cellular-internet", "internet", "wwan0", "10.0.0.2", 40, "/m/0", "lte"};
  cellular->modems = {{"/m/0", "wwan0", "qmi", "registered", 80, "Acme", "M1", "35", "Carrier", "lte", ""}};
  container->Singleton(kCellularStatusSource, std::shared_ptr<CellularStatusSource>(cellular));
  auto cameras = std::make_shared<testing::FakeCameras>();
  cameras->cameras = {{0, "cam0", "libcamera", "", {{1920, 1080, "", 30}}},
                      {1, "usb", "usb", "/dev/video0", {}}};
  container->Singleton(kCameraSource, std::shared_ptr<CameraSource>(cameras));
  auto links = std::make_shared<testing::FakeLinks>();
  links->links = {{true, "serial", "/dev/ttyACM0:57600"}};
  container->Singleton(kMAVLinkLinkSource, std::shared_ptr<MAVLinkLinkSource>(links));
  auto reach = std::make_shared<testing::FakeReachability>();
  reach->result = {true, ""};
  RouterOptions options;
  options.reachability = reach;
  options.run_command = [](const std::vector<std::string>&) -> base::Result<std::string> {
    return std::string("default via 10.0.0.1 dev eth0\n");
  };
  auto router = NewRouter(*container, logger, options);
  auto server = http::NewHttpServer(http::ServerConfig{"127.0.0.1:0"}, logger);
  server->SetHandler(router->CreateHandler());
  if (!server->Start(base::Context::Background())) return 1;
  const int port = server->WaitListening(10s);

  const long threads_before = StatusValue("Threads:");
  const long rss_before = StatusValue("VmRSS:");
  {
    std::vector<std::unique_ptr<http::testing::RawClient>> idle;
    for (int i = 0; i < 100; ++i) {
      auto c = std::make_unique<http::testing::RawClient>();
      c->Connect(port);
      c->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      c->ReadResponse(10s);
      idle.push_back(std::move(c));
    }
    std::this_thread::sleep_for(500ms);
    fmt::print("idle keep-alive connections: 100, threads {} -> {}, RSS {} kB -> {} kB\n", threads_before,
               StatusValue("Threads:"), rss_before, StatusValue("VmRSS:"));
  }
  for (const char* target : {"/health", "/"}) {
    for (int clients : {1, 32}) {
      const auto f = Load(port, target, clients, 3s);
      fmt::print("{:8} clients {:2}: {:8.0f} requests/s, p50 {:.2f} ms, p99 {:.2f} ms, errors {}\n", target,
                 clients, f.rps, f.p50_ms, f.p99_ms, f.errors);
    }
  }
  (void)server->Close();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace corvane::webui

int main() { return corvane::webui::Run(); }
