// A raw HTTP/1.1 client over a loopback socket, for the server's and the pages' tests: it sends
// exactly the bytes it is given and reads exactly what the server writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::http::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawClient {
 public:
  RawClient() = default;
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // From `from`, a loopback address other than 127.0.0.1 (another client), when given.
  bool Connect(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // True when the server closed the connection within `bound` (reading and dropping what comes).
  bool WaitClosed(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!fillBuffer(left)) return closed_;
      buffer_.clear();
    }
  }
  // Everything until the server closes, or what came within `bound`.
  std::string ReadAll(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!closed_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fillBuffer(left)) break;
    }
    std::string out = std::move(buffer_);
    buffer_.clear();
    return out;
  }
  // One response; `head` for a reply to HEAD (no body whatever the headers say).
  std::optional<RawResponse> ReadResponse(std::chrono::milliseconds bound = std::chrono::seconds(10),
                                          bool head = false) {
    const auto end = std::chrono::steady_clock::now() + bound;
    auto fill = [&] {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      return left.count() > 0 && fillBuffer(left);
    };
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string_view text(buffer_.data(), head_end);
    const std::size_t line_end = text.find("\r\n");
    std::string_view status_line = text.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    std::size_t pos = line_end == std::string_view::npos ? text.size() : line_end + 2;
    while (pos < text.size()) {
      std::size_t e = text.find("\r\n", pos);
      if (e == std::string_view::npos) e = text.size();
      std::string_view line = text.substr(pos, e - pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (r.headers.count(name) == 0) r.headers[name] = std::string(value);
      }
      pos = e + 2;
    }
    buffer_.erase(0, head_end + 4);
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (r.Header("transfer-encoding") == "chunked") {
      for (;;) {
        std::size_t e;
        while ((e = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        const std::size_t size = std::stoul(buffer_.substr(0, e), nullptr, 16);
        while (buffer_.size() < e + 2 + size + 2) {
          if (!fill()) return std::nullopt;
        }
        r.body += buffer_.substr(e + 2, size);
        buffer_.erase(0, e + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    if (!r.Header("content-length").empty()) {
      const std::size_t size = std::stoul(r.Header("content-length"));
      while (buffer_.size() < size) {
        if (!fill()) return std::nullopt;
      }
      r.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
      return r;
    }
    while (fill()) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
    return r;
  }

 private:
  // Reads what arrives within `bound`; false on timeout or when the server closed.
  bool fillBuffer(std::chrono::milliseconds bound) {
    if (closed_ || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

// One request on a new connection, with "Connection: close" (Host 127.0.0.1 unless given).
// `from` as for RawClient::Connect.
inline std::optional<RawResponse> Fetch(int port, std::string_view method, std::string_view target,
                                        std::string_view extra_headers = "", std::string_view body = "",
                                        std::string_view host = "127.0.0.1", const char* from = nullptr) {
  RawClient c;
  if (!c.Connect(port, from)) return std::nullopt;
  std::string req =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  req += extra_headers;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  if (!c.Send(req)) return std::nullopt;
  return c.ReadResponse(std::chrono::seconds(30), method == "HEAD");
}

}  // namespace corvane::http::testing
