#include "domain/media/udp/udp_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane::media {

std::string JoinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return JoinHostPort(text, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return JoinHostPort(text, ntohs(a->sin_port));
}

UdpListener::~UdpListener() {
  ::close(fd_);
  ::close(wake_fd_);
}

base::Result<std::unique_ptr<UdpListener>> UdpListener::Bind(const std::string& host, std::int64_t port) {
  if (port < 0 || port > 65535) {
    return base::Fail(fmt::format("failed to resolve UDP address: invalid port {}", port));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return base::Fail(fmt::format("failed to resolve UDP address: lookup {}: {}", host, ::gai_strerror(rc)));
  }
  sockaddr_storage address{};
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  const socklen_t length = found->ai_addrlen;
  ::freeaddrinfo(found);

  const std::string where = JoinHostPort(host, port);
  const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return base::Fail(
        fmt::format("failed to listen on UDP port: listen udp {}: {}", where, ::strerror(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(
        fmt::format("failed to listen on UDP port: listen udp {}: bind: {}", where, ::strerror(err)));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("failed to listen on UDP port: eventfd: {}", ::strerror(err)));
  }
  return std::unique_ptr<UdpListener>(new UdpListener(fd, wake));
}

base::Status UdpListener::SetReadBuffer(std::size_t bytes) {
  const int value = bytes > 0x7fffffff ? 0x7fffffff : static_cast<int>(bytes);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) != 0) {
    return base::Fail(fmt::format("setsockopt: {}", ::strerror(errno)));
  }
  return base::Ok();
}

base::Result<UdpListener::ReadResult> UdpListener::Read(std::span<std::uint8_t> buffer,
                                                        std::chrono::milliseconds timeout) {
  ReadResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (woken_.load(std::memory_order_acquire)) {
      r.state = ReadState::kWoken;
      return r;
    }
    socklen_t length = sizeof r.from;
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&r.from), &length);
    if (n >= 0) {
      r.state = ReadState::kData;
      r.size = static_cast<std::size_t>(n);
      return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Fail(fmt::format("read udp: {}", ::strerror(errno)));
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.state = ReadState::kTimeout;
      return r;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return base::Fail(fmt::format("poll udp: {}", ::strerror(errno)));
    }
    if ((p[1].revents & POLLIN) != 0) {
      r.state = ReadState::kWoken;
      return r;
    }
  }
}

void UdpListener::Wake() {
  woken_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // The counter is never read, so it stays readable for every later poll.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

std::uint16_t UdpListener::LocalPort() const {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

}  // namespace corvane::media
