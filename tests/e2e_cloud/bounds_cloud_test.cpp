// Floods of the whole agent (test build, logged in and linked to the fake cloud) against its bounds:
// WebRTC sessions per web session and in all, shells in all, and the role of web sessions the
// registry no longer knows. Each flood is bounded in count and time, reads the agent's threads,
// descriptors and RSS before and after (printed, and recorded as test properties), and ends with
// the cloud link and /health still answering. The WebRTC flood re-runs itself inside a network
// namespace with only loopback, so that no candidate or gateway search leaves the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"
#include "e2e/e2e_support.h"
#include "e2e/e2e_test.h"
#include "support/proc_status.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ProcessFigures;

// Whether GET /health of the agent's web UI on `port` answers 200.
bool Healthy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string ask = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
      char buf[1024];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got.starts_with("HTTP/1.1 200");
}

// The agent started against the fake cloud, with the cloud's side of its link.
class Agent {
 public:
  Agent() {
    EXPECT_EQ(cloud_.Problem(), "");
    const std::string token = CloudToken(UnixNow(), "t1");
    EXPECT_TRUE(cloud_.SeedLogin(token, "rt-1"));
    cloud_.Cloud().SetToken(token);
    process_ = cloud_.StartAgent();
    auto session = cloud_.Cloud().NextSession(40s);
    EXPECT_NE(session, nullptr) << Logs();
    if (session) link_ = std::make_unique<CloudLink>(session);
    EXPECT_TRUE(process_->WaitForOutput("Application is now running", 30s)) << Logs();
  }
  ~Agent() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    (void)process_->Wait(15s);
  }
  bool Up() const { return link_ != nullptr; }
  CloudLink& Link() { return *link_; }
  testing::Process& Process() { return *process_; }
  std::string Logs() const { return process_ ? process_->Out() + process_->Err() : std::string(); }
  ProcessFigures Figures() const { return corvane::testing::ReadProcessFigures(process_->Pid()); }
  // The figures once the thread count holds still over half a second (looked at for up to 20 s).
  ProcessFigures Settled() const {
    ProcessFigures last = Figures();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
      const ProcessFigures now = Figures();
      if (now.threads == last.threads) return now;
      last = now;
    }
    return last;
  }

  // Announces the browser of web session `id` with `role` and waits for its readiness.
  bool Browser(const std::string& id, const std::string& role) {
    link_->Event("client.connection.active", {{"user_role", role}}, id);
    return AwaitReady(id);
  }
  bool AwaitReady(const std::string& id) {
    return link_
        ->Await(
            [&](const json& e) {
              return e.value("action", "") == "device.session.ready" && e.value("session_id", "") == id;
            },
            30s)
        .has_value();
  }
  // The error code of the reply to `action` from `web` ("" for the cloud's own), or "response".
  std::string Outcome(const std::string& action, const json& payload, const std::string& web) {
    auto reply = link_->AwaitReply(link_->Request(action, payload, web), 40s);
    if (!reply) return "no reply";
    if (reply->value("type", "") == "response") return "response";
    return (*reply)["error"].value("code", reply->dump());
  }
  // The link answers a request and the web UI its /health.
  void StillAnswering() {
    EXPECT_EQ(Outcome("test.echo", {{"still", "here"}}, ""), "response") << Logs();
    EXPECT_TRUE(Healthy(cloud_.HttpPort()));
  }

 private:
  AgentCloud cloud_{CORVANE_AGENT_TESTBED};
  std::unique_ptr<testing::Process> process_;
  std::unique_ptr<CloudLink> link_;
};

void Report(const std::string& flood, const std::string& when, const ProcessFigures& f) {
  std::cout << flood << " " << when << ": " << f << "\n";
  ::testing::Test::RecordProperty(flood + "_" + when + "_threads", static_cast<int>(f.threads));
  ::testing::Test::RecordProperty(flood + "_" + when + "_descriptors", static_cast<int>(f.descriptors));
  ::testing::Test::RecordProperty(flood + "_" + when + "_rss_kib", static_cast<int>(f.rss_kib));
}

// Every request in `ids` answered; how many of each outcome ("response" or the error's code).
std::map<std::string, int> Outcomes(CloudLink& link, const std::vector<std::string>& ids,
                                    std::vector<json>* responses = nullptr) {
  std::map<std::string, int> out;
  for (const auto& id : ids) {
    auto reply = link.AwaitReply(id, 120s);
    if (!reply) {
      ++out["no reply"];
      continue;
    }
    if (reply->value("type", "") == "response") {
      ++out["response"];
      if (responses) responses->push_back(*reply);
      continue;
    }
    ++out[(*reply)["error"].value("code", "?")];
    EXPECT_TRUE((*reply)["error"].value("code", "") != "WEBRTC_SESSION_LIMIT" ||
                (*reply)["error"].value("message", "") == "Too many WebRTC sessions")
        << reply->dump();
  }
  return out;
}

// The WebRTC sessions `web` holds (webrtc.session.list), or -1 without an answer.
int Held(CloudLink& link, const std::string& web) {
  auto reply = link.AwaitReply(link.Request("webrtc.session.list", json::object(), web), 40s);
  if (!reply || reply->value("type", "") != "response") return -1;
  return static_cast<int>((*reply)["payload"]["sessions"].size());
}

// One viewer's web session asks for 50 WebRTC sessions, then 20 more viewers' web sessions for 5
// each: the first holds at most 4, the viewers together at most 12 (sessions that never connect
// give their places to later creates after 10 seconds), every other create is refused, and an
// editor's creates all succeed meanwhile; the link stays up.
TEST(BoundsCloud, WebRTCSessionFloodIsBoundedPerWebSessionAndInAll) {
  if (!InNamespace()) {
    if (!NamespacesPermitted()) GTEST_SKIP() << "cannot create a network namespace (root)";
    std::string output;
    EXPECT_EQ(RunInNamespace("--gtest_filter=" + CurrentTestName(), &output), 0) << output;
    std::cout << output;
    return;
  }
  Agent agent;
  ASSERT_TRUE(agent.Up());
  ASSERT_TRUE(agent.Browser("viewer-0", "viewer"));
  const ProcessFigures idle = agent.Settled();
  Report("webrtc", "before", idle);

  std::vector<json> made;
  auto first = Outcomes(agent.Link(),
                        {agent.Link().Request("webrtc.session.create", json::object(), "viewer-0")}, &made);
  ASSERT_EQ(first["response"], 1) << agent.Logs();
  const ProcessFigures one = agent.Settled();
  Report("webrtc", "one_session", one);

  std::vector<std::string> ids;
  for (int i = 1; i < 50; ++i)
    ids.push_back(agent.Link().Request("webrtc.session.create", json::object(), "viewer-0"));
  auto own = Outcomes(agent.Link(), ids, &made);
  EXPECT_GE(own["response"], 3);
  // A web session's requests past its waiting bound are refused before they reach the handler.
  EXPECT_EQ(own["response"] + own["WEBRTC_SESSION_LIMIT"] + own["TOO_MANY_REQUESTS"], 49) << agent.Logs();
  EXPECT_LE(Held(agent.Link(), "viewer-0"), 4);

  ids.clear();
  for (int w = 1; w <= 20; ++w) ASSERT_TRUE(agent.Browser("viewer-" + std::to_string(w), "viewer"));
  for (int w = 1; w <= 20; ++w) {
    for (int i = 0; i < 5; ++i)
      ids.push_back(
          agent.Link().Request("webrtc.session.create", json::object(), "viewer-" + std::to_string(w)));
  }
  auto all = Outcomes(agent.Link(), ids, &made);
  EXPECT_GE(all["response"], 8);
  EXPECT_EQ(all["response"] + all["WEBRTC_SESSION_LIMIT"] + all["TOO_MANY_REQUESTS"], 100) << agent.Logs();
  int viewers = 0;
  for (int w = 0; w <= 20; ++w) viewers += Held(agent.Link(), "viewer-" + std::to_string(w));
  EXPECT_LE(viewers, 12);
  const ProcessFigures full = agent.Settled();
  Report("webrtc", "after", full);
  std::cout << "viewers' sessions held " << viewers << "; per WebRTC session after the first: "
            << (full.threads - one.threads) / std::max(1.0, viewers - 1.0) << " threads, "
            << (full.rss_kib - one.rss_kib) / std::max(1.0, viewers - 1.0) / 1024.0 << " MiB RSS\n";

  // The viewers hold their share: an editor's four creates all succeed.
  ASSERT_TRUE(agent.Browser("editor-0", "editor"));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(agent.Outcome("webrtc.session.create", json::object(), "editor-0"), "response") << i;
  EXPECT_EQ(Held(agent.Link(), "editor-0"), 4);
  agent.StillAnswering();

  // Their closes give the places back.
  for (const json& reply : made) {
    const std::string web = reply.value("session_id", "");
    EXPECT_EQ(agent.Outcome("webrtc.session.close",
                            {{"webrtc_session_id", reply["payload"]["webrtc_session_id"]}}, web),
              "response");
  }
  Report("webrtc", "closed", agent.Settled());
  EXPECT_EQ(agent.Outcome("webrtc.session.create", json::object(), "viewer-20"), "response") << agent.Logs();
  agent.StillAnswering();
  agent.Process().Signal(SIGTERM);
  EXPECT_EQ(agent.Process().Wait(15s).status, 0);
}

// The shells the agent started, by process id: its children running the shell.
std::vector<pid_t> Shells(pid_t agent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != agent) continue;
    if (line.find("(bash)") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// 100 operators ask for a shell at once: 16 get one, the others the refusal, none times out, and
// the agent's stop ends every shell within its own bound.
TEST(BoundsCloud, TerminalFloodIsBoundedAndTheStopEndsEveryShell) {
  Agent agent;
  ASSERT_TRUE(agent.Up());
  constexpr int kOperators = 100;
  for (int w = 0; w < kOperators; ++w)
    agent.Link().Event("client.connection.active", {{"user_role", "operator"}}, "op-" + std::to_string(w));
  for (int w = 0; w < kOperators; ++w) ASSERT_TRUE(agent.AwaitReady("op-" + std::to_string(w))) << w;
  const ProcessFigures before = agent.Settled();
  Report("terminal", "before", before);

  std::vector<std::string> ids;
  for (int w = 0; w < kOperators; ++w)
    ids.push_back(
        agent.Link().Request("terminal.connect", {{"cols", 80}, {"rows", 24}}, "op-" + std::to_string(w)));
  auto outcomes = Outcomes(agent.Link(), ids);
  EXPECT_EQ(outcomes["response"], 16) << agent.Logs();
  EXPECT_EQ(outcomes["TERMINAL_LIMIT"], kOperators - 16);
  EXPECT_EQ(outcomes.size(), 2u) << ::testing::PrintToString(outcomes);
  const pid_t pid = agent.Process().Pid();
  std::vector<pid_t> shells;
  EXPECT_TRUE(Eventually([&] { return (shells = Shells(pid)).size() == 16; }, 30s)) << shells.size();
  const ProcessFigures after = agent.Settled();
  Report("terminal", "after", after);
  agent.StillAnswering();

  agent.Process().Signal(SIGTERM);
  auto result = agent.Process().Wait(15s);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out.find("Shutdown timeout reached"), std::string::npos);
  for (const pid_t shell : shells) {
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(shell)); }, 20s))
        << shell;
  }
}

// A web session id the agent does not know (never announced, or released and its role forgotten
// after 520 other web sessions) is a viewer: it may not change the device; an editor that is still
// known and the cloud's own requests may.
TEST(BoundsCloud, AForgottenOrUnknownWebSessionIsAViewer) {
  Agent agent;
  ASSERT_TRUE(agent.Up());
  ASSERT_TRUE(agent.Browser("viewer-1", "viewer"));
  ASSERT_TRUE(agent.Browser("editor-1", "editor"));
  const json restart = {{"delay_seconds", 301}};  // refused by its handler: nothing restarts
  int sources = 0;
  auto source = [&] { return json{{"name", "usb-" + std::to_string(++sources)}, {"type", "usb"}}; };
  struct Case {
    const char* web;
    const char* restart;  // the outcome of system.restart
    const char* create;   // the outcome of media.sources.create
  };
  const Case known[] = {
      {"viewer-1", "FORBIDDEN", "FORBIDDEN"},
      {"editor-1", "SYSTEM_INVALID_OPERATION", "response"},
      {"never-announced", "FORBIDDEN", "FORBIDDEN"},
      {"", "SYSTEM_INVALID_OPERATION", "response"},
  };
  for (const Case& c : known) {
    SCOPED_TRACE(std::string("before the flood: ") + c.web);
    EXPECT_EQ(agent.Outcome("system.restart", restart, c.web), c.restart);
    EXPECT_EQ(agent.Outcome("media.sources.create", source(), c.web), c.create);
  }
  const ProcessFigures before = agent.Settled();
  Report("roles", "before", before);

  // 520 other browsers: viewer-1 and editor-1 are released (256) and their roles pushed out of
  // what the registry remembers (256 more). The editor keeps its role as long as it is remembered.
  for (int w = 0; w < 520; ++w)
    agent.Link().Event("client.connection.active", {{"user_role", "viewer"}}, "other-" + std::to_string(w));
  for (int w = 0; w < 520; ++w) ASSERT_TRUE(agent.AwaitReady("other-" + std::to_string(w))) << w;
  const ProcessFigures after = agent.Settled();
  Report("roles", "after", after);
  EXPECT_TRUE(agent.Process().WaitForOutput("Web session released", 5s));

  const Case forgotten[] = {
      {"viewer-1", "FORBIDDEN", "FORBIDDEN"},
      {"editor-1", "FORBIDDEN", "FORBIDDEN"},
      {"never-announced", "FORBIDDEN", "FORBIDDEN"},
      {"", "SYSTEM_INVALID_OPERATION", "response"},
  };
  for (const Case& c : forgotten) {
    SCOPED_TRACE(std::string("after the flood: ") + c.web);
    EXPECT_EQ(agent.Outcome("system.restart", restart, c.web), c.restart);
    EXPECT_EQ(agent.Outcome("media.sources.create", source(), c.web), c.create);
  }
  // Only the known editor's source and the cloud's own two were stored.
  auto listed = agent.Link().AwaitReply(agent.Link().Request("media.sources.all", json::object()), 15s);
  ASSERT_TRUE(listed) << agent.Logs();
  EXPECT_EQ((*listed)["payload"].size(), 3u) << listed->dump();
  agent.StillAnswering();
}

// The agent in a pids control group that leaves it no thread more than it runs with when idle:
// requests of browsers past the limit are answered INTERNAL_ERROR (or served, by a worker that
// exists), announcements past it are dropped and logged, and the agent keeps running; once the
// limit is lifted it answers as before.
TEST(BoundsCloud, PastAThreadLimitWorkIsRefusedAndTheAgentAnswersOn) {
  const std::string group = "/sys/fs/cgroup/pids/corvane-thread-limit-" + std::to_string(::getpid());
  std::error_code ec;
  if (!std::filesystem::create_directory(group, ec))
    GTEST_SKIP() << "no pids control group: " << ec.message();
  auto write = [](const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  };
  auto read_number = [](const std::string& path) {
    std::ifstream in(path);
    long n = -1;
    in >> n;
    return n;
  };
  // Whatever is left in the group (children the agent started inside it) goes back to the root
  // group, and the group goes.
  struct Remove {
    std::string group;
    ~Remove() {
      std::ifstream procs(group + "/cgroup.procs");
      for (std::string pid; procs >> pid;) std::ofstream("/sys/fs/cgroup/pids/cgroup.procs") << pid;
      std::error_code ec;
      std::filesystem::remove(group, ec);
    }
  } remove{group};
  Agent agent;
  ASSERT_TRUE(agent.Up());
  constexpr int kBrowsers = 40;
  for (int w = 0; w < kBrowsers; ++w)
    agent.Link().Event("client.connection.active", {{"user_role", "operator"}}, "b-" + std::to_string(w));
  for (int w = 0; w < kBrowsers; ++w) ASSERT_TRUE(agent.AwaitReady("b-" + std::to_string(w))) << w;
  const ProcessFigures before = agent.Settled();
  Report("thread_limit", "before", before);

  const std::string pid = std::to_string(agent.Process().Pid());
  ASSERT_TRUE(write(group + "/cgroup.procs", pid));
  ASSERT_TRUE(write(group + "/pids.max", std::to_string(read_number(group + "/pids.current"))));
  std::vector<std::string> ids;
  for (int w = 0; w < kBrowsers; ++w) {
    agent.Link().Event("client.connection.active", {{"user_role", "operator"}}, "late-" + std::to_string(w));
    ids.push_back(agent.Link().Request("test.slow", {{"sleep_ms", 2000}}, "b-" + std::to_string(w)));
  }
  auto outcomes = Outcomes(agent.Link(), ids);
  const ProcessFigures during = agent.Figures();
  Report("thread_limit", "during", during);
  std::cout << "thread limit outcomes: " << ::testing::PrintToString(outcomes) << "\n";
  EXPECT_GE(outcomes["INTERNAL_ERROR"], 1) << agent.Logs();
  EXPECT_EQ(outcomes["response"] + outcomes["INTERNAL_ERROR"], kBrowsers)
      << ::testing::PrintToString(outcomes);

  ASSERT_TRUE(write(group + "/pids.max", "max"));
  ASSERT_TRUE(write("/sys/fs/cgroup/pids/cgroup.procs", pid));
  agent.StillAnswering();
  const ProcessFigures after = agent.Settled();
  Report("thread_limit", "after", after);
  EXPECT_TRUE(agent.Process().WaitForOutput("cannot start a thread", 5s)) << agent.Logs();

  agent.Process().Signal(SIGTERM);
  auto result = agent.Process().Wait(15s);
  EXPECT_EQ(result.status, 0) << result.out.substr(0, 4000) << result.err.substr(0, 4000);
}

}  // namespace
}  // namespace corvane::e2e
