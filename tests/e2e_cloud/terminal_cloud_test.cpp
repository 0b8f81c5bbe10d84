// The whole agent against the fake cloud: an operator's browser opens a remote shell, types into it
// and reads it; a viewer gets none; the shell ends when the device logs out and when the agent stops,
// and with it everything it started, in sessions of their own too.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>

#include "agent_harness.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

class TerminalCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cloud_.Problem(), "");
    token_ = CloudToken(UnixNow() - 60, "t1");
    ASSERT_TRUE(cloud_.SeedLogin(token_, "rt-1"));
    cloud_.Cloud().SetToken(token_);
  }
  void TearDown() override {
    if (!agent_) return;
    agent_->Signal(SIGTERM);
    (void)agent_->Wait(15s);
  }

  // The agent with no SHELL (so the shell is /bin/bash) and a TERM of its own.
  void Start() {
    auto options = cloud_.Options({"--log-level", "debug"});
    options.env["TERM"] = "dumb";
    agent_ = std::make_unique<testing::Process>(options);
    auto session = cloud_.Cloud().NextSession(40s);
    ASSERT_NE(session, nullptr) << Logs();
    link_ = std::make_unique<CloudLink>(session);
  }
  void Browser(const std::string& id, const std::string& role) {
    link_->Event("client.connection.active", {{"user_role", role}}, id);
    ASSERT_TRUE(link_->Await(
        [&](const json& e) {
          return e.value("action", "") == "device.session.ready" && e.value("session_id", "") == id;
        },
        15s))
        << Logs();
  }
  // Output of web-1's shell until `pattern` matches it; the first group of the match.
  std::optional<std::string> AwaitOutput(const std::string& pattern) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      if (std::regex_search(output_, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      auto e = link_->AwaitEvent("terminal.data", 1s);
      if (!e) continue;
      EXPECT_EQ((*e)["session_id"], "web-1");
      EXPECT_EQ((*e)["payload"]["session_id"], "web-1");
      output_ += (*e)["payload"]["data"].get<std::string>();
    }
    ADD_FAILURE() << "no " << pattern << " in: " << output_ << "\n" << Logs();
    return std::nullopt;
  }
  void Type(const std::string& text) { link_->Event("terminal.input", {{"data", text}}, "web-1"); }
  // Opens web-1's shell and returns its process id.
  pid_t OpenShell() {
    auto reply =
        link_->AwaitReply(link_->Request("terminal.connect", {{"cols", 100}, {"rows", 30}}, "web-1"), 15s);
    EXPECT_TRUE(reply) << Logs();
    if (!reply) return -1;
    EXPECT_EQ(reply->value("type", ""), "response") << reply->dump();
    EXPECT_EQ((*reply)["payload"], json({{"message", "Terminal connected"}, {"cols", 100}, {"rows", 30}}));
    auto connected = link_->AwaitEvent("terminal.connected", 10s);
    EXPECT_TRUE(connected) << Logs();
    if (connected) {
      EXPECT_EQ((*connected)["payload"], json({{"session_id", "web-1"}}));
    }
    Type("echo p''id=$$.\n");
    auto pid = AwaitOutput(R"(pid=(\d+)\.)");
    return pid ? std::stoi(*pid) : -1;
  }
  static bool Gone(pid_t pid) {
    return Eventually([&] { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat"); }, 20s);
  }
  std::string Logs() const { return agent_ ? agent_->Out() + agent_->Err() : std::string(); }

  // Gone, or a zombie that its new parent (the system's init) has not collected.
  static bool Dead(const std::string& pid) {
    return Eventually(
        [&] {
          std::ifstream in("/proc/" + pid + "/stat");
          std::string line;
          if (!in || !std::getline(in, line)) return true;
          const auto close = line.rfind(')');
          return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
        },
        20s);
  }

  // Opens web-1's shell, which starts one job in a session of its own and one that a double fork
  // moreover orphans; after `end`, both are dead.
  void EscapeesEndWith(const std::function<void()>& end) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Browser("web-1", "operator"));
    const pid_t shell = OpenShell();
    ASSERT_GT(shell, 0);
    Type("setsid sh -c 'echo e\"\"1=$$.; exec sleep 1000' &\n");
    Type("( (setsid sh -c 'echo e\"\"2=$$.; exec sleep 1001' &) & )\n");
    auto e1 = AwaitOutput(R"(e1=(\d+)\.)");
    auto e2 = AwaitOutput(R"(e2=(\d+)\.)");
    ASSERT_TRUE(e1 && e2);
    end();
    EXPECT_TRUE(Gone(shell)) << Logs();
    EXPECT_TRUE(Dead(*e1)) << *e1 << Logs();
    EXPECT_TRUE(Dead(*e2)) << *e2 << Logs();
  }

  AgentCloud cloud_{CORVANE_AGENT_TESTBED};
  std::string token_;
  std::unique_ptr<testing::Process> agent_;
  std::unique_ptr<CloudLink> link_;
  std::string output_;
};

TEST_F(TerminalCloudTest, OperatorGetsAShellAViewerNoneAndLogoutEndsIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Browser("web-1", "operator"));
  ASSERT_NO_FATAL_FAILURE(Browser("web-2", "viewer"));

  auto refused = link_->AwaitReply(link_->Request("terminal.connect", json::object(), "web-2"), 15s);
  ASSERT_TRUE(refused) << Logs();
  EXPECT_EQ((*refused)["error"],
            json({{"code", "TERMINAL_ERROR"}, {"message", "Terminal access not permitted"}}));

  const pid_t shell = OpenShell();
  ASSERT_GT(shell, 0);
  std::ifstream cmdline("/proc/" + std::to_string(shell) + "/cmdline");
  std::string program;
  std::getline(cmdline, program, '\0');
  EXPECT_EQ(program, "/bin/bash");
  Type("echo s''ize=\"$(stty size)\" t''erm=\"$TERM\".\n");
  EXPECT_EQ(AwaitOutput(R"(size=(\d+ \d+ term=\S+)\.)"), "30 100 term=xterm-256color");
  link_->Event("terminal.resize", {{"cols", 120}, {"rows", 40}}, "web-1");
  Type("echo n''ow=\"$(stty size)\".\n");
  EXPECT_EQ(AwaitOutput(R"(now=(\d+ \d+)\.)"), "40 120");

  // The cloud logs the device out: the link goes down and the shell with it.
  link_->Event("auth.logout", {{"reason", "removed from the fleet"}});
  EXPECT_TRUE(agent_->WaitForOutput("Auth logout - ending terminal sessions", 15s)) << Logs();
  EXPECT_TRUE(Gone(shell)) << Logs();
}

TEST_F(TerminalCloudTest, AShellOpenedBeforeARelinkAnswersOverTheNewLink) {
  const std::string t2 = CloudToken(UnixNow(), "t2");
  ASSERT_TRUE(cloud_.Auth().Script({{"POST /v1/oauth2/device/refresh", {Granted(t2, "rt-2")}}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Browser("web-1", "operator"));
  ASSERT_GT(OpenShell(), 0);

  // The cloud stops accepting the first token and drops the link: the next dial is refused with
  // 401, and the link is rebuilt on the refreshed token.
  cloud_.Cloud().SetToken(t2);
  link_->Session().Abort();
  auto renewed = cloud_.Cloud().NextSession(40s);
  ASSERT_NE(renewed, nullptr) << Logs();
  ASSERT_EQ(renewed->Authorization(), "Bearer " + t2);
  link_ = std::make_unique<CloudLink>(renewed);
  output_.clear();

  Type("echo r''elinked.\n");
  EXPECT_TRUE(AwaitOutput(R"(relinked\.)")) << Logs();
}

TEST_F(TerminalCloudTest, StoppingTheAgentEndsItsShells) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Browser("web-1", "admin"));
  const pid_t shell = OpenShell();
  ASSERT_GT(shell, 0);
  Type("sleep 300 & echo b''g=$!.\n");
  auto bg = AwaitOutput(R"(bg=(\d+)\.)");
  ASSERT_TRUE(bg);
  ASSERT_TRUE(agent_->WaitForOutput("Application is now running", 10s));
  agent_->Signal(SIGTERM);
  auto result = agent_->Wait(15s);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  agent_.reset();
  EXPECT_TRUE(Gone(shell));
  // The job it left behind was killed too.
  EXPECT_TRUE(Dead(*bg));
}

TEST_F(TerminalCloudTest, DisconnectEndsWhatTheShellStartedOutsideItsSession) {
  EscapeesEndWith([&] {
    auto reply = link_->AwaitReply(link_->Request("terminal.disconnect", json::object(), "web-1"), 15s);
    ASSERT_TRUE(reply) << Logs();
    EXPECT_EQ((*reply)["payload"], json({{"message", "Terminal disconnected"}}));
  });
}

TEST_F(TerminalCloudTest, LogoutEndsWhatTheShellStartedOutsideItsSession) {
  EscapeesEndWith([&] {
    link_->Event("auth.logout", {{"reason", "removed from the fleet"}});
    EXPECT_TRUE(agent_->WaitForOutput("Auth logout - ending terminal sessions", 15s)) << Logs();
  });
}

TEST_F(TerminalCloudTest, StoppingTheAgentEndsWhatItsShellsStartedOutsideTheirSessions) {
  EscapeesEndWith([&] {
    ASSERT_TRUE(agent_->WaitForOutput("Application is now running", 10s));
    agent_->Signal(SIGTERM);
    auto result = agent_->Wait(15s);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    agent_.reset();
  });
}

}  // namespace
}  // namespace corvane::e2e
