#include "infrastructure/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/percent.h"
#include "base/timer.h"
#include "infrastructure/http/url.h"

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

void HandlerSlot::Store(Handler handler) {
  std::atomic_store(&handler_, std::shared_ptr<const Handler>(std::make_shared<Handler>(std::move(handler))));
}

std::shared_ptr<const Handler> HandlerSlot::Load() const { return std::atomic_load(&handler_); }

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The byte stream of one connection, plain or TLS, used by that connection's task only.
class ConnStream {
 public:
  virtual ~ConnStream() = default;
  virtual std::size_t ReadSome(void* data, std::size_t size, error_code& ec) = 0;
  // False when the data could not be written in full.
  virtual bool WriteAll(std::string_view data) = 0;
};

class PlainStream final : public ConnStream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  std::size_t ReadSome(void* data, std::size_t size, error_code& ec) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  bool WriteAll(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

// Blocking TLS over a duplicate of the connection's descriptor (the socket closes its own copy;
// shutting the original down ends both).
class TlsStream final : public ConnStream {
 public:
  TlsStream(asio::io_context& io, asio::ssl::context& tls, int fd, bool v6) : stream_(io, tls) {
    error_code ec;
    stream_.next_layer().assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ::dup(fd), ec);
    ok_ = !ec;
  }
  bool Handshake() {
    if (!ok_) return false;
    error_code ec;
    stream_.handshake(asio::ssl::stream_base::server, ec);
    return !ec;
  }
  std::size_t ReadSome(void* data, std::size_t size, error_code& ec) override {
    return stream_.read_some(asio::buffer(data, size), ec);
  }
  bool WriteAll(std::string_view data) override {
    error_code ec;
    asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

 private:
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  bool ok_ = false;
};

// What Beast's reader needs of a stream.
struct BeastReader {
  ConnStream* stream;
  std::size_t read = 0;  // bytes read so far
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) {
        const std::size_t n = stream->ReadSome(b.data(), b.size(), ec);
        read += n;
        return n;
      }
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// Shuts the connection down when it passes; cleared before the descriptor closes (a cleared
// timer never runs afterwards).
class Deadline {
 public:
  explicit Deadline(int fd) : fd_(fd) {}
  ~Deadline() { Clear(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Arm(Duration after) {
    Clear();
    if (after <= Duration::zero()) return;
    const int fd = fd_;
    id_ = base::SharedTimerService()->ScheduleAfter(after, [fd] { ::shutdown(fd, SHUT_RDWR); });
  }
  void Clear() {
    if (id_ != 0) base::SharedTimerService()->Cancel(id_);
    id_ = 0;
  }

 private:
  int fd_;
  base::TimerService::ID id_ = 0;
};

std::string HttpDate() {
  char buf[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

class Writer final : public ResponseWriter {
 public:
  // `http10`: the client speaks HTTP/1.0, which knows no chunks: a streamed body ends with the
  // connection, and a kept connection is said so.
  Writer(ConnStream& stream, bool head, bool keep_alive, bool http10, Deadline& write_deadline,
         base::Context::CancelFunc cancel, std::function<bool()> closing)
      : stream_(stream),
        head_(head),
        http10_(http10),
        keep_alive_(keep_alive),
        closing_(std::move(closing)),
        write_deadline_(write_deadline),
        cancel_(std::move(cancel)) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (sent_) return;
    std::erase_if(headers_, [&](const HeaderField& h) { return IEquals(h.first, name); });
    headers_.emplace_back(std::string(name), std::string(value));
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (!sent_) headers_.emplace_back(std::string(name), std::string(value));
  }
  void WriteHeader(int status) override {
    if (!sent_ && !status_set_) {
      status_ = status;
      status_set_ = true;
    }
  }
  base::Status Write(std::string_view data) override {
    if (failed_) return base::Fail(kWriteFailed);
    status_set_ = true;
    if (head_ || !BodyAllowed(status_)) {
      counted_ += data.size();
      return base::Ok();
    }
    if (sent_) return SendChunk(data);
    body_.append(data);
    return base::Ok();
  }
  base::Status Flush() override {
    if (failed_) return base::Fail(kWriteFailed);
    if (!sent_) {
      chunked_ = !http10_ && !head_ && BodyAllowed(status_);
      close_delimited_ = http10_ && !head_ && BodyAllowed(status_);
      // Without chunks the end of the body is the connection's.
      if (!chunked_) keep_alive_ = false;
      if (!SendHead(std::nullopt)) return base::Fail(kWriteFailed);
    }
    if (!body_.empty()) {
      std::string pending = std::move(body_);
      body_.clear();
      return SendChunk(pending);
    }
    return base::Ok();
  }
  bool Reset() override {
    if (sent_) return false;
    body_.clear();
    counted_ = 0;
    headers_.clear();
    status_ = 200;
    status_set_ = false;
    return true;
  }
  void LiftWriteDeadline() override { write_deadline_.Clear(); }
  bool HeadersSent() const override { return sent_; }
  int Status() const override { return status_; }

  // Ends the response; false when the connection can carry no further request.
  bool Finish() {
    if (failed_) return false;
    if (!sent_) {
      const std::size_t length = (head_ || !BodyAllowed(status_)) ? counted_ : body_.size();
      // Head and body in one write: one segment for a small reply.
      return SendHead(length, body_) && keep_alive_;
    }
    if (close_delimited_) return false;
    if (chunked_ && !stream_.WriteAll("0\r\n\r\n")) return Fail();
    // A streamed response without chunking (HEAD) leaves the end of the body unknown.
    return keep_alive_ && chunked_;
  }
  bool Failed() const { return failed_; }

 private:
  static constexpr const char* kWriteFailed = "failed to write response: connection closed";

  bool Fail() {
    failed_ = true;
    if (cancel_) cancel_();
    return false;
  }

  base::Status SendChunk(std::string_view data) {
    if (data.empty()) return base::Ok();
    if (close_delimited_) {
      if (stream_.WriteAll(data)) return base::Ok();
      Fail();
      return base::Fail(kWriteFailed);
    }
    if (!chunked_) return base::Ok();
    std::string frame = fmt::format("{:x}\r\n", data.size());
    frame.append(data);
    frame.append("\r\n");
    if (!stream_.WriteAll(frame)) {
      Fail();
      return base::Fail(kWriteFailed);
    }
    return base::Ok();
  }

  bool SendHead(std::optional<std::size_t> length, std::string_view body_after = {}) {
    sent_ = true;
    if (keep_alive_ && closing_ && closing_()) keep_alive_ = false;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_,
                                   std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(status_))));
    bool has_type = false;
    for (const auto& [k, v] : headers_) {
      if (IEquals(k, "Content-Length") || IEquals(k, "Transfer-Encoding") || IEquals(k, "Connection"))
        continue;
      if (IEquals(k, "Content-Type")) has_type = true;
      // A header value can hold no line break.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
        continue;
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    const bool body = BodyAllowed(status_);
    if (!has_type && body && ((length && *length > 0) || chunked_ || (!length && !head_))) {
      head += "Content-Type: text/plain; charset=utf-8\r\n";
    }
    head += "Date: " + HttpDate() + "\r\n";
    if (length && body) head += fmt::format("Content-Length: {}\r\n", *length);
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_) {
      head += "Connection: close\r\n";
    } else if (http10_) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    head.append(body_after);
    if (!stream_.WriteAll(head)) return Fail();
    return true;
  }

  ConnStream& stream_;
  const bool head_;
  const bool http10_;
  bool keep_alive_;
  bool close_delimited_ = false;
  std::function<bool()> closing_;  // true once the server is shutting down
  Deadline& write_deadline_;
  base::Context::CancelFunc cancel_;
  std::vector<HeaderField> headers_;
  int status_ = 200;
  bool status_set_ = false;
  std::string body_;
  std::size_t counted_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

std::string RawReply(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
      std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(status))), text);
}

// A reply written straight to the connection before it closes (malformed or oversize request).
void WriteRaw(ConnStream& stream, int status, std::string_view text) {
  stream.WriteAll(RawReply(status, text));
}

constexpr const char* kTooManyConnections = "Service Unavailable: too many connections";
// Request heads (request line and fields) over this are answered 431.
constexpr std::size_t kHeadLimit = 16 * 1024;

// The client's address without its port.
std::string PeerAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
  }
  return host;
}

constexpr const char* kNoThread = "Service Unavailable: cannot serve the connection now";

// Answers a connection that gets no handler at once, without a task, and never waits on it.
void RefuseConnection(int fd, std::string_view text) {
  const std::string reply = RawReply(503, text);
  [[maybe_unused]] auto n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

struct Bound {
  int fd = -1;
  int port = 0;
};

base::Result<Bound> BindAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return base::Fail(fmt::format("listen tcp {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::Fail(fmt::format("listen tcp {}: {}", address, ::gai_strerror(rc)));
  std::string failure;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      failure = fmt::format("listen tcp {}: socket: {}", address, std::strerror(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      failure = fmt::format("listen tcp {}: bind: {}", address, std::strerror(errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, 128) != 0) {
      failure = fmt::format("listen tcp {}: listen: {}", address, std::strerror(errno));
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const int bound_port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    ::freeaddrinfo(res);
    return Bound{fd, bound_port};
  }
  ::freeaddrinfo(res);
  return base::Fail(failure.empty() ? fmt::format("listen tcp {}: no address", address) : failure);
}

}  // namespace

struct Listener::Conn {
  std::uint64_t id = 0;
  int fd = -1;
  bool v6 = false;
  std::string remote;
  bool idle = true;  // guarded by the listener's mu_
  // Guarded by the listener's mu_: a handler runs for this connection; the connection lost its
  // place to a newer one; since when it has waited without a handler.
  bool busy = false;
  bool evicted = false;
  std::chrono::steady_clock::time_point since;
  base::Context::CancelFunc cancel;  // the running request's scope; guarded by the listener's mu_
};

Listener::Listener(ListenerOptions options, std::shared_ptr<HandlerSlot> handler, logging::Logger logger)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      tasks_(options_.name + "-server") {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
}

Listener::~Listener() {
  ForceClose();
  tasks_.Stop(std::chrono::seconds(2));
  tasks_.Abandon();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

base::Status Listener::Serve() {
  auto bound = BindAddress(options_.address);
  {
    base::MutexLock lock(mu_);
    if (!bound) {
      ended_ = true;
      cv_.notify_all();
      return base::Fail(bound.error());
    }
    if (shutting_down_) {
      ::close(bound->fd);
      ended_ = true;
      cv_.notify_all();
      return base::Ok();
    }
    listen_fd_ = bound->fd;
    port_ = bound->port;
    cv_.notify_all();
  }
  // Non-blocking, so that a connection gone between the poll and the accept never holds up the
  // loop that also watches for hang-ups.
  ::fcntl(bound->fd, F_SETFL, ::fcntl(bound->fd, F_GETFL) | O_NONBLOCK);
  // Watched while it serves; a failure of one turn is logged and the loop goes on.
  auto heartbeat = base::Liveness::Process().Register(options_.name + " accept");
  for (;;) {
    try {
      accept(bound->fd, *heartbeat);
      break;
    } catch (const std::exception& e) {
      logger_.WithField("error", e.what()).Error("HTTP accept loop failed; serving on");
    } catch (...) {
      logger_.Error("HTTP accept loop failed; serving on");
    }
    ::poll(nullptr, 0, 50);  // a failure that repeats does not spin
  }
  base::MutexLock lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  ended_ = true;
  cv_.notify_all();
  return base::Ok();
}

void Listener::accept(int listen_fd, base::Liveness::Heartbeat& heartbeat) {
  constexpr int kBeatMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Liveness::kHeartbeatPeriod).count());
  for (;;) {
    heartbeat.Beat();
    pollfd fds[3] = {{listen_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {epoll_fd_, POLLIN, 0}};
    const int r = ::poll(fds, epoll_fd_ >= 0 ? 3 : 2, kBeatMs);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (fds[1].revents & POLLIN) != 0) return;
    if (r < 0) {
      // Only a stop ends the loop: a failed poll is retried after a pause.
      logger_.WithField("error", std::strerror(errno)).Error("HTTP accept loop: poll failed");
      ::poll(nullptr, 0, 50);
      continue;
    }
    if ((fds[2].revents & POLLIN) != 0) cancelHungUp();
    if ((fds[0].revents & POLLIN) == 0) continue;
    {
      base::MutexLock lock(mu_);
      if (shutting_down_) return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: wait a little, as a busy server must, instead of spinning.
        ::poll(nullptr, 0, 50);
        continue;
      }
      // Any other failure is the connection's (a protocol error, a firewall's refusal): the
      // loop goes on, after a pause should the failure repeat.
      logger_.WithField("error", std::strerror(errno)).Warn("HTTP accept failed");
      ::poll(nullptr, 0, 50);
      continue;
    }
    if (options_.admit && !options_.admit(PeerAddress(ss))) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->v6 = ss.ss_family == AF_INET6;
    conn->remote = PeerText(ss);
    conn->since = std::chrono::steady_clock::now();
    bool refused = false;
    {
      base::MutexLock lock(mu_);
      if (shutting_down_) {
        ::close(fd);
        return;
      }
      if (makeRoom()) {
        conn->id = ++next_id_;
        conns_[conn->id] = conn;
        ++live_;
      } else {
        refused = true;
      }
    }
    if (refused) {
      // Every place runs a handler.
      RefuseConnection(fd, kTooManyConnections);
      ::close(fd);
      if (auto held = refusals_.Allow()) {
        logger_.WithFields({{"remote", conn->remote}, {"suppressed", *held}})
            .Debug("HTTP connection refused: too many connections");
      }
      continue;
    }
    auto self = shared_from_this();
    const bool started = tasks_.Start(options_.name + "-conn", [self, conn](const base::Context&) {
      self->serveConn(conn);
      self->drop(conn->id);
    });
    if (!started) {
      // No thread for it (reported by the task group): a refusal, and the loop goes on.
      RefuseConnection(fd, kNoThread);
      drop(conn->id);
    }
  }
}

bool Listener::makeRoom() {
  if (options_.max_connections == 0 || live_ < options_.max_connections) return true;
  // The connection that has waited longest without a handler: an idle kept-alive one, or one
  // whose request is slow to arrive. Its task sees the shutdown and ends.
  std::shared_ptr<Conn> oldest;
  for (const auto& [id, c] : conns_) {
    if (!c->busy && !c->evicted && (!oldest || c->since < oldest->since)) oldest = c;
  }
  if (!oldest) return false;
  oldest->evicted = true;
  --live_;
  ::shutdown(oldest->fd, SHUT_RDWR);
  return true;
}

void Listener::drop(std::uint64_t id) {
  int fd = -1;
  {
    base::MutexLock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    fd = it->second->fd;
    if (!it->second->evicted) --live_;
    conns_.erase(it);
    cv_.notify_all();
  }
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void Listener::serveConn(const std::shared_ptr<Conn>& conn) {
  const int fd = conn->fd;
  Deadline read_deadline(fd);
  Deadline write_deadline(fd);
  // A request head within the header time-out (when shorter), the whole request within the read
  // time-out, both counted from the request's first byte (from the accept for the first request).
  const Duration head_bound = options_.header_timeout > Duration::zero()
                                  ? std::min(options_.header_timeout, options_.read_timeout)
                                  : options_.read_timeout;
  auto request_start = std::chrono::steady_clock::now();
  // Gives a TLS socket its executor; never run (all I/O is blocking); outlives the stream.
  std::optional<asio::io_context> io;
  std::unique_ptr<ConnStream> stream;
  read_deadline.Arm(head_bound);
  if (options_.tls) {
    io.emplace();
    auto tls = std::make_unique<TlsStream>(*io, *options_.tls, fd, conn->v6);
    if (!tls->Handshake()) return;
    stream = std::move(tls);
  } else {
    stream = std::make_unique<PlainStream>(fd);
  }
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (shutting_down_) return;
      conn->idle = true;
    }
    if (buffer.size() == 0) {
      // Wait for the start of the next request: the first within the head's bound from the
      // accept, later ones within the idle time-out.
      if (!first) read_deadline.Arm(options_.idle_timeout);
      error_code ec;
      auto space = buffer.prepare(4096);
      const std::size_t n = stream->ReadSome(space.data(), space.size(), ec);
      if (ec || n == 0) return;
      buffer.commit(n);
    }
    {
      base::MutexLock lock(mu_);
      conn->idle = false;
    }
    if (!first) {
      request_start = std::chrono::steady_clock::now();
      read_deadline.Arm(head_bound);
    }
    first = false;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options_.body_limit);
    parser.header_limit(kHeadLimit);
    BeastReader reader{stream.get()};
    const std::size_t buffered = buffer.size();
    error_code ec;
    bhttp::read_header(reader, buffer, parser, ec);
    // The parser's own limit lets a little more through: the head is what it took of the bytes.
    if (!ec && buffered + reader.read - buffer.size() > kHeadLimit) ec = bhttp::error::header_limit;
    if (!ec && !parser.is_done()) {
      const Duration left = options_.read_timeout - (std::chrono::steady_clock::now() - request_start);
      if (left <= Duration::zero()) return;
      read_deadline.Arm(left);
      bhttp::read(reader, buffer, parser, ec);
    }
    read_deadline.Clear();
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        WriteRaw(*stream, 413, "413 Request Entity Too Large");
      } else if (ec == bhttp::error::header_limit) {
        WriteRaw(*stream, 431, "431 Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        WriteRaw(*stream, 400, "400 Bad Request");
      }
      return;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    req.remote_address = conn->remote;
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.host = std::string(msg[bhttp::field::host]);
    req.body = std::move(msg.body());
    if (req.version == 11 && msg.find(bhttp::field::host) == msg.end()) {
      WriteRaw(*stream, 400, "400 Bad Request: missing required Host header");
      return;
    }
    // Two names for one request: which one a check reads and which one a page trusts could differ.
    if (msg.count(bhttp::field::host) > 1) {
      WriteRaw(*stream, 400, "400 Bad Request: more than one Host header");
      return;
    }
    if (!req.target.starts_with('/')) {
      // An absolute-form target: its authority replaces the Host header.
      auto absolute = SplitAbsoluteTarget(req.target);
      if (!absolute) {
        WriteRaw(*stream, 400, "400 Bad Request");
        return;
      }
      req.host = std::move(absolute->authority);
      req.target = std::move(absolute->origin_form);
    }
    const std::size_t q = req.target.find('?');
    req.raw_path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    if (auto hash = req.raw_query.find('#'); hash != std::string::npos) req.raw_query.resize(hash);
    if (req.raw_path.empty() || req.raw_path.front() != '/') {
      WriteRaw(*stream, 400, "400 Bad Request");
      return;
    }
    auto decoded = base::PercentDecode(req.raw_path, "path");
    if (!decoded) {
      WriteRaw(*stream, 400, "400 Bad Request");
      return;
    }
    req.path = std::move(*decoded);

    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    req.ctx = ctx;
    {
      base::MutexLock lock(mu_);
      if (conn->evicted) return;  // its place went to a newer connection meanwhile
      conn->cancel = cancel;
      conn->busy = true;
    }
    write_deadline.Arm(options_.write_timeout);
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = conn->id;
    const bool watched = epoll_fd_ >= 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;

    Writer writer(*stream, req.method == "HEAD", msg.keep_alive(), req.version < 11, write_deadline, cancel,
                  [this] {
                    base::MutexLock lock(mu_);
                    return shutting_down_;
                  });
    auto handler = handler_->Load();
    if (!handler || !*handler) {
      WriteError(writer, 404, "404 page not found");
    } else {
      try {
        (*handler)(req, writer);
      } catch (const std::exception& e) {
        logger_.WithField("error", e.what()).Error("Request handler failed");
        if (writer.Reset()) WriteError(writer, 500, "Internal server error");
      } catch (...) {
        logger_.Error("Request handler failed");
        if (writer.Reset()) WriteError(writer, 500, "Internal server error");
      }
    }
    const bool again = writer.Finish();
    if (watched) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    write_deadline.Clear();
    {
      base::MutexLock lock(mu_);
      conn->cancel = nullptr;
      conn->busy = false;
      conn->since = std::chrono::steady_clock::now();
    }
    cancel();
    if (!again) return;
  }
}

void Listener::cancelHungUp() {
  epoll_event events[16];
  const int n = ::epoll_wait(epoll_fd_, events, 16, 0);
  for (int i = 0; i < n; ++i) {
    base::Context::CancelFunc cancel;
    {
      base::MutexLock lock(mu_);
      if (auto it = conns_.find(events[i].data.u64); it != conns_.end()) cancel = it->second->cancel;
    }
    if (cancel) cancel();
  }
}

base::Status Listener::Shutdown(Duration bound) {
  base::MutexLock lock(mu_);
  shutting_down_ = true;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  for (auto& [id, conn] : conns_) {
    if (conn->idle) ::shutdown(conn->fd, SHUT_RDWR);
  }
  if (!cv_.wait_for(lock, bound, [&]() CORVANE_REQUIRES(mu_) { return conns_.empty(); }))
    return base::Fail(base::ErrDeadlineExceeded());
  return base::Ok();
}

void Listener::ForceClose() {
  std::vector<base::Context::CancelFunc> cancels;
  {
    base::MutexLock lock(mu_);
    shutting_down_ = true;
    if (wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
    for (auto& [id, conn] : conns_) {
      ::shutdown(conn->fd, SHUT_RDWR);
      if (conn->cancel) cancels.push_back(conn->cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
}

bool Listener::Join(Duration bound) { return tasks_.Join(bound); }

int Listener::WaitListening(Duration bound) const {
  base::MutexLock lock(mu_);
  cv_.wait_for(lock, bound, [&]() CORVANE_REQUIRES(mu_) { return port_ != 0 || ended_; });
  return port_;
}

std::size_t Listener::Connections() const {
  base::MutexLock lock(mu_);
  return conns_.size();
}

}  // namespace corvane::http
