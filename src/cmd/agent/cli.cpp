#include "cmd/agent/cli.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include "application/application.h"
#include "application/console_auth.h"
#include "base/process.h"
#include "infrastructure/logging/loki_hook.h"
#include "infrastructure/logging/setup.h"

namespace corvane::cli {

namespace {

// In the data directory, beside the store and the keyring it guards.
constexpr const char* kAgentLockFile = "corvane-agent.lock";

constexpr const char* kPathsLongHelp =
    "Show configuration paths and how files are resolved.\n"
    "\n"
    "Examples:\n"
    "  corvane-agent paths                    # Show basic paths\n"
    "  corvane-agent paths --detailed         # Show detailed debug info\n"
    "  corvane-agent paths --xdg             # Show XDG environment\n"
    "  corvane-agent paths corvane.db        # Show how corvane.db is resolved";

std::string DefaultLogLevel() {
  const char* v = std::getenv("LOG_LEVEL");
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string("info");
}

}  // namespace

int CLI::Execute(int argc, char** argv) {
  ::CLI::App app{"Corvane Agent is a software package for managing your devices...", "corvane-agent"};
  // Options of the root are accepted after any subcommand too.
  app.fallthrough();
  log_level_ = DefaultLogLevel();
  app.add_option("--log-level", log_level_, "Set log level (trace, debug, info, warn, error)")
      ->capture_default_str();

  std::vector<std::string> ignored;
  auto* login = app.add_subcommand("login", "Login and authenticate the device");
  login->add_option("args", ignored);
  auto* logout = app.add_subcommand("logout", "Logout and remove all authentication tokens");
  logout->add_option("args", ignored);

  std::vector<std::string> paths_args;
  bool detailed = false;
  bool xdg = false;
  auto* paths = app.add_subcommand("paths", "Show configuration paths and file resolution");
  paths->footer(kPathsLongHelp);
  paths->add_option("filename", paths_args);
  paths->add_flag("--detailed", detailed, "Show detailed path resolution debug");
  paths->add_flag("--xdg", xdg, "Show XDG environment information");

  auto* version = app.add_subcommand("version", "Print the version number of Corvane Agent");
  version->add_option("args", ignored);

  bool force = false;
  bool dry_run = false;
  bool keep_config = false;
  auto* cleanup =
      app.add_subcommand("cleanup", "Remove all application data, cache, logs, and configuration");
  cleanup->add_option("args", ignored);
  cleanup->add_flag("--force", force, "Skip confirmation prompt");
  cleanup->add_flag("--dry-run", dry_run, "Show what would be deleted");
  cleanup->add_flag("--keep-config", keep_config, "Keep configuration files");

  try {
    app.parse(argc, argv);
  } catch (const ::CLI::ParseError& e) {
    // The parser's report, on standard error: the error's text and where to find help. Help and
    // other reports that end with success go to standard output.
    int code = app.exit(e);
    if (e.get_exit_code() == 0) return code;
    return 1;
  }

  setupLogging();
  if (login->parsed()) return runLogin();
  if (logout->parsed()) return runLogout();
  if (paths->parsed()) return showPaths(paths_args, detailed, xdg);
  if (version->parsed()) return showVersion();
  if (cleanup->parsed()) return runCleanup(force, dry_run, keep_config);
  return runAgent();
}

void CLI::setupLogging() {
  if (logger_) return;
  logging::LoggerSettings settings;
  settings.log_dir = config_->LogDir;
  settings.level = log_level_;
  auto setup = logging::SetupLogger(settings);
  if (!setup) {
    std::cerr << "Failed to setup logger: " << setup.error().Message() << "\n";
    base::ExitProcess(1);
  }
  logger_ = setup->root;
  memory_hook_ = setup->memory_hook;
  const auto& env = config_->GetEnv();
  remote_hook_ = logging::RegisterLokiHook(*logger_, env.Get("CORVANE_LOKI_HOST"),
                                           env.Get("CORVANE_LOKI_PORT"), config_->Version);
  logger_->WithField("version", config_->Version)
      .WithField("log_level", log_level_)
      .Debug("Logger initialized successfully");
}

int CLI::runAgent() {
  logger_->Info("Starting Corvane Agent");
  // Before anything starts: a second agent on the same directories would run a second cloud link
  // over the same store and keyring. The commands run beside the agent and take no lock.
  const std::string lock_path = config_->DataDir + "/" + kAgentLockFile;
  auto lock = base::ProcessLock::Acquire(lock_path);
  if (!lock) {
    const std::string text =
        base::Is(lock.error(), base::ErrLockHeld())
            ? fmt::format("another corvane-agent is already running (lock held on {})", lock_path)
            : lock.error().Message();
    logger_->Error(text);
    std::cout << text << "\n";
    return 1;
  }
  agent_lock_.emplace(std::move(*lock));
  application::ApplicationOptions options;
  options.notifier = base::ServiceNotifier::FromEnvironment();
  auto app = application::NewAgentApplication(*logger_, config_, memory_hook_, std::move(options));
  if (auto st = app->Initialize(); !st) {
    logger_->WithError(st.error()).Error("Failed to initialize application");
    return 1;
  }
  if (auto st = app->Run(); !st) {
    logger_->WithError(st.error()).Error("Failed to run application");
    return 1;
  }
  // The stop lines reach the log server too.
  if (remote_hook_) remote_hook_->Close();
  return 0;
}

int CLI::runLogin() {
  logger_->Info("Starting login process");
  if (auto st = application::Login(*config_); !st) {
    logger_->WithError(st.error()).Error("Login failed");
    std::cout << st.error().Message() << "\n";
    return 1;
  }
  logger_->Info("Login completed successfully");
  return 0;
}

int CLI::runLogout() {
  logger_->Info("Starting logout process");
  if (auto st = application::Logout(*config_); !st) {
    logger_->WithError(st.error()).Error("Logout failed");
    std::cout << st.error().Message() << "\n";
    return 1;
  }
  logger_->Info("Logout completed successfully");
  return 0;
}

int CLI::showVersion() {
  logger_->Debug("Showing version information");
  std::cout << "Corvane Agent version: " << config_->Version << "\n";
  return 0;
}

int CLI::showPaths(const std::vector<std::string>& args, bool detailed, bool xdg) {
  config::ShowPathsCommand(*config_, args, detailed, xdg, std::cout, *logger_);
  return 0;
}

int CLI::runCleanup(bool force, bool dry_run, bool keep_config) {
  return config::RunCleanupCommand(*config_, force, dry_run, keep_config, std::cin, std::cout);
}

}  // namespace corvane::cli
