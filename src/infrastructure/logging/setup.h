// Building the process logger: standard output, the log file, the recent-log ring and the
// optional remote push.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/memory_hook.h"

namespace corvane::logging {

struct LoggerSettings {
  std::string log_dir;  // LogDir of the configuration
  std::string level;    // the log-level text as given
  // Makes the remote-push hook, or returns nullptr when none is configured. May be empty.
  std::function<std::shared_ptr<Hook>()> make_remote_hook;
};

struct LoggerSetup {
  Logger root;  // the process logger with no fields
  std::shared_ptr<MemoryHook> memory_hook;
};

// Builds the process logger: lines to standard output, coloured when it is a terminal, and then
// the log file, plain; hooks the ring (first) and the remote push (second). An unknown level
// is returned as it is; a log-file failure as "failed to configure logging service: ...".
base::Result<LoggerSetup> SetupLogger(const LoggerSettings& settings);

// The terminal test on given inputs: a terminal on standard output whose TERM is not "dumb".
bool TerminalDecision(bool stdout_is_terminal, std::string_view term);
// The terminal test on this process: colour goes to standard output only then (the log file is
// always plain).
bool RunsInTerminal();

}  // namespace corvane::logging
