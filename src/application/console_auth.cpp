#include "application/console_auth.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "application/providers/keyring_provider.h"
#include "base/child_process.h"
#include "base/task.h"
#include "corvane/build_info.h"
#include "infrastructure/logging/logger.h"

namespace corvane::application {

namespace {

constexpr const char* kUnit = "corvane-agent";
constexpr const char* kGreen = "32;1";
constexpr const char* kCyan = "36;1";
constexpr const char* kYellow = "33;1";

class Painter {
 public:
  explicit Painter(bool enabled) : enabled_(enabled) {}
  std::string operator()(const char* attr, std::string_view text) const {
    if (!enabled_) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", attr, text);
  }

 private:
  bool enabled_;
};

struct Console {
  std::ostream& out;
  bool terminal;
  bool color;
};

Console MakeConsole(const ConsoleOptions& options) {
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  bool terminal = options.terminal.value_or(options.out == nullptr && ::isatty(STDOUT_FILENO) == 1);
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  bool color = terminal && (no_color == nullptr || *no_color == '\0') &&
               !(term != nullptr && std::string_view(term) == "dumb");
  return Console{out, terminal, color};
}

struct Session {
  logging::Logger logger;
  std::shared_ptr<auth::AuthService> service;
};

// Opens the keyring and builds the command's own account service. The console logger is the
// standard one (standard error, level info), so the service's debug lines stay hidden.
base::Result<Session> SetUp(const config::Config& config, const ConsoleOptions& options,
                            const char* component) {
  auto ring = providers::LoadKeyring(config);
  if (!ring) return base::Fail(base::Wrap(ring.error(), "could not initialize keychain"));
  logging::Logger logger = logging::StandardLogger().WithField("component", component);
  const auto& env = config.GetEnv();
  auto service = auth::AuthService::NewAuthService(logger, *ring, env.Get("CORVANE_API_HOST"),
                                                   env.Get("CORVANE_API_PORT"), options.auth);
  return Session{logger, std::move(service)};
}

// The spinner on a task of its own, only on a terminal; stopped and erased before returning.
base::Status pollForTokenWithSpinner(const base::Context& ctx, auth::AuthService& service,
                                     const auth::DeviceCodeResponse& response, const Console& console) {
  base::Task spinner;
  if (console.terminal) {
    console.out << "\x1b[?25l" << std::flush;  // hide the cursor while it turns
    spinner = base::Task("login-spinner", [&console](std::stop_token stop) {
      static constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
      std::mutex mu;
      std::condition_variable_any cv;
      for (std::size_t i = 0; !stop.stop_requested(); ++i) {
        console.out << "\r" << kFrames[i % std::size(kFrames)] << " " << std::flush;
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
      }
    });
  }
  auto result = service.CompleteAuthentication(ctx, &response);
  if (console.terminal) {
    spinner.RequestStop();
    spinner.Join();
    console.out << "\r\x1b[K\x1b[?25h" << std::flush;
  }
  return result;
}

base::Status setupSystemdService() {
  logging::Logger log = logging::StandardLogger();
  if (auto st = RunSystemctl("enable"); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to enable service: {}", st.error().Message()), st.error()));
  }
  log.Info("Successfully enabled corvane-agent service");
  if (auto st = RunSystemctl("restart"); !st) {
    return base::Fail(
        base::Error::WithCause(fmt::format("failed to start service: {}", st.error().Message()), st.error()));
  }
  log.Info("Successfully started corvane-agent service");
  return base::Ok();
}

void stopSystemdService() {
  logging::Logger log = logging::StandardLogger();
  if (auto st = RunSystemctl("stop"); !st) {
    log.Warn(fmt::format("Failed to stop service: {}", st.error().Message()));
    return;
  }
  log.Info("Successfully stopped corvane-agent service");
}

}  // namespace

base::Status RunSystemctl(const std::string& verb) {
  // Like a program run without attached output: its text does not mix into the console's.
  return base::RunProgramChecked(base::Context::Background(), "systemctl", {verb, kUnit});
}

void displayAuthorizationInstructions(std::ostream& out, const auth::DeviceCodeResponse& response,
                                      bool color) {
  Painter paint(color);
  out << "\n" << paint(kCyan, "Device Authorization Required") << "\n";
  out << "Please complete the authorization process:\n\n";
  if (!response.verification_uri_complete.empty()) {
    out << "1. Visit: " << paint(kCyan, response.verification_uri_complete) << "\n";
    out << "   (This link includes your user code)\n\n";
  } else {
    out << "1. Visit: " << paint(kCyan, response.verification_uri) << "\n";
    out << "2. Enter this code: " << paint(kYellow, response.user_code) << "\n\n";
  }
  out << fmt::format("Code expires in {} minutes\n", response.expires_in / 60);
  out << "Waiting for authorization...\n\n";
  out.flush();
}

base::Status Login(const config::Config& config) { return Login(config, ConsoleOptions{}); }

base::Status Login(const config::Config& config, const ConsoleOptions& options) {
  Console console = MakeConsole(options);
  Painter paint(console.color);
  auto session = SetUp(config, options, "signin");
  if (!session) return base::Fail(session.error());
  auth::AuthService& service = *session->service;

  if (service.IsAuthenticated()) {
    console.out << paint(kGreen, "✓ Device is already authenticated!") << "\n" << std::flush;
    return base::Ok();
  }
  auto code = service.StartDeviceAuthorization();
  if (!code) {
    base::Error failed = base::Wrap(code.error(), "failed to start device authorization");
    if (build::IsDefaultAPIHost(config.GetEnv().Get("CORVANE_API_HOST"))) {
      failed =
          base::Error::WithCause(fmt::format("{}\n{}", failed.Message(), build::kUnsetAPIHostHint), failed);
    }
    return base::Fail(failed);
  }
  displayAuthorizationInstructions(console.out, *code, console.color);

  // Only the code's expiry or a refusal ends the wait.
  if (auto st = pollForTokenWithSpinner(base::Context::Background(), service, *code, console); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to complete authentication"));
  }
  console.out << "\n" << paint(kGreen, "✓ Device authorization completed successfully!") << "\n";
  console.out << paint(kGreen, "✓ Corvane Agent service has been configured and started.") << "\n\n"
              << std::flush;

  if (auto st = setupSystemdService(); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to setup systemd service: {}", st.error().Message()), st.error()));
  }
  return base::Ok();
}

base::Status Logout(const config::Config& config) { return Logout(config, ConsoleOptions{}); }

base::Status Logout(const config::Config& config, const ConsoleOptions& options) {
  Console console = MakeConsole(options);
  Painter paint(console.color);
  auto session = SetUp(config, options, "logout");
  if (!session) return base::Fail(session.error());
  auth::AuthService& service = *session->service;

  if (!service.IsAuthenticated()) {
    // Tokens that merely expired stay where they are, and the unit keeps running.
    console.out << paint(kYellow, "ℹ Device is already logged out.") << "\n" << std::flush;
    return base::Ok();
  }
  if (auto st = service.Logout(); !st) return base::Fail(base::Wrap(st.error(), "failed to logout"));
  stopSystemdService();
  console.out << paint(kGreen, "✓ Device logged out successfully!") << "\n";
  console.out << paint(kGreen, "✓ All authentication tokens have been removed.") << "\n";
  console.out << paint(kGreen, "✓ Corvane Agent service has been stopped.") << "\n" << std::flush;
  return base::Ok();
}

}  // namespace corvane::application
