// Runs a program as a child process with a controlled environment, for tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"  // TempDir and ReadFile, which callers of this header use

namespace corvane::testing {

struct ProcessOptions {
  std::vector<std::string> argv;           // argv[0] is the program path
  std::map<std::string, std::string> env;  // the whole environment (nothing is inherited)
  std::optional<std::string> stdin_text;   // nullopt: stdin is /dev/null
  std::string cwd;                         // empty: the test's working directory
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// A running child whose standard output and error go to files.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // Standard output so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until standard output contains `text`; false at the time limit or when the child ended.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Waits for the child to end; kills it at the limit (status then reports the kill).
  ProcessResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::optional<int> status_;
};

// The environment of a GStreamer or Python test peer: a fixed PATH, no bytecode files, and HOME and
// XDG_CACHE_HOME passed on so that the plug-in registry cache is not rebuilt for every run.
std::map<std::string, std::string> GStreamerPeerEnvironment();

// Runs to completion.
ProcessResult RunProcess(const ProcessOptions& options,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace corvane::testing
