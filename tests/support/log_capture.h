// A logger whose lines tests can read. Header-only: it needs the logging library, which the test
// binaries that include it link already.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/logging/logger.h"

namespace corvane::testing {

// Keeps every written line. Thread-safe.
class CaptureOutput : public logging::Output {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return base::Ok();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() const {
    std::string out;
    for (const auto& line : Lines()) out += line;
    return out;
  }
  // True when some line holds `text`.
  bool Has(std::string_view text) const { return Count(text) > 0; }
  // Lines that hold `text`.
  int Count(std::string_view text) const { return static_cast<int>(Count({text})); }
  // Lines that hold every one of `parts`.
  std::size_t Count(std::initializer_list<std::string_view> parts) const {
    std::size_t n = 0;
    for (const auto& line : Lines()) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger at trace level that writes to `out` only.
inline logging::Logger CaptureLogger(const std::shared_ptr<CaptureOutput>& out) {
  logging::LoggerOptions options;
  options.level = logging::Level::kTrace;
  options.outputs = {out};
  return logging::Logger(std::make_shared<logging::LoggerCore>(options));
}

// A trace-level logger with its captured lines.
class CapturedLog {
 public:
  CapturedLog() : output_(std::make_shared<CaptureOutput>()), logger_(CaptureLogger(output_)) {}

  // The readers first wait for lines that a deferring thread (a link's I/O thread) logged so far.
  const logging::Logger& logger() const { return logger_; }
  const std::shared_ptr<CaptureOutput>& output() const { return output_; }
  std::vector<std::string> Lines() const { return Flushed().Lines(); }
  bool Has(std::string_view text) const { return Flushed().Has(text); }
  int Count(std::string_view text) const { return Flushed().Count(text); }
  std::size_t Count(std::initializer_list<std::string_view> parts) const { return Flushed().Count(parts); }
  std::string All() const { return Flushed().All(); }

 private:
  const CaptureOutput& Flushed() const {
    logger_.Core()->Flush();
    return *output_;
  }
  std::shared_ptr<CaptureOutput> output_;
  logging::Logger logger_;
};

}  // namespace corvane::testing
