// Test helpers for the stream folders: a logger that records entries, and a recording reader.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "domain/media/stream/media_consumer.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::testing {

struct LoggedEntry {
  logging::Level level;
  std::string message;
  base::Fields fields;
};

// Records every entry; outputs nothing.
class CaptureHook : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  base::Status Fire(const logging::Entry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back({e.level, e.message, *e.fields});
    cv_.notify_all();
    return base::Ok();
  }
  std::vector<LoggedEntry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<LoggedEntry> With(const std::string& message) const {
    std::vector<LoggedEntry> out;
    for (auto& e : Entries()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  // Waits (bounded) until an entry with `message` exists.
  bool WaitFor(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& e : entries_) {
        if (e.message == message) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LoggedEntry> entries_;
};

struct TestLog {
  std::shared_ptr<CaptureHook> hook = std::make_shared<CaptureHook>();
  logging::Logger logger;
  TestLog() {
    logging::LoggerOptions o;
    o.level = logging::Level::kTrace;
    auto core = std::make_shared<logging::LoggerCore>(o);
    core->AddHook(hook);
    logger = logging::Logger(core);
  }
};

// A reader that records the units it receives; `gate` (when set) runs before each unit is kept.
class RecordingReader : public stream::MediaConsumer {
 public:
  RecordingReader(std::shared_ptr<const description::Media> media, std::shared_ptr<format::Format> format)
      : media_(std::move(media)), format_(std::move(format)) {}

  std::shared_ptr<format::Format> Format() const override { return format_; }
  std::shared_ptr<const description::Media> Media() const override { return media_; }
  base::Status Process(const std::shared_ptr<const unit::Unit>& unit) override {
    if (gate) {
      if (auto s = gate(*unit); !s) return s;
    }
    std::lock_guard lock(mu_);
    units_.push_back(unit);
    cv_.notify_all();
    return base::Ok();
  }

  std::vector<std::shared_ptr<const unit::Unit>> Units() const {
    std::lock_guard lock(mu_);
    return units_;
  }
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return units_.size() >= n; });
  }

  std::function<base::Status(const unit::Unit&)> gate;

 private:
  std::shared_ptr<const description::Media> media_;
  std::shared_ptr<format::Format> format_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const unit::Unit>> units_;
};

}  // namespace corvane::media::testing
