// The structured logger: a message with named fields at a level, hooks, and text outputs.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/field_value.h"
#include "base/time_text.h"

namespace corvane::logging {

// From the most to the least severe.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" otherwise.
std::string_view LevelName(Level level);
// Letters in any case; "warn" reads as warning. An unknown name is an error naming it.
base::Result<Level> ParseLevel(std::string_view text);
std::vector<Level> AllLevels();

// One log entry as hooks see it. The fields are shared and read-only.
struct Entry {
  base::SystemTime time;
  Level level = Level::kInfo;
  std::string message;
  std::shared_ptr<const base::Fields> fields;  // never null
};

// Called for every entry of one of its levels, before the entry's line is written, outside the
// logger's lock. Fire must be cheap; it runs on the logging thread. Levels() is read once, when
// the hook is added.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual base::Status Fire(const Entry& entry) = 0;
};

// A destination of formatted lines (standard output, the log file, a test buffer). The logger
// calls Write for one line at a time per output; lines to different outputs may be written at
// the same time.
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Status Write(std::string_view line) = 0;
  // True for an output that takes plain lines (no colour, the "time=... level=..." form) even
  // when the logger colours: a file.
  virtual bool Plain() const { return false; }
};

// Standard output (fd 1) and standard error (fd 2), unbuffered: one write(2) per line.
std::shared_ptr<Output> StdoutOutput();
std::shared_ptr<Output> StderrOutput();

// How lines look.
enum class TimeStyle {
  kLocalOffset,  // process logger: local time, whole seconds, numeric offset
  kStandard,     // standard logger: UTC "Z" seconds in plain lines, seconds since start in colour
};

struct LoggerOptions {
  Level level = Level::kInfo;
  bool color = false;
  TimeStyle time_style = TimeStyle::kLocalOffset;
  std::vector<std::shared_ptr<Output>> outputs;
};

// Shared state of one logger: level, outputs, formatter and hooks. Thread-safe.
class LoggerCore {
 public:
  explicit LoggerCore(LoggerOptions options);

  void SetLevel(Level level);
  Level GetLevel() const;
  void SetColor(bool color);
  void SetTimeStyle(TimeStyle style);
  void SetOutputs(std::vector<std::shared_ptr<Output>> outputs);
  void AddHook(std::shared_ptr<Hook> hook);

  bool Enabled(Level level) const;
  // Level filter, hooks in order, then one formatted line to each output. Each output is written
  // on its own: a failing one gets a short notice on standard error and does not stop the others.
  // The line is formatted once, into a buffer of the formatting thread; no lock of the core is held
  // over the hooks or the writes, only each output's own while it takes the line.
  //
  // Hooks always run on the calling thread. On a thread that called DeferLinesOfThisThread the
  // line is formatted and written by the core's writer thread instead, in the order logged; the
  // writer starts with the first such line and ends after kWriterIdle without one. Its queue holds
  // kQueuedLines: when it is full, a line at error or above is written on the calling thread
  // after all (never lost), a lower one is dropped and counted, and the writer says how many on
  // standard error once it has room again.
  void Log(Level level, std::string message, std::shared_ptr<const base::Fields> fields);
  // Waits until every line queued for the writer so far has been written. The core's end and
  // the process's exit (std::exit, a return from main) do the same.
  void Flush();

  static constexpr std::size_t kQueuedLines = 4096;
  static constexpr std::chrono::seconds kWriterIdle{5};

  // The formatted line of one entry (exposed for tests).
  std::string Format(const Entry& entry) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A logger with fields: cheap to copy; every copy writes through the same core.
class Logger {
 public:
  // The standard logger (standard error, level info, no hooks).
  Logger();
  explicit Logger(std::shared_ptr<LoggerCore> core);

  // Adding fields copies none: a logger keeps its own and points at the one it came from, and the
  // map of all of them is made once, when a line at an enabled level (or Fields) first needs it.
  Logger WithField(std::string key, base::FieldValue value) const;
  Logger WithFields(const base::Fields& fields) const;
  // The field "error" with the error's message.
  Logger WithError(const base::Error& err) const;

  void Log(Level level, std::string message) const;
  void Trace(std::string message) const { Log(Level::kTrace, std::move(message)); }
  void Debug(std::string message) const { Log(Level::kDebug, std::move(message)); }
  void Info(std::string message) const { Log(Level::kInfo, std::move(message)); }
  void Warn(std::string message) const { Log(Level::kWarning, std::move(message)); }
  void Error(std::string message) const { Log(Level::kError, std::move(message)); }
  // Writes the entry, then ends the process with status 1 without clean-up.
  [[noreturn]] void Fatal(std::string message) const;

  template <typename... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kTrace)) Trace(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kDebug)) Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kInfo)) Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kWarning)) Warn(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kError)) Error(fmt::format(f, std::forward<A>(a)...));
  }

  bool Enabled(Level level) const;
  // All fields, the latest value of a key winning; the same map for every call on this logger.
  const base::Fields& Fields() const;
  const std::shared_ptr<LoggerCore>& Core() const { return core_; }

  struct FieldChain;

 private:
  std::shared_ptr<LoggerCore> core_;
  std::shared_ptr<const FieldChain> fields_;  // never null
};

// Lines logged on the calling thread from now on are formatted and written by their core's writer
// thread (see LoggerCore::Log): for a thread that must not wait for a write, such as a link's I/O
// thread.
void DeferLinesOfThisThread();

// The program-wide standard logger's core (never destroyed).
std::shared_ptr<LoggerCore> StandardCore();
inline Logger StandardLogger() { return Logger(StandardCore()); }

}  // namespace corvane::logging
