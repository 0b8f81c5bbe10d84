// The command-line front end: the command tree, logging set-up and each command's action.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process_lock.h"
#include "infrastructure/config/config.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/loki_hook.h"
#include "infrastructure/logging/memory_hook.h"

namespace corvane::cli {

class CLI {
 public:
  explicit CLI(std::shared_ptr<config::Config> config) : config_(std::move(config)) {}

  // Builds the command tree, parses `argv` and runs the selected command; returns the exit status.
  int Execute(int argc, char** argv);

 private:
  void setupLogging();
  int runAgent();
  int runLogin();
  int runLogout();
  int showVersion();
  int showPaths(const std::vector<std::string>& args, bool detailed, bool xdg);
  int runCleanup(bool force, bool dry_run, bool keep_config);

  std::shared_ptr<config::Config> config_;
  std::optional<logging::Logger> logger_;
  std::shared_ptr<logging::MemoryHook> memory_hook_;
  std::shared_ptr<logging::LokiHook> remote_hook_;
  std::string log_level_;
  // Held by the running agent until the process ends: one agent per store and keyring.
  std::optional<base::ProcessLock> agent_lock_;
};

}  // namespace corvane::cli
