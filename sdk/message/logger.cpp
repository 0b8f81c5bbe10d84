#include "message/logger.h"

#include <utility>

namespace corvane::message {

Logger::Logger() : fields_(std::make_shared<const base::Fields>()) {}

Logger::Logger(std::shared_ptr<LogSink> sink)
    : sink_(std::move(sink)), fields_(std::make_shared<const base::Fields>()) {}

Logger Logger::WithField(std::string key, base::FieldValue value) const {
  return WithFields(base::Fields{{std::move(key), std::move(value)}});
}

Logger Logger::WithFields(const base::Fields& fields) const {
  auto merged = std::make_shared<base::Fields>(*fields_);
  for (const auto& [k, v] : fields) (*merged)[k] = v;
  Logger out(*this);
  out.fields_ = std::move(merged);
  return out;
}

Logger Logger::WithError(const base::Error& err) const { return WithField("error", err); }

bool Logger::Enabled(LogLevel level) const { return sink_ && sink_->Enabled(level); }

void Logger::Log(LogLevel level, std::string_view message) const {
  if (Enabled(level)) sink_->Write(level, message, *fields_);
}

}  // namespace corvane::message
