// Helpers shared by the cloud-link tests.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/logging/logger.h"
#include "infrastructure/websocket/config.h"
#include "peers/fake_cloud.h"
#include "support/subprocess.h"

namespace corvane::websocket::testing {

// Keeps every entry of a logger (all levels), for assertions on messages and fields.
class CaptureHook : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  base::Status Fire(const logging::Entry& entry) override {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    cv_.notify_all();
    return base::Ok();
  }

  std::vector<logging::Entry> With(const std::string& message) const {
    std::lock_guard lock(mu_);
    std::vector<logging::Entry> out;
    for (const auto& e : entries_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  std::size_t Count(const std::string& message) const { return With(message).size(); }
  bool WaitFor(const std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : entries_) {
        if (e.message == message) return true;
      }
      return false;
    });
  }
  // The text of field `key` of the first entry with `message`.
  std::optional<std::string> Field(const std::string& message, const std::string& key) const {
    for (const auto& e : With(message)) {
      auto it = e.fields->find(key);
      if (it != e.fields->end()) return it->second.Text();
    }
    return std::nullopt;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  // True when `text` occurs in any message or field value.
  bool Mentions(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.message.find(text) != std::string::npos) return true;
      for (const auto& [k, v] : *e.fields) {
        if (v.Text().find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<logging::Entry> entries_;
};

// A call on a thread of its own (Listen, Start). Should the test end before get(), for example at
// a failed assertion, the destructor first runs `stop` (a Close), so the test cannot hang.
class AsyncRun {
 public:
  AsyncRun(std::function<base::Error()> fn, std::function<void()> stop)
      : result_(std::async(std::launch::async, std::move(fn))), stop_(std::move(stop)) {}
  AsyncRun(AsyncRun&&) = default;
  AsyncRun& operator=(AsyncRun&&) = default;
  ~AsyncRun() {
    if (result_.valid()) {
      stop_();
      result_.wait();
    }
  }
  base::Error get() { return result_.get(); }

 private:
  std::future<base::Error> result_;
  std::function<void()> stop_;
};

// A logger at trace level that writes nowhere and feeds `hook`.
inline logging::Logger CaptureLogger(const std::shared_ptr<CaptureHook>& hook) {
  logging::LoggerOptions options;
  options.level = logging::Level::kTrace;
  auto core = std::make_shared<logging::LoggerCore>(options);
  core->AddHook(hook);
  return logging::Logger(core);
}

// A loopback port that is bound but not listening: a connection to it is refused, and no other
// test running in parallel can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback port";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What a server sends that the device refuses, or a close of its own for a breach of the
// protocol, and the close code that ends the connection. The payloads carry kBadFrameMark, which
// no log line may show.
struct BadFrame {
  std::string name;
  std::function<bool(corvane::testing::FakeSession&)> send;
  int close_code;
  bool refused = true;  // false: the server's own close
};
inline constexpr const char* kBadFrameMark = "hunter2";
inline std::vector<BadFrame> BadFrames() {
  using corvane::testing::FakeSession;
  auto raw = [](std::string bytes) { return [bytes](FakeSession& s) { return s.SendRaw(bytes); }; };
  std::string oversize_ping = std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p');
  return {
      {"oversize message",
       [](FakeSession& s) { return s.Send(std::string(kBadFrameMark) + std::string(300000, 'x')); }, 1009},
      {"text not UTF-8", raw(std::string("\x81\x09hunter2\xff\xfe", 11)), 1007},
      {"reserved opcode", raw(std::string("\x83\x07hunter2", 9)), 1002},
      {"reserved bit", raw(std::string("\xc1\x07hunter2", 9)), 1002},
      {"masked server frame", raw(std::string("\x81\x81\x01\x02\x03\x04\x61", 7)), 1002},
      {"oversize ping", raw(oversize_ping), 1002},
      {"stray continuation", raw(std::string("\x80\x07hunter2", 9)), 1002},
      {"server closes with 1002", [](FakeSession& s) { return s.Close(1002, "protocol error"); }, 1002,
       false},
  };
}

// Short deadlines so that failures show in milliseconds.
inline ConnectionConfig FastConnectionConfig() {
  ConnectionConfig c;
  c.WriteWait = std::chrono::seconds(2);
  c.PongWait = std::chrono::seconds(5);
  c.PingPeriod = std::chrono::hours(1);
  c.HandshakeTimeout = std::chrono::seconds(2);
  return c;
}

// A throw-away CA and a certificate for "localhost" and 127.0.0.1, made once per test binary.
inline const corvane::testing::TestCertificates& Certificates() {
  static corvane::testing::TempDir dir;
  static std::optional<corvane::testing::TestCertificates> certs = [] {
    std::string error;
    auto made = corvane::testing::MakeTestCertificates(dir.Path(), {"localhost", "127.0.0.1"}, &error);
    if (!made) ADD_FAILURE() << error;
    return made;
  }();
  static corvane::testing::TestCertificates empty;
  return certs ? *certs : empty;
}

}  // namespace corvane::websocket::testing
