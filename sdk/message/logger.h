// The SDK's logging seam: levelled lines with named fields, written to a sink that the program
// supplies (the agent adapts its structured logger to it). Without a sink, nothing is written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/field_value.h"

namespace corvane::message {

enum class LogLevel { kError, kWarn, kInfo, kDebug, kTrace };

// Where lines go. Thread-safe; Write must not call back into the SDK.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Write(LogLevel level, std::string_view message, const base::Fields& fields) = 0;
};

// A sink with fields of its own: cheap to copy; every copy writes to the same sink.
class Logger {
 public:
  // A logger that writes nowhere.
  Logger();
  explicit Logger(std::shared_ptr<LogSink> sink);

  Logger WithField(std::string key, base::FieldValue value) const;
  Logger WithFields(const base::Fields& fields) const;
  // The field "error" with the error.
  Logger WithError(const base::Error& err) const;

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view message) const;
  void Trace(std::string_view message) const { Log(LogLevel::kTrace, message); }
  void Debug(std::string_view message) const { Log(LogLevel::kDebug, message); }
  void Info(std::string_view message) const { Log(LogLevel::kInfo, message); }
  void Warn(std::string_view message) const { Log(LogLevel::kWarn, message); }
  void Error(std::string_view message) const { Log(LogLevel::kError, message); }

 private:
  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<const base::Fields> fields_;
};

}  // namespace corvane::message
