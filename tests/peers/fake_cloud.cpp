#include "peers/fake_cloud.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "support/subprocess.h"

namespace corvane::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Certificates

namespace {

std::string OpensslPath() {
  for (const char* p : {"/usr/bin/openssl", "/usr/local/bin/openssl", "/bin/openssl"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "openssl";
}

bool Openssl(const std::vector<std::string>& args, const std::string& dir, std::string* error) {
  ProcessOptions options;
  options.argv.push_back(OpensslPath());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir}, {"RANDFILE", dir + "/.rnd"}};
  options.cwd = dir;
  auto result = RunProcess(options, std::chrono::seconds(30));
  if (result.status != 0) {
    if (error) *error = "openssl " + args.front() + " failed: " + result.err;
    return false;
  }
  return true;
}

// Asio opens sockets without close-on-exec: without it a program that the test starts (the agent
// under test) would inherit the listener and keep the port, or accept connections for it.
template <class Socket>
void CloseOnExec(Socket& socket) {
  if (!socket.is_open()) return;
  int fd = socket.native_handle();
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool IsAddress(const std::string& name) {
  error_code ec;
  net::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

std::optional<TestCertificates> MakeTestCertificates(const std::string& dir,
                                                     const std::vector<std::string>& names,
                                                     std::string* error) {
  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                           "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-days", "2", "-subj", "/CN=Corvane Test CA", "-keyout", dir + "/ca.key", "-out",
                       out.ca_file, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  if (!Openssl(ca, dir, error)) return std::nullopt;

  std::vector<std::string> csr = {"req"};
  csr.insert(csr.end(), ec_key.begin(), ec_key.end());
  csr.insert(csr.end(), {"-subj", "/CN=" + (names.empty() ? std::string("localhost") : names.front()),
                         "-keyout", out.key_file, "-out", dir + "/server.csr"});
  if (!Openssl(csr, dir, error)) return std::nullopt;

  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) san += ",";
    san += (IsAddress(names[i]) ? "IP:" : "DNS:") + names[i];
  }
  {
    std::ofstream ext(dir + "/server.ext");
    ext << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  if (!Openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", out.ca_file, "-CAkey", dir + "/ca.key",
                "-set_serial", "2", "-days", "2", "-extfile", dir + "/server.ext", "-out", out.cert_file},
               dir, error)) {
    return std::nullopt;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// FakeSession

std::string FakeSession::Authorization() const {
  std::lock_guard lock(mu_);
  return authorization_;
}

std::string FakeSession::Target() const {
  std::lock_guard lock(mu_);
  return target_;
}

std::string FakeSession::ServerName() const {
  std::lock_guard lock(mu_);
  return server_name_;
}

std::optional<FakeSession::Message> FakeSession::NextMessage(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !messages_.empty(); })) return std::nullopt;
  Message m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

std::vector<std::string> FakeSession::Pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

bool FakeSession::WaitForPings(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pings_.size() >= n; });
}

bool FakeSession::WaitForPong(const std::string& payload, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit,
                      [&] { return std::find(pongs_.begin(), pongs_.end(), payload) != pongs_.end(); });
}

bool FakeSession::WaitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

bool FakeSession::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::optional<int> FakeSession::ClientCloseCode() const {
  std::lock_guard lock(mu_);
  return close_code_;
}

void FakeSession::SetRequest(std::string authorization, std::string target, std::string server_name) {
  std::lock_guard lock(mu_);
  authorization_ = std::move(authorization);
  target_ = std::move(target);
  server_name_ = std::move(server_name);
}

void FakeSession::RecordMessage(Message m) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(m));
  cv_.notify_all();
}

void FakeSession::RecordPing(std::string payload) {
  std::lock_guard lock(mu_);
  pings_.push_back(std::move(payload));
  cv_.notify_all();
}

void FakeSession::RecordPong(std::string payload) {
  std::lock_guard lock(mu_);
  pongs_.push_back(std::move(payload));
  cv_.notify_all();
}

void FakeSession::RecordEnded(std::optional<int> close_code) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  close_code_ = close_code;
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// FakeCloud

namespace {

using PlainWs = bws::stream<beast::tcp_stream>;
using TlsWs = bws::stream<beast::ssl_stream<beast::tcp_stream>>;

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void ShutdownSocket() = 0;  // I/O thread
  virtual void Release() = 0;         // after the I/O thread ended
};

}  // namespace

struct FakeCloud::Impl {
  FakeCloudOptions options;
  net::io_context ioc{1};  // run by one thread
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::string error;
  std::uint16_t port = 0;
  bool stopping = false;  // I/O thread

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int refuse_status = 0;
  std::string token;  // accepted bearer token, from options.token until SetToken
  bool hold = false;
  bool silent = false;
  bool lingering = false;
  int upgrade_requests = 0;
  int accepted = 0;
  std::deque<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::function<void()>> held;
  std::vector<std::weak_ptr<ConnBase>> live;

  void Accept();
};

namespace {

template <class WsStream>
class ServerConn final : public FakeSession,
                         public ConnBase,
                         public std::enable_shared_from_this<ServerConn<WsStream>> {
  static constexpr bool kTls = std::is_same_v<WsStream, TlsWs>;

 public:
  ServerConn(FakeCloud::Impl* cloud, tcp::socket socket) : cloud_(cloud) {
    if constexpr (kTls) {
      ws_.emplace(std::move(socket), *cloud->tls);
    } else {
      ws_.emplace(std::move(socket));
    }
  }

  void Begin() {
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      ws_->next_layer().async_handshake(ssl::stream_base::server, [self](error_code ec) {
        if (ec) return self->RecordEnded(std::nullopt);
        const char* sni =
            SSL_get_servername(self->ws_->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
        self->server_name_ = sni ? sni : "";
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  void ShutdownSocket() override {
    error_code ignored;
    if (backend_) {
      backend_->socket().shutdown(tcp::socket::shutdown_both, ignored);
      backend_->socket().close(ignored);
    }
    if (!ws_) return;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void Release() override {
    backend_.reset();
    ws_.reset();
  }

 protected:
  bool Do(Op op, const std::string& data, int code) override {
    std::lock_guard lock(op_mu_);  // one action at a time
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    net::post(cloud_->ioc,
              [self = this->shared_from_this(), op, data, code, done] { self->Run(op, data, code, done); });
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    try {
      return finished.get();
    } catch (const std::exception&) {
      return false;
    }
  }

  bool DoCloseAndDrop(int code, std::chrono::milliseconds after, bool reset) override {
    std::lock_guard lock(op_mu_);
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    net::post(cloud_->ioc, [self = this->shared_from_this(), code, after, reset, done] {
      if (!self->ws_ || self->cloud_->stopping) return done->set_value(false);
      std::string frame("\x88\x02", 2);
      frame += static_cast<char>((code >> 8) & 0xff);
      frame += static_cast<char>(code & 0xff);
      // Right before the frame leaves (no write of ours is under way then) the pending read is
      // cancelled, so that nothing the client sends afterwards is read or answered.
      self->Queue(Outgoing{Op::kRaw, std::move(frame),
                           [self, after, reset, done](bool ok) {
                             if (!ok) return done->set_value(false);
                             auto timer = std::make_shared<net::steady_timer>(self->cloud_->ioc, after);
                             timer->async_wait([self, timer, reset, done](error_code) {
                               self->Drop(reset);
                               done->set_value(true);
                             });
                           },
                           [self] {
                             self->dropping_ = true;
                             error_code ignored;
                             beast::get_lowest_layer(*self->ws_).socket().cancel(ignored);
                           }});
    });
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return finished.get();
  }

  // I/O thread. Closes the socket as it is, unread bytes and all; with `reset`, with a reset.
  void Drop(bool reset) {
    if (!ws_) return;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    error_code ignored;
    if (reset) socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    RecordEnded(std::nullopt);
  }

  void Post(std::string text) override {
    auto self = this->shared_from_this();
    auto queue = [self, text = std::move(text)]() mutable {
      if (!self->ws_ || self->cloud_->stopping) return;
      self->Queue(Outgoing{Op::kText, std::move(text), nullptr, nullptr});
    };
    if (cloud_->ioc.get_executor().running_in_this_thread()) return queue();
    net::post(cloud_->ioc, std::move(queue));
  }

  void SetHandler(std::function<void(const Message&)> handler) override {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    net::post(cloud_->ioc, [self = this->shared_from_this(), handler = std::move(handler), done]() mutable {
      self->handler_ = std::move(handler);
      done->set_value();
    });
    finished.wait_for(std::chrono::seconds(10));
  }

 private:
  // A message or raw bytes waiting for the one being written.
  struct Outgoing {
    Op op;
    std::string data;
    std::function<void(bool)> done;  // may be empty
    std::function<void()> before;    // runs as the write starts; may be empty
  };

  // I/O thread. Messages and raw bytes go out one at a time, in the order queued.
  void Queue(Outgoing out) {
    outgoing_.push_back(std::move(out));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (outgoing_.empty() || !ws_) return;
    writing_ = true;
    auto self = this->shared_from_this();
    auto finish = [self](error_code ec, std::size_t) {
      auto done = std::move(self->outgoing_.front().done);
      self->outgoing_.pop_front();
      self->writing_ = false;
      if (done) done(!ec);
      self->WriteNext();
    };
    Outgoing& out = outgoing_.front();
    if (out.before) std::exchange(out.before, nullptr)();
    if (out.op == Op::kRaw) {
      net::async_write(ws_->next_layer(), net::buffer(out.data), finish);
      return;
    }
    ws_->text(out.op == Op::kText);
    ws_->async_write(net::buffer(out.data), finish);
  }

  void Run(Op op, const std::string& data, int code, const std::shared_ptr<std::promise<bool>>& done) {
    if (!ws_ || cloud_->stopping) return done->set_value(false);
    auto payload = std::make_shared<std::string>(data);
    auto finish = [done, payload](error_code ec, std::size_t = 0) { done->set_value(!ec); };
    switch (op) {
      case Op::kText:
      case Op::kBinary:
      case Op::kRaw:
        Queue(Outgoing{op, data, [done](bool ok) { done->set_value(ok); }, nullptr});
        break;
      case Op::kPing:
        ws_->async_ping(bws::ping_data(payload->data(), payload->size()),
                        [finish](error_code ec) { finish(ec); });
        break;
      case Op::kClose: {
        bws::close_reason reason;
        reason.code = static_cast<std::uint16_t>(code);
        reason.reason = bws::reason_string(payload->data(), payload->size());
        ws_->async_close(reason, [finish](error_code ec) { finish(ec); });
        break;
      }
      case Op::kAbort:
        ShutdownSocket();
        RecordEnded(std::nullopt);
        done->set_value(true);
        break;
    }
  }

  void ReadRequest() {
    auto self = this->shared_from_this();
    http::async_read(ws_->next_layer(), buffer_, request_, [self](error_code ec, std::size_t) {
      if (ec) return self->RecordEnded(std::nullopt);
      self->OnRequest();
    });
  }

  void OnRequest() {
    if (cloud_->options.http_backend_port != 0 &&
        !(bws::is_upgrade(request_) && request_.target() == "/v1/device/ws")) {
      return Forward();
    }
    SetRequest(std::string(request_[http::field::authorization]), std::string(request_.target()),
               server_name_);
    std::lock_guard lock(cloud_->mu);
    ++cloud_->upgrade_requests;
    cloud_->cv.notify_all();
    if (cloud_->hold) {
      cloud_->held.push_back([self = this->shared_from_this()] { self->Decide(); });
      return;
    }
    net::post(cloud_->ioc, [self = this->shared_from_this()] { self->Decide(); });
  }

  void Decide() {
    if (cloud_->stopping) return;
    int status;
    std::string token;
    {
      std::lock_guard lock(cloud_->mu);
      status = cloud_->refuse_status;
      silent_ = cloud_->silent;
      lingering_ = cloud_->lingering;
      token = cloud_->token;
    }
    if (status == 0) {
      if (!bws::is_upgrade(request_)) {
        status = 400;
      } else if (request_.target() != "/v1/device/ws") {
        status = 404;
      } else if (!token.empty() && request_[http::field::authorization] != "Bearer " + token) {
        status = 401;
      }
    }
    if (status != 0) return Refuse(status);

    ws_->control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::ping) RecordPing(std::string(payload));
      if (kind == bws::frame_type::pong) RecordPong(std::string(payload));
      // Kept here: the read may end with the reply's write error rather than "closed".
      if (kind == bws::frame_type::close) close_seen_ = static_cast<int>(ws_->reason().code);
    });
    auto self = this->shared_from_this();
    ws_->async_accept(request_, [self](error_code ec) {
      if (ec) return self->RecordEnded(std::nullopt);
      {
        std::lock_guard lock(self->cloud_->mu);
        ++self->cloud_->accepted;
        self->cloud_->sessions.push_back(self);
        self->cloud_->cv.notify_all();
      }
      self->buffer_.consume(self->buffer_.size());
      if (self->lingering_) {
        self->ReadRaw();
      } else if (!self->silent_) {
        self->Read();
      }
    });
  }

  void Refuse(int status) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain");
    res->keep_alive(false);
    res->body() = "refused";
    res->prepare_payload();
    auto self = this->shared_from_this();
    http::async_write(ws_->next_layer(), *res, [self, res](error_code, std::size_t) {
      self->ShutdownSocket();
      self->RecordEnded(std::nullopt);
    });
  }

  // Passes the request to the HTTP backend and its reply back, then reads the client's next request
  // on a kept-alive connection.
  void Forward() {
    if (cloud_->stopping) return;
    auto self = this->shared_from_this();
    client_keep_alive_ = request_.keep_alive();
    request_.keep_alive(false);
    backend_.emplace(cloud_->ioc);
    error_code opened;
    backend_->socket().open(tcp::v4(), opened);
    if (opened) return ForwardFailed();
    CloseOnExec(backend_->socket());
    backend_->expires_after(std::chrono::seconds(30));
    tcp::endpoint to(net::ip::make_address("127.0.0.1"), cloud_->options.http_backend_port);
    backend_->async_connect(to, [self](error_code ec) {
      if (ec) return self->ForwardFailed();
      http::async_write(*self->backend_, self->request_, [self](error_code ec, std::size_t) {
        if (ec) return self->ForwardFailed();
        self->reply_ = {};
        http::async_read(
            *self->backend_, self->backend_buffer_, self->reply_, [self](error_code ec, std::size_t) {
              if (ec) return self->ForwardFailed();
              error_code ignored;
              self->backend_->socket().shutdown(tcp::socket::shutdown_both, ignored);
              self->backend_.reset();
              self->backend_buffer_.consume(self->backend_buffer_.size());
              self->reply_.keep_alive(self->client_keep_alive_);
              http::async_write(self->ws_->next_layer(), self->reply_, [self](error_code ec, std::size_t) {
                if (ec || !self->client_keep_alive_) {
                  self->ShutdownSocket();
                  return self->RecordEnded(std::nullopt);
                }
                self->request_ = {};
                self->ReadRequest();
              });
            });
      });
    });
  }

  void ForwardFailed() {
    ShutdownSocket();
    backend_.reset();
    RecordEnded(std::nullopt);
  }

  void Read() {
    auto self = this->shared_from_this();
    ws_->async_read(buffer_, [self](error_code ec, std::size_t) {
      if (self->dropping_) return;  // CloseAndDrop ends the session itself
      if (ec) {
        std::optional<int> code = self->close_seen_;
        if (!code && ec == bws::error::closed) code = static_cast<int>(self->ws_->reason().code);
        return self->RecordEnded(code);
      }
      Message m{beast::buffers_to_string(self->buffer_.data()), self->ws_->got_binary()};
      if (self->handler_) {
        self->handler_(m);
      } else {
        self->RecordMessage(std::move(m));
      }
      self->buffer_.consume(self->buffer_.size());
      self->Read();
    });
  }

  // Lingering: the client's frames parsed by hand, below the WebSocket layer, so that the close
  // frame can be answered without ending the stream.
  void ReadRaw() {
    auto self = this->shared_from_this();
    raw_in_.resize(raw_len_ + 4096);
    ws_->next_layer().async_read_some(net::buffer(raw_in_.data() + raw_len_, 4096),
                                      [self](error_code ec, std::size_t n) {
                                        if (ec) return self->RecordEnded(self->close_seen_);
                                        self->raw_len_ += n;
                                        self->ParseRaw();
                                        self->ReadRaw();
                                      });
  }

  void ParseRaw() {
    for (;;) {
      const auto* b = reinterpret_cast<const unsigned char*>(raw_in_.data());
      if (raw_len_ < 2) return;
      std::size_t len = b[1] & 0x7f;
      std::size_t at = 2;
      if (len == 126) {
        if (raw_len_ < 4) return;
        len = (std::size_t{b[2]} << 8) | b[3];
        at = 4;
      } else if (len == 127) {
        if (raw_len_ < 10) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        at = 10;
      }
      bool masked = (b[1] & 0x80) != 0;
      std::size_t key_at = at;
      if (masked) at += 4;
      if (raw_len_ < at + len) return;
      std::string payload(raw_in_.data() + at, len);
      for (std::size_t i = 0; masked && i < len; ++i)
        payload[i] = static_cast<char>(payload[i] ^ b[key_at + i % 4]);
      int opcode = b[0] & 0x0f;
      if (opcode == 0x1 || opcode == 0x2) RecordMessage(Message{payload, opcode == 0x2});
      if (opcode == 0x8 && !close_seen_) {
        close_seen_ = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                static_cast<unsigned char>(payload[1])
                                          : 1005;
        auto reply = std::make_shared<std::string>("\x88\x02\x03\xe8", 4);
        net::async_write(ws_->next_layer(), net::buffer(*reply), [reply](error_code, std::size_t) {});
      }
      raw_in_.erase(0, at + len);
      raw_len_ -= at + len;
    }
  }

  FakeCloud::Impl* const cloud_;  // outlives the I/O thread, which is the only user
  std::optional<WsStream> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::optional<beast::tcp_stream> backend_;  // the forwarded request's backend connection
  beast::flat_buffer backend_buffer_;
  http::response<http::string_body> reply_;
  bool client_keep_alive_ = false;
  std::string server_name_;
  bool silent_ = false;
  bool lingering_ = false;
  std::string raw_in_;  // lingering: bytes received, raw_len_ of them filled
  std::size_t raw_len_ = 0;
  std::optional<int> close_seen_;  // I/O thread
  bool dropping_ = false;          // I/O thread: CloseAndDrop has begun
  std::deque<Outgoing> outgoing_;  // I/O thread; the front one is being written while writing_
  bool writing_ = false;
  std::function<void(const Message&)> handler_;  // I/O thread
  std::mutex op_mu_;
};

}  // namespace

void FakeCloud::Impl::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (!ec) {
      CloseOnExec(socket);
      // Replies go out at once, as a cloud's would, not held back for the client's ACKs.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::shared_ptr<ConnBase> conn;
      if (options.tls) {
        auto c = std::make_shared<ServerConn<TlsWs>>(this, std::move(socket));
        c->Begin();
        conn = c;
      } else {
        auto c = std::make_shared<ServerConn<PlainWs>>(this, std::move(socket));
        c->Begin();
        conn = c;
      }
      std::lock_guard lock(mu);
      live.push_back(conn);
    }
    Accept();
  });
}

FakeCloud::FakeCloud(FakeCloudOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->token = impl_->options.token;
  error_code ec;
  if (impl_->options.tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert_file, ec);
    if (!ec) impl_->tls->use_private_key_file(impl_->options.key_file, ssl::context::pem, ec);
    if (ec) {
      impl_->error = "tls set-up: " + ec.message();
      return;
    }
  }
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) CloseOnExec(impl_->acceptor);
  // Also on an ephemeral port: a later cloud may have to bind the same port while connections of
  // this one linger in TIME_WAIT.
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->error = "listen: " + ec.message();
    return;
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->work.emplace(net::make_work_guard(impl_->ioc));
  impl_->Accept();
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->ioc.run(); });
}

FakeCloud::~FakeCloud() {
  Impl* impl = impl_.get();
  if (impl->thread.joinable()) {
    // Close everything, then let the I/O thread run out of work: every pending operation ends.
    net::post(impl->ioc, [impl] {
      impl->stopping = true;
      error_code ignored;
      impl->acceptor.close(ignored);
      std::vector<std::weak_ptr<ConnBase>> live;
      std::vector<std::function<void()>> held;
      {
        std::lock_guard lock(impl->mu);
        live = impl->live;
        held.swap(impl->held);
      }
      for (auto& weak : live) {
        if (auto conn = weak.lock()) conn->ShutdownSocket();
      }
    });
    impl->work.reset();
    impl->thread.join();
  }
  std::vector<std::weak_ptr<ConnBase>> live;
  {
    std::lock_guard lock(impl->mu);
    live.swap(impl->live);
    impl->sessions.clear();
    impl->held.clear();
  }
  // Sessions still held by a test keep no I/O objects of this cloud.
  for (auto& weak : live) {
    if (auto conn = weak.lock()) conn->Release();
  }
}

bool FakeCloud::Ok() const { return impl_->error.empty(); }
const std::string& FakeCloud::Error() const { return impl_->error; }
std::uint16_t FakeCloud::Port() const { return impl_->port; }

std::string FakeCloud::URL(const std::string& host, const std::string& path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(impl_->port) +
         path;
}

void FakeCloud::RefuseWith(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_status = status;
}

void FakeCloud::SetToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

void FakeCloud::HoldUpgrades() {
  std::lock_guard lock(impl_->mu);
  impl_->hold = true;
}

void FakeCloud::ReleaseUpgrades() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(impl_->mu);
    impl_->hold = false;
    held.swap(impl_->held);
  }
  for (auto& fn : held) net::post(impl_->ioc, std::move(fn));
}

void FakeCloud::SetSilent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}

void FakeCloud::SetLingering(bool lingering) {
  std::lock_guard lock(impl_->mu);
  impl_->lingering = lingering;
}

int FakeCloud::UpgradeRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrade_requests;
}

bool FakeCloud::WaitForUpgradeRequests(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->upgrade_requests >= n; });
}

std::shared_ptr<FakeSession> FakeCloud::NextSession(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->sessions.empty(); })) return nullptr;
  auto session = impl_->sessions.front();
  impl_->sessions.pop_front();
  return session;
}

int FakeCloud::AcceptedSessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace corvane::testing
