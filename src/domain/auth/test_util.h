// Shared pieces of the account tests: a logger that keeps its lines, a keyring in a fresh
// directory, and a port where nothing listens.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infrastructure/keyring/keyring.h"
#include "infrastructure/logging/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvane::auth::testing {

using CapturedOutput = corvane::testing::CaptureOutput;

// Makes `out` and a trace-level logger that writes to it.
inline logging::Logger CaptureLogger(std::shared_ptr<CapturedOutput>& out) {
  out = std::make_shared<CapturedOutput>();
  return corvane::testing::CaptureLogger(out);
}

class TempKeyring {
 public:
  TempKeyring() : dir_("corvane-auth-test") {
    auto r = keyring::Keyring::Load(dir_.path());
    if (!r) throw std::runtime_error(r.error().Message());
    ring_ = *r;
  }
  const std::shared_ptr<keyring::Keyring>& Ring() const { return ring_; }
  const std::string& Dir() const { return dir_.path(); }

 private:
  corvane::testing::TempDir dir_;
  std::shared_ptr<keyring::Keyring> ring_;
};

// A loopback port that was just free; connecting to it is refused.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace corvane::auth::testing

#include <functional>
#include <thread>

#include "domain/auth/clock.h"

namespace corvane::auth::testing {

// Moves `clock` to the end of the soonest pending wait and returns how long that wait was; then
// waits until the code under test has begun its next wait or `finished` says it is done.
inline std::chrono::nanoseconds Step(
    ManualClock& clock, const std::function<bool()>& finished = [] { return false; }) {
  if (!clock.AwaitWaiters(1)) {
    ADD_FAILURE() << "nothing waits on the clock";
    return {};
  }
  auto wait = clock.PendingWaits().front();
  auto started = clock.WaitsStarted();
  clock.Advance(wait);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (clock.WaitsStarted() <= started && !finished()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the code under test neither waited again nor finished";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return wait;
}

}  // namespace corvane::auth::testing
