// How much later one web session's event is handled while another web session has a slow request
// in flight or a stalled shell, against the same events with nothing else going on.
//
// In-process, as the cloud link feeds the agent: text frames into the real message client and the
// real MessageRouter (its listener, its per-session order, its pools, the session middleware, every
// handler family with the real terminal handlers), real shells on pseudo-terminals. Web session B
// holds a shell whose input the terminal echoes (the program reads it and throws it away); one
// sample is a "terminal.input" event with a fresh token, timed from the frame's arrival at the
// device's end of the link to the "terminal.data" event that carries the token's echo out of it, as
// an operator's keystroke travels. Samples are taken every 50 ms in five phases, in turn:
//   quiet    nothing else runs (5 s)
//   request  web session A has a request in flight whose handler takes 20 s (an action this
//            benchmark registers: no real action is that slow), with one of A's events queued
//            behind it (A's own order holds it back); only samples while the handler runs count
//   quiet    again
//   shell    A's shell does not read its input (the program sleeps): A's input events fill the
//            terminal until the write into it waits for room (for 10 s, then the write fails and
//            the shell is torn down); only samples while that write waits count
//   quiet    again
// and prints, as "key value" lines, each kind's sample count, median, p90 and max, and the delay
// over the quiet samples: median over the quiet median, p90 over the quiet p90, max over the quiet
// max (milliseconds).
// Logging is at error level (the failed write's lines are expected).
//
//   corvane_session_isolation_bench [--request-seconds S]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/services/message_router_service.h"
#include "base/timer.h"
#include "domain/mavlink/connection_manager.h"
#include "domain/session/web_session.h"
#include "domain/session/webrtc_session_manager.h"
#include "domain/terminal/session_manager.h"
#include "in_process_cloud.h"
#include "infrastructure/di/container.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/logging/message_logger.h"
#include "interfaces/websocket/handlers/message_router.h"
#include "message/client.h"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kSessionA = "web-bench-a";
constexpr const char* kSessionB = "web-bench-b";
constexpr auto kSampleGap = 50ms;
// Each of the three quiet phases (before, between and after the loaded ones).
constexpr auto kQuietPhase = 5s;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the device sent: replies by request id and any other event by its action; the terminal
// output of web session B is kept as one text.
class CloudEnd final : public InProcessCloudEnd {
 public:
  std::optional<json> Take(const std::string& key, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !boxes_[key].empty(); })) return std::nullopt;
    json m = std::move(boxes_[key].front());
    boxes_[key].pop_front();
    return m;
  }
  // Where B's output ends now; a token echoed later is looked for from here.
  std::size_t OutputMark() {
    std::lock_guard lock(mu_);
    return output_b_.size();
  }
  // True once `token` is in B's output after `from`.
  bool AwaitOutput(const std::string& token, std::size_t from, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return output_b_.find(token, from) != std::string::npos; });
  }

 private:
  void Sort(json m) override {
    const std::string action = m.value("action", "");
    const std::string session = m.value("session_id", "");
    {
      std::lock_guard lock(mu_);
      if (m.contains("reply_to")) {
        boxes_[m.value("reply_to", "")].push_back(std::move(m));
      } else if (action == "terminal.data") {
        if (session == kSessionB && m["payload"].is_object()) output_b_ += m["payload"].value("data", "");
      } else {
        boxes_[action + " " + session].push_back(std::move(m));
      }
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<json>> boxes_;
  std::string output_b_;
};

// The real shell registry, with the writes into web session A's shell watched: the benchmark
// takes its stalled-shell samples only while one of them waits.
class WatchedRegistry final : public terminal::SessionManager {
 public:
  explicit WatchedRegistry(std::shared_ptr<terminal::DefaultSessionManager> inner)
      : inner_(std::move(inner)) {}
  void CleanupAllSessions() override { inner_->CleanupAllSessions(); }
  base::Result<std::shared_ptr<terminal::Session>> CreateSession(const base::Context& scope,
                                                                 const std::string& id, std::int64_t cols,
                                                                 std::int64_t rows) override {
    return inner_->CreateSession(scope, id, cols, rows);
  }
  base::Status DeleteSession(const std::string& id) override { return inner_->DeleteSession(id); }
  base::Result<std::shared_ptr<terminal::Session>> GetSession(const std::string& id) override {
    return inner_->GetSession(id);
  }
  base::Status ResizeSession(const std::string& id, std::int64_t cols, std::int64_t rows) override {
    return inner_->ResizeSession(id, cols, rows);
  }
  base::Status WriteToSession(const std::string& id, std::string_view data) override {
    if (id != kSessionA) return inner_->WriteToSession(id, data);
    const auto start = Clock::now();
    write_started_.store(start.time_since_epoch().count());
    auto st = inner_->WriteToSession(id, data);
    write_started_.store(0);
    const auto took = (Clock::now() - start).count();
    if (took > longest_write_.load()) longest_write_.store(took);
    if (!st && !base::Is(st.error(), terminal::ErrSessionNotFound())) failed_writes_.fetch_add(1);
    return st;
  }
  base::Status DeleteSessionIf(const std::string& id, const std::shared_ptr<terminal::Session>& s) override {
    return inner_->DeleteSessionIf(id, s);
  }
  bool StartTask(std::string name, std::function<void(const base::Context&)> body) override {
    return inner_->StartTask(std::move(name), std::move(body));
  }

  // How long the write into A's shell under way has waited; nothing when none is under way.
  std::optional<Clock::duration> WriteWaiting() const {
    const auto started = write_started_.load();
    if (started == 0) return std::nullopt;
    return Clock::now() - Clock::time_point(Clock::duration(started));
  }
  int FailedWrites() const { return failed_writes_.load(); }
  Clock::duration LongestWrite() const { return Clock::duration(longest_write_.load()); }
  terminal::DefaultSessionManager& Inner() { return *inner_; }

 private:
  std::shared_ptr<terminal::DefaultSessionManager> inner_;
  std::atomic<Clock::rep> write_started_{0};
  std::atomic<int> failed_writes_{0};
  std::atomic<Clock::rep> longest_write_{0};  // written by A's lane only
};

// The slow request's handler and the event queued behind it, as seen by the benchmark.
struct SlowState {
  std::atomic<bool> running{false};
  std::atomic<Clock::rep> ended{0};
  std::atomic<Clock::rep> marked{0};  // when A's event behind the request ran
  std::chrono::seconds duration{20};
};

class Bench {
 public:
  Bench(std::shared_ptr<CloudEnd> cloud, std::shared_ptr<WatchedRegistry> registry)
      : cloud_(std::move(cloud)), registry_(std::move(registry)) {}

  std::optional<json> Request(const std::string& session, const std::string& action, json payload,
                              std::chrono::milliseconds limit) {
    const std::string id = "req-" + std::to_string(++requests_);
    SendRequest(session, action, std::move(payload), id);
    return cloud_->Take(id, limit);
  }
  void SendRequest(const std::string& session, const std::string& action, json payload,
                   const std::string& id) {
    cloud_->Push({{"type", "request"},
                  {"action", action},
                  {"source", "cloud"},
                  {"request_id", id},
                  {"session_id", session},
                  {"payload", std::move(payload)}});
  }
  void Event(const std::string& session, const std::string& action, json payload) {
    cloud_->Push({{"type", "event"},
                  {"action", action},
                  {"source", "cloud"},
                  {"session_id", session},
                  {"payload", std::move(payload)}});
  }

  // One keystroke of B: its input event to the echo of its token, in milliseconds; nothing when
  // the echo did not come.
  std::optional<double> Sample() {
    const std::string token = "k" + std::to_string(++tokens_) + "z";
    const std::size_t from = cloud_->OutputMark();
    const auto t0 = Clock::now();
    Event(kSessionB, "terminal.input", {{"data", token + "\n"}});
    if (!cloud_->AwaitOutput(token, from, 30s)) return std::nullopt;
    return Ms(Clock::now() - t0);
  }

  // Samples every kSampleGap while `go()` holds and until `until`; a sample counts only when
  // `go()` still holds after it.
  template <class Go>
  std::vector<double> SampleWhile(Go go, Clock::time_point until, int* lost) {
    std::vector<double> out;
    while (go() && Clock::now() < until) {
      auto s = Sample();
      if (!s) {
        ++*lost;
        continue;
      }
      if (go()) out.push_back(*s);
      std::this_thread::sleep_for(kSampleGap);
    }
    return out;
  }

  WatchedRegistry& Registry() { return *registry_; }

 private:
  std::shared_ptr<CloudEnd> cloud_;
  std::shared_ptr<WatchedRegistry> registry_;
  long requests_ = 0;
  long tokens_ = 0;
};

// The `q` quantile of `s` (1: its largest), 0 for none.
double Quantile(std::vector<double> s, double q) {
  if (s.empty()) return 0;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
}

void Print(const std::string& kind, const std::vector<double>& s) {
  std::printf("%s_ms_n %zu\n%s_ms_median %.3f\n%s_ms_p90 %.3f\n%s_ms_max %.3f\n", kind.c_str(), s.size(),
              kind.c_str(), Quantile(s, 0.5), kind.c_str(), Quantile(s, 0.9), kind.c_str(), Quantile(s, 1));
}

// A shell program in `dir`: a script that runs `body`.
std::string WriteShell(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

int Run(std::chrono::seconds request_seconds) {
  logging::StandardCore()->SetLevel(logging::Level::kError);
  auto logger = logging::StandardLogger();

  char dir_template[] = "/tmp/corvane-isolation-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  const std::string reading_shell = WriteShell(dir, "reads", "exec cat >/dev/null");
  const std::string stalled_shell = WriteShell(dir, "stalls", "exec sleep 3600");

  auto sweep = std::make_shared<base::ManualTimerService>();
  auto sessions =
      std::make_shared<session::DefaultWebSessionManager>(logger, [sweep](const logging::Logger& l) {
        session::WebRTCSessionManagerOptions o;
        o.sweep_timer = sweep;
        return session::NewWebRTCSessionManager(l, o);
      });
  auto registry = std::make_shared<WatchedRegistry>(terminal::NewSessionManager(logger));
  auto cloud = std::make_shared<CloudEnd>();
  auto container = di::NewContainer(logger);
  auto client = message::NewClient(logging::MessageLogger(logger), cloud, "device", std::nullopt);
  container->Singleton(di::kMessageClient, client);
  container->Singleton(di::kWebSessionManager,
                       std::static_pointer_cast<session::WebSessionManager>(sessions));
  container->Singleton(di::kMavlinkConnectionManager, mavlink::NewConnectionManager(logger));
  container->Singleton(di::kTerminalSessionManager,
                       std::static_pointer_cast<terminal::SessionManager>(registry));

  auto slow = std::make_shared<SlowState>();
  slow->duration = request_seconds;
  handlers::MessageRouterOptions options;
  options.families.push_back([slow](handlers::MessageRouter& router) {
    (void)router.Relay().HandleRequest(
        "bench.slow", [slow](const base::Context& ctx, const relay::Request&, const relay::Response& r) {
          slow->running = true;
          (void)ctx.WaitFor(slow->duration);
          slow->ended.store(Clock::now().time_since_epoch().count());
          slow->running = false;
          return r.SendSuccess(std::nullopt);
        });
    router.Relay().HandleEvent("bench.mark", [slow](const base::Context&, const relay::EventRequest&) {
      slow->marked.store(Clock::now().time_since_epoch().count());
      return base::Ok();
    });
  });
  // The router as the agent has it: its managed service makes it and has the client hand each
  // envelope to it on the thread that decoded it, here the client's reading of the in-process link.
  services::MessageRouterManagedService router_service(logger, options);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  if (auto started = router_service.Start(ctx, *container); !started) {
    std::fprintf(stderr, "router: %s\n", started.error().Message().c_str());
    return 1;
  }
  std::thread client_thread([client, c = ctx] { (void)client->Listen(c); });

  Bench bench(cloud, registry);
  int rc = 0;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    rc = 1;
  };
  auto activate = [&](const std::string& session) {
    bench.Event(session, "client.connection.active", {{"user_role", "operator"}});
    return cloud->Take("device.session.ready " + session, 20s).has_value();
  };
  auto connect = [&](const std::string& session, const std::string& shell) {
    ::setenv("SHELL", shell.c_str(), 1);  // read by the registry at the shell's start
    auto reply = bench.Request(session, "terminal.connect", {{"cols", 80}, {"rows", 24}}, 20s);
    return reply && reply->value("type", "") == "response";
  };

  std::vector<double> quiet, loaded_request, loaded_shell;
  int lost = 0;
  if (!activate(kSessionA) || !activate(kSessionB)) fail("no device.session.ready");
  if (rc == 0 && (!connect(kSessionB, reading_shell) ||
                  !cloud->Take("terminal.connected " + std::string(kSessionB), 20s))) {
    fail("web session B: no shell");
  }
  if (rc == 0) {
    for (int i = 0; i < 20; ++i) (void)bench.Sample();  // warm-up
    auto always = [] { return true; };
    auto sample_quiet = [&] {
      const auto taken = bench.SampleWhile(always, Clock::now() + kQuietPhase, &lost);
      quiet.insert(quiet.end(), taken.begin(), taken.end());
    };
    sample_quiet();

    // A's slow request, and one of A's events behind it.
    const auto sent = Clock::now();
    bench.SendRequest(kSessionA, "bench.slow", json::object(), "slow-1");
    while (!slow->running && Clock::now() < sent + 10s) std::this_thread::sleep_for(1ms);
    if (!slow->running) fail("the slow request did not start");
    bench.Event(kSessionA, "bench.mark", json::object());
    loaded_request =
        bench.SampleWhile([&] { return slow->running.load(); }, sent + request_seconds + 5s, &lost);
    if (!cloud->Take("slow-1", request_seconds + 15s)) fail("the slow request got no reply");
    const auto marked_deadline = Clock::now() + 10s;
    while (slow->marked.load() == 0 && Clock::now() < marked_deadline) std::this_thread::sleep_for(1ms);
    const auto ended = slow->ended.load(), marked = slow->marked.load();
    std::printf("slow_request_seconds %lld\n", static_cast<long long>(request_seconds.count()));
    std::printf("a_event_after_its_request_ms %.3f\n",
                marked == 0 ? -1.0 : Ms(Clock::duration(marked) - Clock::duration(ended)));
    sample_quiet();

    // A's stalled shell: input events that fill its terminal.
    if (!connect(kSessionA, stalled_shell)) fail("web session A: no shell");
    const std::string line = std::string(63, 'x') + "\n";
    std::string chunk;
    for (int i = 0; i < 64; ++i) chunk += line;
    const auto fill_start = Clock::now();
    for (int i = 0; i < 64; ++i) bench.Event(kSessionA, "terminal.input", {{"data", chunk}});
    auto stalled = [&] {
      auto w = registry->WriteWaiting();
      return w && *w >= 200ms;
    };
    while (!stalled() && Clock::now() < fill_start + 10s) std::this_thread::sleep_for(1ms);
    if (!stalled()) fail("web session A's shell did not stall");
    loaded_shell = bench.SampleWhile(stalled, Clock::now() + 20s, &lost);
    if (!cloud->Take("terminal.error " + std::string(kSessionA), 20s)) fail("no terminal.error for A");
    std::printf("a_longest_write_ms %.3f\n", Ms(registry->LongestWrite()));
    std::printf("a_failed_writes %d\n", registry->FailedWrites());

    sample_quiet();

    Print("quiet", quiet);
    Print("slow_request", loaded_request);
    Print("stalled_shell", loaded_shell);
    for (const auto& [kind, loaded] :
         {std::pair{"slow_request", &loaded_request}, {"stalled_shell", &loaded_shell}}) {
      for (const auto& [name, q] : {std::pair{"median", 0.5}, {"p90", 0.9}, {"max", 1.0}}) {
        std::printf("%s_delay_ms_%s %.3f\n", kind, name, Quantile(*loaded, q) - Quantile(quiet, q));
      }
    }
    std::printf("samples_without_echo %d\n", lost);
    if (loaded_request.empty() || loaded_shell.empty()) fail("no samples under load");
  }

  (void)bench.Request(kSessionB, "terminal.disconnect", json::object(), 10s);
  (void)sessions->CloseSession(kSessionA);
  (void)sessions->CloseSession(kSessionB);
  cancel();
  (void)router_service.Stop();
  (void)client->Close();
  client_thread.join();
  registry->Inner().Shutdown();
  ::unlink(reading_shell.c_str());
  ::unlink(stalled_shell.c_str());
  ::rmdir(dir.c_str());
  return rc;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  long seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--request-seconds") seconds = std::max(1L, std::atol(argv[i + 1]));
  }
  return corvane::bench::Run(std::chrono::seconds(seconds));
}
