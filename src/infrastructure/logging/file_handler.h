// The rotating log file corvane-agent.log: lazy open, size rotation, retention and gzip backups.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_text.h"
#include "infrastructure/logging/logger.h"

namespace corvane::logging {

inline constexpr std::string_view kLogFileName = "corvane-agent.log";

// Settings of the log file. The defaults are the values the agent uses.
struct FileConfig {
  bool Enabled = true;   // write the log file
  int MaxSize = 100;     // megabytes (of 1,048,576 bytes) before the file is rotated
  int MaxBackups = 5;    // rotated files kept at most (0: no limit)
  int MaxAge = 30;       // days a rotated file is kept at most, by the time in its name (0: no limit)
  bool Compress = true;  // rotated files are compressed with gzip
};

// Owns the log file of one directory. Cheap to copy; copies and the outputs made by Setup share
// one file. Writes are unbuffered (one write(2) per line), so nothing is lost when the process
// ends abruptly. Clean-up and compression of backups run after a rotation on an owned serial
// executor (a thread only while one is pending), joined when the last copy and output are gone;
// they never block a write.
class FileHandler {
 public:
  using Clock = std::function<base::SystemTime()>;

  FileHandler(FileConfig config, std::string log_dir);
  // For tests: `max_bytes` replaces MaxSize, and `clock` gives the time of rotations and the
  // reference for MaxAge.
  FileHandler(FileConfig config, std::string log_dir, std::uint64_t max_bytes, Clock clock);

  // nullptr (and no error) when the file is disabled; otherwise creates the log directory with
  // its parents (0755) and gives the file's output. The file itself opens at the first write.
  base::Result<std::shared_ptr<Output>> Setup();
  // Closes the file when one is open; a later write opens it again.
  base::Status Close();

  struct Metrics {
    std::uint64_t write_count = 0;
    std::uint64_t error_count = 0;
  };
  Metrics GetMetrics() const;

  // Blocks until the background clean-up requested so far has finished.
  void WaitIdle() const;

  const std::string& LogDir() const;
  std::string FilePath() const;

 private:
  friend class fileWriter;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Name of a backup rotated at `t`: "corvane-agent-2025-06-22T16-19-32.123.log" (UTC).
std::string BackupName(base::SystemTime t);

}  // namespace corvane::logging
