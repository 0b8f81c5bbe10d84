// Test peers for code over the message client: an in-memory Connection and a log recorder.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/message_logger.h"
#include "message/channel.h"
#include "message/client.h"

namespace corvane::message::testing {

// A Connection whose received frames are pushed by the test and whose sent frames are recorded.
class FakeConnection : public Connection {
 public:
  explicit FakeConnection(std::size_t frame_capacity = 1000)
      : frames_(std::make_shared<Channel<std::string>>(frame_capacity)) {}

  // Queues a received frame; false when the queue is full or ended.
  bool Receive(std::string frame) { return frames_->TrySend(std::move(frame)) == SendResult::kSent; }
  // Ends the frame queue as a link that went away does.
  void EndFrames() { frames_->Close(); }
  // Makes the following sends fail with `err`.
  void FailSends(base::Error err) {
    std::lock_guard lock(mu_);
    send_error_ = std::move(err);
  }

  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int CloseCount() const {
    std::lock_guard lock(mu_);
    return close_count_;
  }
  // Received frames the client has not taken yet.
  std::size_t PendingFrames() const { return frames_->Size(); }

  base::Status Close() override {
    {
      std::lock_guard lock(mu_);
      ++close_count_;
      closed_ = true;
    }
    frames_->Close();
    return base::Ok();
  }
  bool IsClosed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::shared_ptr<Receiver<std::string>> ReadMessage() override { return frames_; }
  base::Status SendTextMessage(const std::string& bytes) override {
    std::lock_guard lock(mu_);
    if (send_error_) return base::Fail(*send_error_);
    sent_.push_back(bytes);
    return base::Ok();
  }

 private:
  std::shared_ptr<Channel<std::string>> frames_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::optional<base::Error> send_error_;
  int close_count_ = 0;
  bool closed_ = false;
};

// A logger at trace level that records every entry.
class LogRecorder {
 public:
  LogRecorder() : store_(std::make_shared<Store>()), core_(std::make_shared<logging::LoggerCore>(Options())) {
    core_->AddHook(std::make_shared<Sink>(store_));
  }

  logging::Logger Logger() const { return logging::Logger(core_); }
  // The same recording, for the message client.
  message::Logger MessageLogger() const { return logging::MessageLogger(Logger()); }

  std::vector<logging::Entry> Entries() const {
    std::lock_guard lock(store_->mu);
    return store_->entries;
  }
  // Entries with this message.
  std::vector<logging::Entry> With(const std::string& message) const {
    std::vector<logging::Entry> out;
    for (const auto& e : Entries()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  std::size_t Count(logging::Level level) const {
    std::size_t n = 0;
    for (const auto& e : Entries()) n += e.level == level;
    return n;
  }
  // A field's text, or nothing.
  static std::optional<std::string> Field(const logging::Entry& e, const std::string& key) {
    auto it = e.fields->find(key);
    if (it == e.fields->end()) return std::nullopt;
    return it->second.Text();
  }
  // True when `text` occurs in any message or field value.
  bool Mentions(const std::string& text) const {
    for (const auto& e : Entries()) {
      if (e.message.find(text) != std::string::npos) return true;
      for (const auto& [k, v] : *e.fields) {
        if (v.Text().find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  static logging::LoggerOptions Options() {
    logging::LoggerOptions options;
    options.level = logging::Level::kTrace;
    return options;
  }
  struct Store {
    std::mutex mu;
    std::vector<logging::Entry> entries;
  };
  class Sink : public logging::Hook {
   public:
    explicit Sink(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
    base::Status Fire(const logging::Entry& entry) override {
      std::lock_guard lock(store_->mu);
      store_->entries.push_back(entry);
      return base::Ok();
    }

   private:
    std::shared_ptr<Store> store_;
  };

  std::shared_ptr<Store> store_;
  std::shared_ptr<logging::LoggerCore> core_;
};

}  // namespace corvane::message::testing
