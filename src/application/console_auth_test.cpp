#include "application/console_auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "application/providers/auth_test_support.h"
#include "domain/auth/test_util.h"
#include "support/subprocess.h"

namespace corvane::application {
namespace {

using namespace std::chrono_literals;
using providers::testing::Granted;
using providers::testing::json;
using providers::testing::Reply;

const char* kCode = "POST /v1/oauth2/device/code";
const char* kToken = "POST /v1/oauth2/device/token";

json CodeReply(const std::string& complete, int expires_in, int interval = 5) {
  json body = {{"device_code", "DC-1"},
               {"user_code", "ABCD-EFGH"},
               {"verification_uri", "https://corvane.example/device"},
               {"expires_in", expires_in},
               {"interval", interval}};
  if (!complete.empty()) body["verification_uri_complete"] = complete;
  return Reply(200, body);
}

class ConsoleTest : public providers::testing::AuthFixture {
 protected:
  ConsoleOptions Options(bool terminal = false) {
    ConsoleOptions o;
    o.out = &out_;
    o.terminal = terminal;
    o.auth.clock = clock_;
    return o;
  }
  // Runs Login on its own thread, moving the test clock through the polling.
  base::Status RunLogin(bool terminal = false) {
    auto run = std::async(std::launch::async, [&] { return Login(*config_, Options(terminal)); });
    auto done = [&] { return run.wait_for(0s) == std::future_status::ready; };
    while (!done()) {
      // Only the polling's waits; the refresh timer armed by the login (6 hours) stays untouched.
      if (clock_->AwaitWaiters(1, 20ms)) {
        auto waits = clock_->PendingWaits();
        if (!waits.empty() && waits.front() < 1h) auth::testing::Step(*clock_, done);
      }
    }
    return run.get();
  }

  std::ostringstream out_;
  std::shared_ptr<auth::ManualClock> clock_ = std::make_shared<auth::ManualClock>();
};

TEST_F(ConsoleTest, LoginOnABoundDeviceOnlySaysSo) {
  StoreLogin(3600s, clock_);
  ASSERT_TRUE(Login(*config_, Options()));
  EXPECT_EQ(out_.str(), "✓ Device is already authenticated!\n");
  EXPECT_EQ(SystemctlCalls(), "");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ConsoleTest, LoginShowsTheInstructionsThenSetsUpTheUnit) {
  server_.Script({{kCode, {CodeReply("https://corvane.example/device?code=ABCD-EFGH", 900)}},
                  {kToken, {Reply(400, {{"error", "authorization_pending"}}), Granted("acc.ess.one")}}});
  auto st = RunLogin();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(),
            "\nDevice Authorization Required\n"
            "Please complete the authorization process:\n\n"
            "1. Visit: https://corvane.example/device?code=ABCD-EFGH\n"
            "   (This link includes your user code)\n\n"
            "Code expires in 15 minutes\n"
            "Waiting for authorization...\n\n"
            "\n✓ Device authorization completed successfully!\n"
            "✓ Corvane Agent service has been configured and started.\n\n");
  EXPECT_EQ(SystemctlCalls(), "enable corvane-agent\nrestart corvane-agent\n");
  EXPECT_EQ(*Ring()->Get(auth::kAccessTokenKey), "acc.ess.one");
}

TEST_F(ConsoleTest, InstructionsWithoutACompleteAddress) {
  std::ostringstream out;
  displayAuthorizationInstructions(out, {"dc", "ABCD-EFGH", "https://corvane.example/device", "", 899, 5},
                                   false);
  EXPECT_EQ(out.str(),
            "\nDevice Authorization Required\n"
            "Please complete the authorization process:\n\n"
            "1. Visit: https://corvane.example/device\n"
            "2. Enter this code: ABCD-EFGH\n\n"
            "Code expires in 14 minutes\n"
            "Waiting for authorization...\n\n");
  std::ostringstream colored;
  displayAuthorizationInstructions(colored, {"dc", "ABCD-EFGH", "https://corvane.example/device", "", 900, 5},
                                   true);
  EXPECT_NE(colored.str().find("\x1b[36;1mDevice Authorization Required\x1b[0m"), std::string::npos);
  EXPECT_NE(colored.str().find("2. Enter this code: \x1b[33;1mABCD-EFGH\x1b[0m"), std::string::npos);
}

TEST_F(ConsoleTest, LoginFailures) {
  struct Case {
    const char* name;
    json routes;
    const char* fail_verb;  // systemctl verb that fails, or null
    std::string error;
    std::string systemctl;
    bool success_lines;
  } cases[] = {
      {"cloud refuses",
       {{kCode, {Reply(503, json::object())}}},
       nullptr,
       "failed to start device authorization: auth error [network]: failed to get device code",
       "",
       false},
      {"code expires",
       {{kCode, {CodeReply("", 1)}}, {kToken, {Reply(400, {{"error", "authorization_pending"}})}}},
       nullptr,
       "failed to complete authentication: device authorization expired",
       "",
       false},
      {"user denies",
       {{kCode, {CodeReply("", 900)}}, {kToken, {Reply(400, {{"error", "access_denied"}})}}},
       nullptr,
       "failed to complete authentication: failed to get tokens: access_denied: ",
       "",
       false},
      {"enable fails",
       {{kCode, {CodeReply("", 900)}}, {kToken, {Granted("acc.ess.one")}}},
       "FAKE_SYSTEMCTL_FAIL_ENABLE",
       "failed to setup systemd service: failed to enable service: exit status 1",
       "enable corvane-agent\n",
       true},
      {"restart fails",
       {{kCode, {CodeReply("", 900)}}, {kToken, {Granted("acc.ess.one")}}},
       "FAKE_SYSTEMCTL_FAIL_RESTART",
       "failed to setup systemd service: failed to start service: exit status 1",
       "enable corvane-agent\nrestart corvane-agent\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reset();
    std::filesystem::remove(systemctl_log_);
    std::filesystem::remove_all(config_->SecretsDir);
    std::filesystem::create_directories(config_->SecretsDir);
    out_.str("");
    if (c.fail_verb) Set(c.fail_verb, "1");
    server_.Script(c.routes);
    auto st = RunLogin();
    if (c.fail_verb) Unset(c.fail_verb);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(SystemctlCalls(), c.systemctl);
    // The success lines come before the unit commands, so they show even when those fail.
    EXPECT_EQ(
        out_.str().find("✓ Corvane Agent service has been configured and started.") != std::string::npos,
        c.success_lines);
  }
}

// A variable set (or, with nullptr, unset) for one scope, whatever the machine had.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    value ? ::setenv(name_.c_str(), value, 1) : ::unsetenv(name_.c_str());
  }
  ~ScopedVariable() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST_F(ConsoleTest, TerminalGetsColoursAndASpinnerThatIsErased) {
  const ScopedVariable term("TERM", "xterm-256color");  // the machine's may be dumb
  const ScopedVariable no_color("NO_COLOR", nullptr);
  server_.Script({{kCode, {CodeReply("", 900)}}, {kToken, {Granted("acc.ess.one")}}});
  ASSERT_TRUE(RunLogin(true));
  std::string text = out_.str();
  EXPECT_NE(text.find("\x1b[?25l"), std::string::npos);  // cursor hidden while it turns
  EXPECT_NE(text.find("\r⠋ "), std::string::npos);       // first frame
  EXPECT_NE(text.find("\r\x1b[K\x1b[?25h\n\x1b[32;1m✓ Device authorization completed successfully!"),
            std::string::npos);  // erased before the result
  EXPECT_NE(text.find("\x1b[36;1mhttps://corvane.example/device\x1b[0m"), std::string::npos);

  out_.str("");
  Set("NO_COLOR", "1");
  ASSERT_TRUE(Logout(*config_, Options(true)));
  EXPECT_EQ(out_.str(),
            "✓ Device logged out successfully!\n✓ All authentication tokens have been removed.\n"
            "✓ Corvane Agent service has been stopped.\n");
}

TEST_F(ConsoleTest, LogoutOfABoundDeviceRevokesClearsAndStopsTheUnitEvenWhenStopFails) {
  for (bool stop_fails : {false, true}) {
    SCOPED_TRACE(stop_fails);
    server_.Reset();
    std::filesystem::remove(systemctl_log_);
    out_.str("");
    StoreLogin(3600s, clock_);
    if (stop_fails) Set("FAKE_SYSTEMCTL_FAIL_STOP", "3");
    ASSERT_TRUE(Logout(*config_, Options()));
    EXPECT_EQ(out_.str(),
              "✓ Device logged out successfully!\n✓ All authentication tokens have been removed.\n"
              "✓ Corvane Agent service has been stopped.\n");
    EXPECT_EQ(SystemctlCalls(), "stop corvane-agent\n");
    EXPECT_TRUE(Ring()->List()->empty());
    EXPECT_EQ(server_.RequestsTo("POST", "/v1/oauth2/device/revoke").size(), 2u);
  }
}

TEST_F(ConsoleTest, LogoutOfAnExpiredLoginChangesNothing) {
  StoreLogin(60s, clock_);
  auto before = Ring()->List();
  ASSERT_TRUE(Logout(*config_, Options()));
  EXPECT_EQ(out_.str(), "ℹ Device is already logged out.\n");
  EXPECT_EQ(Ring()->List()->size(), before->size());
  EXPECT_EQ(SystemctlCalls(), "");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ConsoleTest, KeyringThatCannotBeOpened) {
  std::filesystem::remove_all(config_->SecretsDir);
  auto st = Login(*config_, Options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("could not initialize keychain: failed to write key file: ", 0), 0u)
      << st.error().Message();
  EXPECT_EQ(Logout(*config_, Options()).error().Message().rfind("could not initialize keychain: ", 0), 0u);
}

TEST_F(ConsoleTest, SystemctlRunsWithAnArgumentListFromPath) {
  EXPECT_TRUE(RunSystemctl("enable"));
  Set("FAKE_SYSTEMCTL_FAIL_STOP", "4");
  EXPECT_EQ(RunSystemctl("stop").error().Message(), "exit status 4");
  EXPECT_TRUE(RunSystemctl("x; touch " + root_ + "/owned"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/owned"));  // no shell ever sees the argument
  EXPECT_EQ(SystemctlCalls(),
            "enable corvane-agent\nstop corvane-agent\nx; touch " + root_ + "/owned corvane-agent\n");
  Set("PATH", root_ + "/empty");
  EXPECT_EQ(RunSystemctl("enable").error().Message(),
            "exec: \"systemctl\": executable file not found in $PATH");
}

// The commands as real processes, on the real clock (one poll takes the 5-second floor).
class ConsoleProcessTest : public providers::testing::AuthFixture {
 protected:
  corvane::testing::ProcessResult Run(const std::string& command,
                                      std::map<std::string, std::string> extra = {}) {
    corvane::testing::ProcessOptions o;
    o.argv = {CORVANE_AGENT_BINARY, command};
    o.env = {{"HOME", home_},
             {"PATH", bin_ + ":/usr/bin:/bin"},
             {"XDG_CONFIG_DIRS", root_ + "/etc/xdg"},
             {"XDG_DATA_DIRS", root_ + "/usr/share"},
             {"XDG_RUNTIME_DIR", root_ + "/run"},
             {"TMPDIR", root_ + "/tmp"},
             {"CORVANE_API_HOST", "127.0.0.1"},
             {"CORVANE_API_PORT", server_.PortText()},
             {"FAKE_SYSTEMCTL_LOG", systemctl_log_}};
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = root_ + "/work";
    return corvane::testing::RunProcess(o, 60s);
  }
};

TEST_F(ConsoleProcessTest, LoginCompletesAndRestartsTheUnit) {
  server_.Script({{kCode, {CodeReply("", 900)}}, {kToken, {Granted("acc.ess.one")}}});
  auto r = Run("login");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The console's own block, after the settings report and the log lines.
  EXPECT_NE(r.out.find("\nDevice Authorization Required\n"
                       "Please complete the authorization process:\n\n"
                       "1. Visit: https://corvane.example/device\n"
                       "2. Enter this code: ABCD-EFGH\n\n"
                       "Code expires in 15 minutes\n"
                       "Waiting for authorization...\n\n"
                       "\n✓ Device authorization completed successfully!\n"
                       "✓ Corvane Agent service has been configured and started.\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("Successfully enabled corvane-agent service"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Successfully started corvane-agent service"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("acc.ess.one"), std::string::npos);
  EXPECT_EQ(r.err.find("DC-1"), std::string::npos);
  EXPECT_EQ(SystemctlCalls(), "enable corvane-agent\nrestart corvane-agent\n");
}

TEST_F(ConsoleProcessTest, LoginEndsWithStatusOneWhenTheCodeExpires) {
  server_.Script({{kCode, {CodeReply("", 1)}}, {kToken, {Reply(400, {{"error", "authorization_pending"}})}}});
  auto r = Run("login");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Code expires in 0 minutes\n"), std::string::npos);
  const std::string last = "\nfailed to complete authentication: device authorization expired\n";
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
  EXPECT_TRUE(server_.Requests().size() ==
              1u);  // the device-code request only: expiry found at the first tick
  EXPECT_EQ(SystemctlCalls(), "");
}

TEST_F(ConsoleProcessTest, LogoutSucceedsWhenTheUnitCannotBeStopped) {
  StoreLogin(3600s);
  auto r = Run("logout", {{"FAKE_SYSTEMCTL_FAIL_STOP", "5"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ Device logged out successfully!\n✓ All authentication tokens have been removed.\n"
                       "✓ Corvane Agent service has been stopped.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("Failed to stop service: exit status 5"), std::string::npos) << r.err;
  EXPECT_TRUE(Ring()->List()->empty());
}

}  // namespace
}  // namespace corvane::application
