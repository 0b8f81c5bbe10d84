#include "agent_harness.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "domain/auth/token_manager.h"
#include "infrastructure/keyring/keyring.h"

namespace corvane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A port that was free a moment ago (for listeners of the agent that nothing here talks to).
std::string FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "0";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::string out = "0";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    out = std::to_string(ntohs(addr.sin_port));
  }
  ::close(fd);
  return out;
}

std::string SecretsDir(const std::string& home) { return home + "/.local/share/corvane-agent/secrets"; }

}  // namespace

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CloudToken(std::int64_t issued_at, const std::string& tag, std::int64_t lifetime) {
  return AuthPeer::Jwt(
      {{"iat", issued_at}, {"exp", issued_at + lifetime}, {"device_id", "dev-e2e"}, {"tag", tag}});
}

json Reply(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }

json Granted(const std::string& access, const std::string& refresh, int expires_in) {
  return Reply(200, {{"access_token", access},
                     {"refresh_token", refresh},
                     {"token_type", "Bearer"},
                     {"expires_in", expires_in}});
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------

AgentCloud::AgentCloud(std::string agent, bool verbose) : agent_(std::move(agent)), verbose_(verbose) {
  home_ = root_.Path() + "/home";
  bin_ = root_.Path() + "/bin";
  for (const char* d : {"/home", "/bin", "/work", "/etc/xdg", "/run"})
    fs::create_directories(root_.Path() + d);
  fs::permissions(root_.Path() + "/run", fs::perms::owner_all);
  std::error_code ec;
  fs::create_symlink(std::string(CORVANE_SOURCE_DIR) + "/tests/peers/fake_systemctl", bin_ + "/systemctl",
                     ec);
  http_port_ = FreePort();
  if (auth_.Ok()) StartCloud("");
}

AgentCloud::~AgentCloud() = default;

std::string AgentCloud::Problem() const {
  if (!auth_.Ok()) return "device-code fake: " + auth_.Error();
  if (!cloud_) return "fake cloud not running";
  if (!cloud_->Ok()) return "fake cloud: " + cloud_->Error();
  return "";
}

void AgentCloud::StopCloud() { cloud_.reset(); }

bool AgentCloud::StartCloud(const std::string& token) {
  cloud_.reset();
  testing::FakeCloudOptions o;
  o.token = token;
  o.port = port_;
  o.http_backend_port = static_cast<std::uint16_t>(auth_.Port());
  // The port may linger for a moment after the previous cloud closed it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    cloud_ = std::make_unique<testing::FakeCloud>(o);
    if (cloud_->Ok()) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!cloud_->Ok()) return false;
  port_ = cloud_->Port();
  return true;
}

bool AgentCloud::SeedLogin(const std::string& access, const std::string& refresh,
                           std::chrono::seconds lifetime) {
  std::error_code ec;
  fs::create_directories(SecretsDir(home_), ec);
  fs::permissions(SecretsDir(home_), fs::perms::owner_all, ec);
  auto ring = keyring::Keyring::Load(SecretsDir(home_));
  if (!ring) return false;
  auth::TokenManager tokens(logging::Logger(), *ring);
  return tokens.SaveTokens({access, refresh, "Bearer", lifetime.count(), "", "", ""}).has_value();
}

std::optional<std::string> AgentCloud::Stored(const std::string& key) const {
  auto ring = keyring::Keyring::Load(SecretsDir(home_));
  if (!ring) return std::nullopt;
  auto value = (*ring)->Get(key);
  if (!value) return std::nullopt;
  return *value;
}

testing::ProcessOptions AgentCloud::Options(std::vector<std::string> args) const {
  testing::ProcessOptions o;
  o.argv = {agent_};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"HOME", home_},
           {"PATH", bin_ + ":/usr/bin:/bin"},
           {"CORVANE_API_HOST", "127.0.0.1"},
           {"CORVANE_API_PORT", std::to_string(port_)},
           {"HTTP_PORT", http_port_},
           {"XDG_CONFIG_DIRS", root_.Path() + "/etc/xdg"},
           {"XDG_RUNTIME_DIR", root_.Path() + "/run"},
           {"FAKE_SYSTEMCTL_LOG", root_.Path() + "/systemctl.log"},
           {"NO_COLOR", "1"}};
  for (const char* v :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "MALLOC_ARENA_MAX"}) {
    if (const char* value = std::getenv(v)) o.env[v] = value;
  }
  o.cwd = root_.Path() + "/work";
  return o;
}

std::unique_ptr<testing::Process> AgentCloud::StartAgent() {
  std::vector<std::string> args;
  if (verbose_) args = {"--log-level", "debug"};
  return std::make_unique<testing::Process>(Options(args));
}

testing::ProcessResult AgentCloud::RunCommand(std::vector<std::string> args,
                                              std::chrono::milliseconds limit) const {
  return testing::RunProcess(Options(std::move(args)), limit);
}

std::string AgentCloud::SystemctlCalls() const { return testing::ReadFile(root_.Path() + "/systemctl.log"); }

// ---------------------------------------------------------------------------------------------

std::string CloudLink::Request(const std::string& action, const json& payload,
                               const std::string& session_id) {
  std::string id = "req-" + std::to_string(++next_id_);
  json envelope = {
      {"type", "request"}, {"action", action}, {"payload", payload}, {"source", "cloud"}, {"request_id", id}};
  if (!session_id.empty()) envelope["session_id"] = session_id;
  session_->Send(envelope.dump());
  return id;
}

void CloudLink::Event(const std::string& action, const json& payload, const std::string& session_id) {
  json envelope = {{"type", "event"}, {"action", action}, {"payload", payload}, {"source", "cloud"}};
  if (!session_id.empty()) envelope["session_id"] = session_id;
  session_->Send(envelope.dump());
}

std::optional<json> CloudLink::Await(const std::function<bool(const json&)>& match,
                                     std::chrono::milliseconds limit) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (match(*it)) {
      json found = std::move(*it);
      pending_.erase(it);
      return found;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto message = session_->NextMessage(left);
    if (!message) return std::nullopt;
    json envelope = json::parse(message->data, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object()) continue;
    if (match(envelope)) return envelope;
    pending_.push_back(std::move(envelope));
  }
}

std::optional<json> CloudLink::AwaitReply(const std::string& request_id, std::chrono::milliseconds limit) {
  return Await([&](const json& e) { return e.value("reply_to", "") == request_id; }, limit);
}

std::optional<json> CloudLink::AwaitEvent(const std::string& action, std::chrono::milliseconds limit) {
  return Await(
      [&](const json& e) { return e.value("type", "") == "event" && e.value("action", "") == action; },
      limit);
}

int CloudLink::EchoMany(int n, int window, std::chrono::milliseconds limit, int sessions) {
  // The replies are read and the next requests written on the cloud's I/O thread; this thread
  // only starts the exchange and waits for its end.
  struct Exchange {
    std::mutex mu;
    std::condition_variable cv;
    int sent = 0;
    int answered = 0;
    int replies = 0;  // answers that came back, right or wrong
  };
  auto exchange = std::make_shared<Exchange>();
  // Request `i` in web session "echo-session-<s>", or without a session when `s` is empty.
  auto request = [](int i, const std::string& s) {
    json envelope = {{"type", "request"},
                     {"action", "test.echo"},
                     {"payload", {{"i", i}}},
                     {"source", "cloud"},
                     {"request_id", "echo-" + std::to_string(i)}};
    if (!s.empty()) envelope["session_id"] = "echo-session-" + s;
    return envelope.dump();
  };
  testing::FakeSession* session = session_.get();
  session_->SetHandler([exchange, request, session, n](const testing::FakeSession::Message& message) {
    json envelope = json::parse(message.data, nullptr, false);
    if (envelope.is_discarded() || envelope.value("type", "") != "response") return;
    std::string reply_to = envelope.value("reply_to", "");
    if (reply_to.rfind("echo-", 0) != 0) return;
    bool right =
        envelope.contains("payload") && envelope["payload"] == json{{"i", std::stoi(reply_to.substr(5))}};
    int next = -1;
    {
      std::lock_guard lock(exchange->mu);
      if (right) ++exchange->answered;
      ++exchange->replies;
      if (exchange->sent < n) next = exchange->sent++;
      if (exchange->replies >= n) exchange->cv.notify_all();
    }
    // The next request goes to the session that was answered, so each keeps one in flight.
    std::string s = envelope.value("session_id", "");
    if (s.rfind("echo-session-", 0) == 0) s = s.substr(13);
    if (next >= 0) session->Post(request(next, s));
  });
  {
    std::unique_lock lock(exchange->mu);
    while (exchange->sent < n && exchange->sent < window) {
      int i = exchange->sent++;
      lock.unlock();
      session_->Post(request(i, sessions > 0 ? std::to_string(i % sessions) : std::string()));
      lock.lock();
    }
    exchange->cv.wait_for(lock, limit, [&] { return exchange->replies >= n; });
  }
  session_->SetHandler(nullptr);
  std::lock_guard lock(exchange->mu);
  return exchange->answered;
}

}  // namespace corvane::e2e
