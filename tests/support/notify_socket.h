// A stand-in for the service manager's notification socket: a unix datagram socket that tests
// point NOTIFY_SOCKET (or a base::ServiceNotifier) at.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace corvane::testing {

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }
  // The next datagram, or nothing when `bound` passes first.
  std::optional<std::string> Receive(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Receives until a datagram equal to `state` arrives; false when `bound` passes first.
  bool AwaitState(const std::string& state, std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  TempDir dir_{"corvane-notify"};
  std::string path_;
  int fd_ = -1;
};

}  // namespace corvane::testing
