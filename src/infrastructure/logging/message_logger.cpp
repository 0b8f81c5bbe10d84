#include "infrastructure/logging/message_logger.h"

#include <memory>
#include <string>

namespace corvane::logging {
namespace {

Level LevelOf(message::LogLevel level) {
  switch (level) {
    case message::LogLevel::kError:
      return Level::kError;
    case message::LogLevel::kWarn:
      return Level::kWarning;
    case message::LogLevel::kInfo:
      return Level::kInfo;
    case message::LogLevel::kDebug:
      return Level::kDebug;
    case message::LogLevel::kTrace:
      break;
  }
  return Level::kTrace;
}

class Sink final : public message::LogSink {
 public:
  explicit Sink(Logger logger) : logger_(std::move(logger)) {}
  bool Enabled(message::LogLevel level) const override { return logger_.Enabled(LevelOf(level)); }
  void Write(message::LogLevel level, std::string_view text, const base::Fields& fields) override {
    logger_.WithFields(fields).Log(LevelOf(level), std::string(text));
  }

 private:
  const Logger logger_;
};

}  // namespace

message::Logger MessageLogger(const Logger& logger) {
  return message::Logger(std::make_shared<Sink>(logger));
}

}  // namespace corvane::logging
