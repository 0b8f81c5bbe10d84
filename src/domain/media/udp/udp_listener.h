// A bound UDP socket whose blocking read can be woken from another thread by a signal of its own
// (an eventfd), so nobody ever closes the socket under a read.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace corvane::media {

// "host:port", with the host in brackets when it is an IPv6 address ("[::1]:5000").
std::string JoinHostPort(const std::string& host, std::int64_t port);

class UdpListener {
 public:
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // Binds `host` (numeric IPv4 or IPv6, or a name) and `port`, without address reuse, so a port
  // in use fails. Errors: "failed to resolve UDP address: ...", "failed to listen on UDP port: ...".
  static base::Result<std::unique_ptr<UdpListener>> Bind(const std::string& host, std::int64_t port);

  // Sets the receive buffer size.
  base::Status SetReadBuffer(std::size_t bytes);

  enum class ReadState { kData, kTimeout, kWoken };
  struct ReadResult {
    ReadState state = ReadState::kTimeout;
    std::size_t size = 0;  // bytes in the buffer (a longer datagram is cut)
    sockaddr_storage from{};
  };
  // Waits up to `timeout` for one datagram. Fails only on a socket error.
  base::Result<ReadResult> Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);

  // Makes the current and every later Read return kWoken. Safe from any thread at any time.
  void Wake();

  std::uint16_t LocalPort() const;

 private:
  UdpListener(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  int fd_;
  int wake_fd_;
  std::atomic<bool> woken_{false};
};

// The text form of a socket address ("127.0.0.1:5000", "[::1]:5000").
std::string AddressText(const sockaddr_storage& address);

}  // namespace corvane::media
