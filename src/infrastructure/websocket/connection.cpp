#include "infrastructure/websocket/connection.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>

#include "base/task.h"
#include "infrastructure/websocket/errors.h"

namespace corvane::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

std::string MessageTypeName(MessageType type) {
  switch (type) {
    case MessageType::kText:
      return "text";
    case MessageType::kBinary:
      return "binary";
  }
  return "unknown";
}

namespace {

using PlainWs = bws::stream<beast::tcp_stream>;
using TlsWs = bws::stream<beast::ssl_stream<beast::tcp_stream>>;

struct ParsedURL {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // always set
  std::string host_header;  // as written in the Host header ("host:port", IPv6 in brackets)
  std::string target;       // path and query, at least "/"
};

base::Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return base::Fail(fmt::format("malformed ws or wss URL: {}", url));
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  out.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!out.target.starts_with("/")) out.target = "/" + out.target;
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail(fmt::format("malformed ws or wss URL: {}", url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":"))
      port = after.substr(1);
    else if (!after.empty())
      return base::Fail(fmt::format("malformed ws or wss URL: {}", url));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || authority.find('@') != std::string_view::npos) {
    return base::Fail(fmt::format("malformed ws or wss URL: {}", url));
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  bool v6 = out.host.find(':') != std::string::npos;
  out.host_header = (v6 ? "[" + out.host + "]" : out.host) + ":" + out.port;
  return out;
}

bool IsEndOfStream(const error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message;
}

// The transport's failure as our error: network-layer codes keep their code (NetError), ends of
// stream become ErrUnexpectedEOF, anything else (TLS, WebSocket protocol) is a plain error.
base::Error TransportError(const std::string& op, const error_code& ec) {
  if (IsEndOfStream(ec)) return base::Error::WithCause(op + ": unexpected EOF", ErrUnexpectedEOF());
  if (ec == beast::error::timeout) return NewTimeoutError(op);
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::system::generic_category() ||
      cat == net::error::get_netdb_category() || cat == net::error::get_addrinfo_category()) {
    return NewNetError(op, static_cast<std::error_code>(ec));
  }
  return base::Error(fmt::format("{}: {}", op, ec.message()));
}

base::Result<std::unique_ptr<ssl::context>> MakeTLSContext(const ConnectionConfig& config) {
  std::unique_ptr<ssl::context> ctx;
  try {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("failed to create TLS context: {}", e.what()));
  }
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (config.CAFile.empty() && config.CADir.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec) return base::Fail(fmt::format("failed to load the system CA store: {}", ec.message()));
  }
  if (!config.CAFile.empty()) {
    ctx->load_verify_file(config.CAFile, ec);
    if (ec) return base::Fail(fmt::format("failed to load CA file {}: {}", config.CAFile, ec.message()));
  }
  if (!config.CADir.empty()) {
    ctx->add_verify_path(config.CADir, ec);
    if (ec) return base::Fail(fmt::format("failed to load CA directory {}: {}", config.CADir, ec.message()));
  }
  return ctx;
}

template <class WsStream>
class ConnectionImpl final : public Connection {
  static constexpr bool kTls = std::is_same_v<WsStream, TlsWs>;
  using Done = std::function<void(error_code)>;

 public:
  ConnectionImpl(const ConnectionConfig& config, logging::Logger logger, std::shared_ptr<Clock> clock,
                 std::unique_ptr<ssl::context> tls)
      : config_(config),
        logger_(std::move(logger)),
        clock_(std::move(clock)),
        work_(net::make_work_guard(ioc_)),
        tls_ctx_(std::move(tls)),
        resolver_(ioc_),
        handshake_timer_(ioc_),
        read_timer_(ioc_),
        queue_(std::make_shared<PayloadQueue>(kReadQueueSize)),
        close_(base::Context::WithCancel(base::Context::Background())),
        last_activity_(clock_->MonotonicNow()) {
    if constexpr (kTls) {
      ws_.emplace(ioc_, *tls_ctx_);
    } else {
      ws_.emplace(ioc_);
    }
    if (config_.ReadBufferSize > 0) read_buffer_.reserve(static_cast<std::size_t>(config_.ReadBufferSize));
    io_thread_ = std::thread([this] {
      // Handlers do not throw; should one do so, keep serving the others.
      for (;;) {
        bool finished = true;
        base::RunGuarded("websocket-io", [&] {
          finished = false;
          ioc_.run();
          finished = true;
        });
        if (finished) return;
      }
    });
  }

  ~ConnectionImpl() override {
    if (dialed_) {
      (void)Close();
    } else {
      closed_ = true;
      close_.second();
      RunOnIo([this] { CloseSocket(); });
    }
    read_task_.Join();
    ping_task_.Join();
    work_.reset();
    ioc_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // The dial: resolution, connect, TLS and the upgrade, all under HandshakeTimeout.
  base::Status Handshake(const ParsedURL& url, const std::string& token) {
    auto done = std::make_shared<std::promise<base::Status>>();
    auto result = done->get_future();
    net::post(ioc_, [this, url, token, done] { StartDial(url, token, done); });
    base::Status status;
    try {
      status = result.get();
    } catch (const std::exception&) {
      return base::Fail(NewClosedConnError("dial tcp " + url.host_header));
    }
    if (status) {
      UpdateActivity();
      dialed_ = true;
    }
    return status;
  }

  base::Error Start(const base::Context& ctx) override {
    if (started_.exchange(true)) return base::Error("connection already started");
    // The loops wait on `run`, which ends with the caller's scope or with the close signal.
    auto [run, run_cancel] = base::Context::WithCancel(ctx);
    close_.first.OnDone(run_cancel);
    auto results = std::make_shared<Channel<base::Error>>(2);
    read_task_ = base::Task("websocket-read", [this, ctx, run, results](std::stop_token) {
      base::Error err = ErrConnectionClosed();
      base::RunGuarded("websocket-read", [&] { err = ReadLoop(ctx, run); });
      queue_->Close();  // the read loop is the queue's only writer
      results->TrySend(err);
    });
    ping_task_ = base::Task("websocket-ping", [this, ctx, run, results](std::stop_token) {
      base::Error err = ErrConnectionClosed();
      base::RunGuarded("websocket-ping", [&] { err = PingLoop(ctx, run); });
      results->TrySend(err);
    });
    if (auto first = results->Receive(ctx)) return *first;
    return ctx.Err().value_or(base::ErrCanceled());
  }

  base::Status SendMessage(MessageType type, std::string_view data) override {
    std::lock_guard lock(write_mu_);
    if (closed_) return base::Fail(ErrConnectionClosed());
    if (type != MessageType::kText && type != MessageType::kBinary) {
      return base::Fail(fmt::format("unsupported message type: {}", MessageTypeName(type)));
    }
    auto payload = std::make_shared<std::string>(data);
    bool binary = type == MessageType::kBinary;
    auto status = WriteLocked("write", [this, payload, binary](Done done) {
      ws_->binary(binary);
      ws_->async_write(net::buffer(*payload), [payload, done](error_code ec, std::size_t) { done(ec); });
    });
    if (status) UpdateActivity();
    return status;
  }

  base::Status Close() override {
    bool first = false;
    base::Status result;
    std::call_once(close_once_, [&] {
      first = true;
      result = DoClose();
    });
    return first ? result : base::Ok();
  }

  Clock::Monotonic GetLastActivity() const override {
    std::shared_lock lock(activity_mu_);
    return last_activity_;
  }

  std::shared_ptr<PayloadQueue> ReadMessageCh() const override { return queue_; }

 private:
  struct ReadResult {
    error_code ec;
    bool timed_out = false;
    int close_code = 0;
    std::string close_reason;
    std::string payload;
  };

  void UpdateActivity() {
    std::unique_lock lock(activity_mu_);
    last_activity_ = clock_->MonotonicNow();
  }

  // Runs `fn` on the I/O thread and waits for it. Never called from the I/O thread.
  void RunOnIo(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    net::post(ioc_, [fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    try {
      finished.get();
    } catch (const std::exception&) {
    }
  }

  // I/O thread. Ends every pending operation on the socket.
  error_code CloseSocket() {
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    error_code ec;
    if (socket.is_open()) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ec);
    }
    DisarmReadDeadline();
    return ec;
  }

  // I/O thread. A passed read deadline closes the socket; the pending read then fails and is
  // reported as a time-out.
  void ArmReadDeadline() {
    auto generation = ++read_deadline_generation_;
    read_timer_.expires_after(config_.PongWait);
    read_timer_.async_wait([this, generation](error_code ec) {
      if (ec || generation != read_deadline_generation_) return;
      read_timed_out_ = true;
      CloseSocket();
    });
  }

  void DisarmReadDeadline() {
    ++read_deadline_generation_;
    read_timer_.cancel();
  }

  // Writes one frame through `start`, waiting at most WriteWait. A write that passes the deadline
  // closes the socket (the stream is unusable after a partial frame). REQUIRES: write_mu_ held.
  // A write that fails because a passed read deadline tore the stream down reports that time-out,
  // so the classification does not depend on which loop noticed first.
  base::Status WriteLocked(const std::string& op, std::function<void(Done)> start) {
    struct Outcome {
      error_code ec;
      bool read_timed_out = false;
    };
    auto done = std::make_shared<std::promise<Outcome>>();
    auto finished = done->get_future();
    net::post(ioc_, [this, start = std::move(start), done] {
      start([this, done](error_code ec) { done->set_value(Outcome{ec, read_timed_out_}); });
    });
    bool timed_out = false;
    if (finished.wait_for(config_.WriteWait) != std::future_status::ready) {
      timed_out = true;
      net::post(ioc_, [this] { CloseSocket(); });
    }
    Outcome outcome;
    try {
      outcome = finished.get();
    } catch (const std::exception&) {
      return base::Fail(NewClosedConnError(op));
    }
    if (timed_out) return base::Fail(NewTimeoutError(op));
    if (outcome.ec && outcome.read_timed_out) return base::Fail(NewTimeoutError("read"));
    if (outcome.ec) return base::Fail(TransportError(op, outcome.ec));
    return base::Ok();
  }

  void StartDial(const ParsedURL& url, const std::string& token,
                 const std::shared_ptr<std::promise<base::Status>>& done) {
    auto finish = [this, url, done](base::Status status) {
      handshake_timer_.cancel();
      if (!status && handshake_timed_out_)
        status = base::Fail(NewTimeoutError("dial tcp " + url.host_header));
      done->set_value(std::move(status));
    };
    handshake_timer_.expires_after(config_.HandshakeTimeout);
    handshake_timer_.async_wait([this](error_code ec) {
      if (ec) return;
      handshake_timed_out_ = true;
      resolver_.cancel();
      CloseSocket();
    });
    resolver_.async_resolve(
        url.host, url.port, [this, url, token, finish](error_code ec, tcp::resolver::results_type results) {
          if (ec) return finish(base::Fail(TransportError("dial tcp: lookup " + url.host, ec)));
          if (handshake_timed_out_) return finish(base::Fail(NewTimeoutError("dial tcp " + url.host_header)));
          beast::get_lowest_layer(*ws_).async_connect(
              results, [this, url, token, finish](error_code ec, const tcp::endpoint&) {
                if (ec) return finish(base::Fail(TransportError("dial tcp " + url.host_header, ec)));
                if constexpr (kTls) {
                  auto& tls = ws_->next_layer();
                  error_code not_address;
                  net::ip::make_address(url.host, not_address);
                  if (not_address) {
                    // SNI carries host names only, never address literals.
                    SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str());
                  }
                  error_code ignored;
                  tls.set_verify_mode(ssl::verify_peer, ignored);
                  tls.set_verify_callback(ssl::host_name_verification(url.host), ignored);
                  tls.async_handshake(ssl::stream_base::client, [this, url, token, finish](error_code ec) {
                    if (ec) return finish(base::Fail(TransportError("tls handshake", ec)));
                    Upgrade(url, token, finish);
                  });
                } else {
                  Upgrade(url, token, finish);
                }
              });
        });
  }

  template <class Finish>
  void Upgrade(const ParsedURL& url, const std::string& token, Finish finish) {
    ws_->set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
    bws::permessage_deflate no_compression;
    no_compression.client_enable = false;
    ws_->set_option(no_compression);
    std::string authorization = "Bearer " + token;
    ws_->set_option(bws::stream_base::decorator([authorization](bws::request_type& req) {
      req.set(beast::http::field::authorization, authorization);
    }));
    ws_->read_message_max(config_.MaxMessageSize > 0 ? static_cast<std::uint64_t>(config_.MaxMessageSize)
                                                     : 0);
    ws_->write_buffer_bytes(static_cast<std::size_t>(std::max(8, config_.WriteBufferSize)));
    ws_->async_handshake(response_, url.host_header, url.target, [this, finish](error_code ec) {
      if (ec == bws::error::upgrade_declined) {
        std::string status = fmt::format("{} {}", response_.result_int(), std::string(response_.reason()));
        return finish(base::Fail(NewHTTPError(static_cast<int>(response_.result_int()), std::move(status),
                                              base::Error(ec.message()))));
      }
      if (ec) return finish(base::Fail(TransportError("websocket handshake", ec)));
      InstallHandlers();
      finish(base::Ok());
    });
  }

  // Control frames arrive inside a read, on the I/O thread. The transport answers a ping with a
  // pong carrying the same payload, under its own write serialisation.
  void InstallHandlers() {
    ws_->control_callback([this](bws::frame_type kind, beast::string_view) {
      if (kind == bws::frame_type::pong) {
        logger_.Trace("Pong received; updating read deadline");
      } else if (kind == bws::frame_type::ping) {
        logger_.Trace("Ping received from server");
      } else {
        return;  // a close frame ends the read; it is handled there
      }
      UpdateActivity();
      ArmReadDeadline();
    });
  }

  ReadResult ReadOne() {
    auto done = std::make_shared<std::promise<ReadResult>>();
    auto finished = done->get_future();
    net::post(ioc_, [this, done] {
      ArmReadDeadline();
      ws_->async_read(read_buffer_, [this, done](error_code ec, std::size_t) {
        DisarmReadDeadline();
        ReadResult r;
        r.ec = ec;
        r.timed_out = read_timed_out_;
        if (!ec) {
          r.payload = beast::buffers_to_string(read_buffer_.data());
        } else if (ec == bws::error::closed) {
          r.close_code = static_cast<int>(ws_->reason().code);
          r.close_reason = std::string(ws_->reason().reason.data(), ws_->reason().reason.size());
        }
        read_buffer_.consume(read_buffer_.size());
        done->set_value(std::move(r));
      });
    });
    try {
      return finished.get();
    } catch (const std::exception&) {
      ReadResult r;
      r.ec = net::error::operation_aborted;
      return r;
    }
  }

  base::Error ReadFailure(const ReadResult& r) {
    std::optional<base::Error> err;
    if (closed_) {
      err = NewClosedConnError("read");
    } else if (r.timed_out) {
      err = NewTimeoutError("read");
    } else if (r.ec == bws::error::closed) {
      // A close frame without a code reads as 1005, "no status received".
      int code = r.close_code == 0 ? 1005 : r.close_code;
      if (code == 1000 || code == 1001) {
        logger_.Info("WebSocket closed normally by server");
        return ErrCloseMessageReceived();
      }
      err = NewCloseError(code, r.close_reason);
    } else if (IsEndOfStream(r.ec)) {
      // A stream that ends without a close frame: 1006, as RFC 6455 names such an end.
      err = NewCloseError(1006, "unexpected EOF");
    } else {
      err = TransportError("read", r.ec);
    }
    logger_.WithError(*err).Warn("Error reading message");
    return *err;
  }

  base::Error ReadLoop(const base::Context& ctx, const base::Context& run) {
    for (;;) {
      if (ctx.Done()) return ctx.Err().value_or(base::ErrCanceled());
      if (closed_) return ErrConnectionClosed();
      ReadResult r = ReadOne();
      if (r.ec) return ReadFailure(r);
      UpdateActivity();
      logger_.Trace("Received message from server");
      // Waits while the queue is full: a full queue stops the reading, nothing is dropped.
      if (queue_->Send(std::move(r.payload), run) != SendResult::kSent) {
        if (ctx.Done()) return ctx.Err().value_or(base::ErrCanceled());
        return ErrConnectionClosed();
      }
      logger_.Trace("Forwarded message");
    }
  }

  base::Error PingLoop(const base::Context& ctx, const base::Context& run) {
    auto period = config_.PingPeriod > std::chrono::nanoseconds::zero() ? config_.PingPeriod
                                                                        : ConnectionConfig{}.PingPeriod;
    logger_.WithField("interval", period).Info("Starting ping loop to keep connection alive");
    auto next = clock_->MonotonicNow() + period;
    for (;;) {
      if (!clock_->WaitUntil(run, next)) {
        if (closed_) return ErrConnectionClosed();
        return ctx.Err().value_or(ErrConnectionClosed());
      }
      // Like a ticker: a late tick is not made up for.
      next = std::max(next + period, clock_->MonotonicNow());
      if (auto st = WritePing(); !st) {
        logger_.WithError(st.error()).Error("Failed to send ping, connection will be reset");
        return st.error();
      }
      logger_.Debug("Ping sent successfully to keep connection alive");
    }
  }

  base::Status WritePing() {
    std::lock_guard lock(write_mu_);
    if (closed_) return base::Fail(ErrConnectionClosed());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    std::string payload = fmt::format("ping-{}", seconds);
    logger_.WithField("payload", payload).Debug("Sending PING frame to server");
    auto status = WriteLocked("write ping", [this, payload](Done done) {
      ws_->async_ping(bws::ping_data(payload.data(), payload.size()), [done](error_code ec) { done(ec); });
    });
    if (!status) {
      logger_.WithError(status.error()).Error("WriteMessage failed for ping");
      return status;
    }
    UpdateActivity();
    logger_.Debug("PING frame successfully written to WebSocket");
    return base::Ok();
  }

  base::Status DoClose() {
    closed_ = true;
    close_.second();
    std::lock_guard lock(write_mu_);
    // The transport sends the close frame (1000, no reason) and waits for the server's answer,
    // both within WriteWait. A stream that already ended has nothing to send.
    auto frame = WriteLocked("write close", [this](Done done) {
      if (!ws_->is_open()) return done(error_code{});
      ws_->async_close(bws::close_code::normal, [done](error_code ec) { done(ec); });
    });
    error_code socket_ec;
    RunOnIo([&] { socket_ec = CloseSocket(); });
    logger_.Info("WebSocket connection closed");
    if (!frame) return frame;
    if (socket_ec) return base::Fail(TransportError("close", socket_ec));
    return base::Ok();
  }

  const ConnectionConfig config_;
  const logging::Logger logger_;
  const std::shared_ptr<Clock> clock_;

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<ssl::context> tls_ctx_;  // outlives the stream that refers to it
  std::optional<WsStream> ws_;
  tcp::resolver resolver_;
  net::steady_timer handshake_timer_;
  net::steady_timer read_timer_;
  beast::flat_buffer read_buffer_;
  bws::response_type response_;
  // I/O thread only.
  std::uint64_t read_deadline_generation_ = 0;
  bool read_timed_out_ = false;
  bool handshake_timed_out_ = false;

  std::thread io_thread_;
  const std::shared_ptr<PayloadQueue> queue_;
  std::mutex write_mu_;  // every frame written is written under it
  const std::pair<base::Context, base::Context::CancelFunc> close_;  // the close signal
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  std::atomic<bool> started_{false};
  std::atomic<bool> dialed_{false};
  mutable std::shared_mutex activity_mu_;
  Clock::Monotonic last_activity_;  // guarded by activity_mu_
  base::Task read_task_;
  base::Task ping_task_;
};

}  // namespace

ConnectionDialer::ConnectionDialer(ConnectionConfig config, logging::Logger logger,
                                   std::shared_ptr<Clock> clock)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

base::Result<std::shared_ptr<Connection>> ConnectionDialer::Dial(const std::string& url,
                                                                 const std::string& token) const {
  auto parsed = ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  logger_.WithField("url", url).Trace("Connecting to WebSocket server");
  if (parsed->tls) {
    auto tls = MakeTLSContext(config_);
    if (!tls) return base::Fail(tls.error());
    auto conn = std::make_shared<ConnectionImpl<TlsWs>>(config_, logger_, clock_, std::move(*tls));
    if (auto st = conn->Handshake(*parsed, token); !st) return base::Fail(st.error());
    return std::shared_ptr<Connection>(std::move(conn));
  }
  auto conn = std::make_shared<ConnectionImpl<PlainWs>>(config_, logger_, clock_, nullptr);
  if (auto st = conn->Handshake(*parsed, token); !st) return base::Fail(st.error());
  return std::shared_ptr<Connection>(std::move(conn));
}

std::shared_ptr<ConnectionDialer> NewConnectionDialer(ConnectionConfig config, logging::Logger logger,
                                                      std::shared_ptr<Clock> clock) {
  return std::make_shared<ConnectionDialer>(std::move(config), std::move(logger), std::move(clock));
}

}  // namespace corvane::websocket
