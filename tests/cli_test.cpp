// The agent binary as an operator runs it: arguments, environment, output and exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/notify_socket.h"
#include "support/subprocess.h"

namespace corvane {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CliTest : public ::testing::Test {
 protected:
  ProcessOptions Options(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {CORVANE_AGENT_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", home_.Path()},
             {"PATH", "/usr/bin:/bin"},
             {"CORVANE_API_HOST", "127.0.0.1"},
             {"HTTP_PORT", "18080"},
             {"XDG_CONFIG_DIRS", home_.Path() + "/etc/xdg"},
             {"XDG_RUNTIME_DIR", home_.Path() + "/run"}};
    o.cwd = work_.Path();
    return o;
  }
  std::string LogDir() const { return home_.Path() + "/.local/state/corvane-agent/logs"; }

  TempDir home_;
  TempDir work_;
};

TEST_F(CliTest, CommandTable) {
  struct Case {
    std::vector<std::string> args;
    std::string dotenv;                // .env in the working directory
    std::vector<std::string> out_has;  // fragments of standard output, in this order
    std::vector<std::string> out_lacks;
    int status;
  } cases[] = {
      {{"version"}, "", {"Loading environment variables...", "Corvane Agent version: 1.1.0"}, {}, 0},
      {{"bogus"}, "", {}, {"Logger initialized", "Setting log level"}, 1},
      {{"version", "--bogus"}, "", {}, {"Corvane Agent version"}, 1},
      {{"--log-level", "verbose", "version"}, "", {}, {"Failed to setup logger", "Corvane Agent version"}, 1},
      {{"version"}, "LOG_LEVEL=debug\n", {"Logger initialized successfully", "Corvane Agent version"}, {}, 0},
      {{"version", "--log-level", "warn"},
       "LOG_LEVEL=debug\n",
       {"Corvane Agent version"},
       {"Logger initialized successfully"},
       0},
      {{"version", "extra", "words"}, "", {"Corvane Agent version: 1.1.0"}, {}, 0},
      {{"paths", "a", "b"}, "", {"=== File Resolution Debug for 'a' ==="}, {"for 'b'"}, 0},
      {{"paths", "corvane.db", "--detailed"},
       "",
       {"=== File Resolution Debug for 'corvane.db' ==="},
       {"Configuration Paths Debug"},
       0},
      {{"paths", "--detailed", "--xdg"},
       "",
       {"=== Configuration Paths Debug (Version: 1.1.0) ==="},
       {"XDG Environment Information"},
       0},
      {{"paths"},
       "",
       {"Configuration paths for version '1.1.0':", "  Config:  " + home_.Path() + "/.config/corvane-agent"},
       {},
       0},
  };
  for (const auto& c : cases) {
    std::string label = "args:";
    for (const auto& a : c.args) label += " " + a;
    SCOPED_TRACE(label + (c.dotenv.empty() ? "" : " with .env"));
    fs::remove(work_.Path() + "/.env");
    if (!c.dotenv.empty()) std::ofstream(work_.Path() + "/.env") << c.dotenv;
    auto r = RunProcess(Options(c.args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::size_t pos = 0;
    for (const auto& frag : c.out_has) {
      auto at = r.out.find(frag, pos);
      EXPECT_NE(at, std::string::npos) << "missing in order: " << frag << "\n" << r.out;
      if (at != std::string::npos) pos = at;
    }
    for (const auto& frag : c.out_lacks)
      EXPECT_EQ(r.out.find(frag), std::string::npos) << frag << "\n" << r.out;
  }
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(CliTest, AnUnknownLogLevelIsReportedOnStandardError) {
  auto r = RunProcess(Options({"--log-level", "nonsense", "version"}));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Occurrences(r.err, "Failed to setup logger: not a valid log level: \"nonsense\"\n"), 1u) << r.err;
  EXPECT_EQ(r.out.find("Failed to setup logger"), std::string::npos) << r.out;
}

// The parser's report once, on standard error; nothing of it on standard output.
TEST_F(CliTest, ParseErrorsArePrintedOnceOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"bogus"}, "The following argument was not expected: bogus"},
      {{"version", "--bogus"}, "The following argument was not expected: --bogus"},
      {{"--log-level"}, "--log-level: 1 required TEXT missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = RunProcess(Options(c.args));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(Occurrences(r.err, c.error), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Run with --help for more information."), 1u) << r.err;
    EXPECT_EQ(r.out.find(c.error), std::string::npos) << r.out;
  }
}

// With CORVANE_API_HOST unset the build's placeholder host is dialled; where that fails, login says
// how to set the host. The agent runs in a network namespace of its own (loopback only, down), so
// the lookup cannot leave the machine.
TEST_F(CliTest, LoginToThePlaceholderHostSaysHowToSetTheHost) {
  ProcessOptions probe;
  probe.argv = {"/usr/bin/unshare", "-n", "/bin/true"};
  probe.env = {{"PATH", "/usr/bin:/bin"}};
  if (RunProcess(probe).status != 0) GTEST_SKIP() << "network namespaces are not permitted here";
  const std::string hint = "CORVANE_API_HOST is not set: put it in /etc/xdg/corvane-agent/.env";
  struct Case {
    std::optional<std::string> host;  // nullopt: unset
    std::string failure;
    bool hinted;
  } cases[] = {
      {std::nullopt, "dial tcp: lookup api.corvane.example: no such host", true},
      {"127.0.0.1", "dial tcp 127.0.0.1:443: connect: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("unset"));
    auto o = Options({"login"});
    if (c.host) {
      o.env["CORVANE_API_HOST"] = *c.host;
    } else {
      o.env.erase("CORVANE_API_HOST");
    }
    o.argv.insert(o.argv.begin(), {"/usr/bin/unshare", "-n"});
    auto r = RunProcess(o, 60s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (!c.host) {
      // The report keeps its line for the default.
      EXPECT_NE(r.out.find("CORVANE_API_HOST: api.corvane.example (using default)"), std::string::npos)
          << r.out;
    }
    // The error's text is the last thing printed, the hint its last line.
    auto failed = r.out.rfind(c.failure);
    ASSERT_NE(failed, std::string::npos) << r.out;
    if (c.hinted) {
      EXPECT_TRUE(r.out.ends_with("no such host\n" + hint + "\n")) << r.out;
    } else {
      EXPECT_EQ((r.out + r.err).find(hint), std::string::npos) << r.out << r.err;
    }
  }
}

TEST_F(CliTest, CleanupAsksAndKeepsConfiguration) {
  auto o = Options({"cleanup", "--keep-config"});
  ASSERT_EQ(RunProcess(Options({"version"})).status, 0);  // creates the directories
  std::string data = home_.Path() + "/.local/share/corvane-agent";
  std::string config = home_.Path() + "/.config/corvane-agent";
  ASSERT_TRUE(fs::exists(data));

  o.stdin_text = "y\n";
  auto r = RunProcess(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Cleanup cancelled."), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(data));

  o.stdin_text = "YES\n";
  r = RunProcess(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Are you sure you want to delete all data? (yes/N): "), std::string::npos);
  EXPECT_NE(r.out.find("✓ Cleanup completed"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(config));
}

TEST_F(CliTest, AgentRunsWritesLogAndStopsOnSigterm) {
  testing::Process agent(Options({"--log-level", "trace"}));
  ASSERT_TRUE(agent.WaitForOutput("Application is now running", 20s)) << agent.Out() << agent.Err();
  agent.Signal(SIGTERM);
  auto r = agent.Wait(20s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Shutting down gracefully. Press Ctrl+C again to force shutdown."), std::string::npos);
  EXPECT_NE(r.out.find("Shutdown complete"), std::string::npos) << r.out;

  std::string log = testing::ReadFile(LogDir() + "/corvane-agent.log");
  EXPECT_NE(log.find("Starting Corvane Agent"), std::string::npos);
  EXPECT_NE(log.find("Shutdown complete"), std::string::npos);
  // Every provider booted, in the fixed order.
  auto first = log.find("Booting provider: AppServiceProvider");
  auto last = log.find("Booting provider: TerminalProvider");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(last, std::string::npos);
  EXPECT_LT(first, last);
  EXPECT_EQ(fs::status(LogDir() + "/corvane-agent.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The store was created, migrated and kept private.
  std::string db = home_.Path() + "/.local/share/corvane-agent/corvane.db";
  ASSERT_TRUE(fs::exists(db));
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The soft and hard core-file limits of a running process, from /proc/<pid>/limits.
std::string CoreLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "missing";
}

// As the unit runs it (Type=notify, WatchdogSec=): READY=1 once running, WATCHDOG=1 pings, and a
// hangup stops it cleanly with status 0 (Restart=always then starts it again). Core dumps are off
// unless CORVANE_CORE_DUMPS asks for them.
TEST_F(CliTest, AgentUnderTheServiceManagerNotifiesAndStopsOnHangup) {
  struct Case {
    const char* core_dumps;  // CORVANE_CORE_DUMPS, or nullptr
    bool dumps;
  } cases[] = {{nullptr, false}, {"no", false}, {"On", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core_dumps ? c.core_dumps : "unset");
    testing::NotifySocket manager;
    auto o = Options({});
    o.env["NOTIFY_SOCKET"] = manager.Path();
    o.env["WATCHDOG_USEC"] = "200000";
    o.env["CORVANE_API_PORT"] = "1";  // refused at once: the link stays idle
    if (c.core_dumps != nullptr) o.env["CORVANE_CORE_DUMPS"] = c.core_dumps;
    testing::Process agent(o);
    EXPECT_TRUE(manager.AwaitState("READY=1", 30s)) << agent.Out() << agent.Err();
    EXPECT_NE(agent.Out().find("Application is now running"), std::string::npos);
    EXPECT_TRUE(manager.AwaitState("WATCHDOG=1", 20s));
    EXPECT_TRUE(manager.AwaitState("WATCHDOG=1", 20s));
    const std::string limits = CoreLimits(agent.Pid());
    if (c.dumps) {
      EXPECT_EQ(limits.substr(0, limits.find(' ')), limits.substr(limits.find(' ') + 1)) << limits;
    } else {
      EXPECT_EQ(limits.substr(0, limits.find(' ')), "0") << limits;
    }
    agent.Signal(SIGHUP);
    EXPECT_TRUE(manager.AwaitState("STOPPING=1", 20s));
    auto r = agent.Wait(20s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Shutting down gracefully."), std::string::npos);
    EXPECT_NE(r.out.find("Shutdown complete"), std::string::npos) << r.out;
  }
}

// GStreamer is set up on first use by the media layer: commands and an idle agent never load it.
// Observed through its registry: gst_init writes one at GST_REGISTRY when none is there.
TEST_F(CliTest, CommandsAndAnIdleAgentLeaveGStreamerUninitialised) {
  const std::string registry = work_.Path() + "/gst-registry.bin";
  auto with_registry = [&](std::vector<std::string> args) {
    auto o = Options(std::move(args));
    o.env["GST_REGISTRY"] = registry;
    o.env["CORVANE_API_PORT"] = "1";  // refused at once: login and the link stay idle
    return o;
  };
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
  } cases[] = {
      {{"version"}, std::nullopt}, {{"paths", "--detailed"}, std::nullopt},
      {{"cleanup"}, "n\n"},        {{"logout"}, std::nullopt},
      {{"login"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto o = with_registry(c.args);
    o.stdin_text = c.stdin_text;
    auto r = RunProcess(o, 60s);
    EXPECT_NE(r.status, 128 + SIGKILL) << r.out << r.err;
    EXPECT_FALSE(fs::exists(registry)) << r.out;
  }

  testing::Process agent(with_registry({}));
  ASSERT_TRUE(agent.WaitForOutput("Application is now running", 20s)) << agent.Out() << agent.Err();
  EXPECT_FALSE(fs::exists(registry));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s).status, 0);
  EXPECT_FALSE(fs::exists(registry));

  // The observation itself: a program that does initialise GStreamer writes the registry.
  if (fs::exists("/usr/bin/gst-inspect-1.0")) {
    ProcessOptions inspect;
    inspect.argv = {"/usr/bin/gst-inspect-1.0", "fakesrc"};
    inspect.env = {{"HOME", home_.Path()}, {"PATH", "/usr/bin:/bin"}, {"GST_REGISTRY", registry}};
    ASSERT_EQ(RunProcess(inspect, 120s).status, 0);
    EXPECT_TRUE(fs::exists(registry));
  }
}

}  // namespace
}  // namespace corvane
