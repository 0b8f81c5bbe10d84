#include "infrastructure/websocket/connection.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/name_lookup.h"
#include "base/service_notify.h"
#include "base/task.h"
#include "base/thread_checker.h"
#include "infrastructure/openssl/openssl_exit.h"
#include "infrastructure/websocket/coalescing_stream.h"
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

// Under Beast's stream, a layer that sends the frames of several queued messages with one write.
using PlainWs = bws::stream<CoalescingStream<beast::tcp_stream>>;
using TlsWs = bws::stream<CoalescingStream<beast::ssl_stream<beast::tcp_stream>>>;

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

// A look-up's failure as Asio's resolver reports it.
error_code LookupError(const base::NameLookupOutcome& found) {
  switch (found.code) {
    case 0:
      return {};
    case EAI_AGAIN:
      return net::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return net::error::invalid_argument;
    case EAI_FAIL:
      return net::error::no_recovery;
    case EAI_FAMILY:
      return net::error::address_family_not_supported;
    case EAI_MEMORY:
      return net::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return net::error::host_not_found;
    case EAI_SERVICE:
      return net::error::service_not_found;
    case EAI_SOCKTYPE:
      return net::error::socket_type_not_supported;
    default:  // EAI_SYSTEM
      if (found.error_number == 0) return net::error::no_recovery;
      return error_code(found.error_number, net::error::get_system_category());
  }
}

// The IPv4 and IPv6 addresses a look-up found, in its order.
std::vector<tcp::endpoint> Endpoints(const base::NameLookupOutcome& found) {
  std::vector<tcp::endpoint> out;
  for (const addrinfo* ai = found.addresses.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    out.push_back(endpoint);
  }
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
  openssl::EndPoolWorkersBeforeCleanup();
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

// GCC 12 miscompiles some coroutine forms, so the coroutines here avoid them: arguments passed to
// a coroutine are named objects, never temporaries; a co_await result is stored before it is
// tested; each void coroutine ends with co_return.
constexpr auto kUseAwaitable = net::as_tuple(net::use_awaitable);

// The outcome of one frame written on the I/O thread.
struct WriteOutcome {
  error_code ec;
  bool refused = false;          // queued after the close frame: never written
  bool write_timed_out = false;  // the frame's deadline passed and tore the stream down
  bool read_timed_out = false;   // a passed read deadline tore the stream down
  bool peer_closed = false;      // the peer's close frame had arrived
};

// The close code our side sent when it refused what the server sent (Beast writes that close
// frame itself): 1009 for a message over the read limit, 1007 for a text message that is not
// UTF-8, 1002 for any other breach of the protocol. Nothing for other errors.
std::optional<int> RefusalCode(const error_code& ec) {
  if (ec == bws::error::message_too_big) return 1009;
  if (ec == bws::error::bad_frame_payload) return 1007;
  if (ec == bws::condition::protocol_violation) return 1002;
  return std::nullopt;
}

// One I/O thread per connection runs everything that touches the stream: the dial, the read loop
// (a coroutine), the ping loop (a coroutine on a timer) and every write, one at a time in the order
// they were asked for, each under the WriteWait deadline; the messages queued when a write starts
// go out together, as one write of the socket. Threads other than the I/O thread post to it (the
// senders of messages without waiting for them); the I/O thread itself never blocks.
//
// Handlers on `ioc_` capture `this`: they run on the I/O thread, which the destructor joins before
// any member goes. What outlives the connection (callbacks held by the caller's context or by the
// read queue) holds it weakly.
template <class WsStream>
class ConnectionImpl final : public Connection,
                             public std::enable_shared_from_this<ConnectionImpl<WsStream>> {
  static constexpr bool kTls = std::is_same_v<WsStream, TlsWs>;
  using Done = std::function<void(error_code)>;
  using BeginFrame = std::function<void(Done)>;

  // A message SendMessage queued.
  struct Outgoing {
    bool binary = false;
    std::string data;
    SendDone done;
  };

  struct WriteOp {
    std::string op;  // names the failure: "write", "write ping", "write close"
    BeginFrame start;
    std::function<void(WriteOutcome)> finish;
    bool close_frame = false;
    std::chrono::nanoseconds deadline{0};  // zero: WriteWait
  };

 public:
  ConnectionImpl(const ConnectionConfig& config, logging::Logger logger, std::shared_ptr<Clock> clock,
                 std::unique_ptr<ssl::context> tls)
      : config_(config),
        logger_(std::move(logger)),
        clock_(std::move(clock)),
        work_(net::make_work_guard(ioc_)),
        tls_ctx_(std::move(tls)),
        handshake_timer_(ioc_),
        read_timer_(ioc_),
        write_timer_(ioc_),
        ping_timer_(ioc_),
        room_timer_(ioc_),
        drop_timer_(ioc_),
        queue_(std::make_shared<PayloadQueue>(kReadQueueSize)),
        close_(base::Context::WithCancel(base::Context::Background())),
        last_activity_(clock_->MonotonicNow()) {
    if constexpr (kTls) {
      ws_.emplace(ioc_, *tls_ctx_);
    } else {
      ws_.emplace(ioc_);
    }
    if (config_.ReadBufferSize > 0) read_buffer_.reserve(static_cast<std::size_t>(config_.ReadBufferSize));
    io_thread_ = base::Task("websocket-io", [this](std::stop_token) {
      logging::DeferLinesOfThisThread();  // it carries every message of the link: no line waits here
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
    // No thread to run it: the dial fails like a network failure (see Dial).
    if (!io_thread_.Joinable())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "cannot start websocket I/O thread");
    // The watchdog answers for the I/O thread: it runs a posted beat while it makes progress.
    watch_ = base::Liveness::Process().Watch("websocket-io", [this](const auto& heartbeat) {
      net::post(ioc_, [beat = std::weak_ptr<base::Liveness::Heartbeat>(heartbeat)] {
        if (auto b = beat.lock()) b->Beat();
      });
    });
  }

  // Closes the connection and lets the I/O thread run until every operation has ended: the read
  // loop closes the queue, the ping loop and the timers are cancelled.
  ~ConnectionImpl() override {
    base::Liveness::Process().Unwatch(watch_);
    if (dialed_) {
      (void)Close();  // a destructor has nobody to tell
    } else {
      closed_ = true;
      close_.second();
      RunOnIo([this] {
        EndRun();
        CloseSocket();
      });
    }
    work_.reset();
    io_thread_.Join();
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
    // The loops end with the caller's scope or with the close signal (`run`).
    auto [run, run_cancel] = base::Context::WithCancel(ctx);
    close_.first.OnDone(run_cancel);
    auto results = std::make_shared<base::Channel<base::Error>>(2);
    base::Context loop_ctx = ctx;
    SpawnLoop("websocket-read", ReadLoop(loop_ctx), results, /*closes_queue=*/true);
    SpawnLoop("websocket-ping", PingLoop(loop_ctx), results, /*closes_queue=*/false);
    std::weak_ptr<ConnectionImpl> weak = this->weak_from_this();
    run.OnDone([weak] {
      if (auto self = weak.lock()) net::post(self->ioc_, [raw = self.get()] { raw->EndRun(); });
    });
    if (auto first = results->Receive(ctx)) return *first;
    return ctx.Err().value_or(base::ErrCanceled());
  }

  base::Status SendMessage(MessageType type, std::string_view data, SendDone done) override {
    if (closed_) return base::Fail(ErrConnectionClosed());
    if (type != MessageType::kText && type != MessageType::kBinary) {
      return base::Fail(fmt::format("unsupported message type: {}", MessageTypeName(type)));
    }
    bool post = false;
    {
      base::MutexLock lock(send_mu_);
      // The I/O thread itself (a reply made while it hands a payload on) never waits: it is the
      // thread that makes the room.
      if (outbox_bytes_ >= kMaxQueuedBytes && !send_failure_ && !closed_ &&
          !ioc_.get_executor().running_in_this_thread()) {
        ++room_waiters_;
        send_room_.wait(lock, [&]() CORVANE_REQUIRES(send_mu_) {
          return outbox_bytes_ < kMaxQueuedBytes || send_failure_ || closed_;
        });
        --room_waiters_;
      }
      if (send_failure_) return base::Fail(*send_failure_);
      if (closed_) return base::Fail(ErrConnectionClosed());
      outbox_.push_back(Outgoing{type == MessageType::kBinary, std::string(data), std::move(done)});
      outbox_bytes_ += data.size() + 1;
      post = !flush_posted_;
      flush_posted_ = true;
    }
    // One wake-up of the I/O thread for whatever is queued until it runs.
    if (post) net::post(ioc_, [this] { Flush(); });
    return base::Ok();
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

  void SetPayloadTaker(base::Taker<std::string> taker) override { taker_ = std::move(taker); }

  Clock::Monotonic GetLastActivity() const override {
    base::ReaderLock lock(activity_mu_);
    return last_activity_;
  }

  std::shared_ptr<PayloadQueue> ReadMessageCh() const override { return queue_; }

 private:
  struct ReadResult {
    error_code ec;
    bool timed_out = false;
    bool peer_close_seen = false;  // the server's close frame had arrived
  };

  void UpdateActivity() {
    base::WriterLock lock(activity_mu_);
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

  // Starts `loop` on the I/O thread; its error (or its failure) is the loop's result.
  void SpawnLoop(const char* name, net::awaitable<std::optional<base::Error>> loop,
                 const std::shared_ptr<base::Channel<base::Error>>& results, bool closes_queue) {
    auto queue = queue_;
    auto logger = logger_;
    net::co_spawn(
        ioc_, std::move(loop),
        [name, results, queue, closes_queue, logger](std::exception_ptr e, std::optional<base::Error> err) {
          if (e) {
            std::string what = "unknown exception";
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              what = ex.what();
            } catch (...) {
            }
            logger.WithField("task", name).WithField("panic", what).Error("Connection loop failed");
            err.reset();
          }
          if (closes_queue) queue->Close();  // the read loop is the queue's only writer
          results->TrySend(err.value_or(ErrConnectionClosed()));
        });
  }

  // I/O thread. Ends the waits of both loops: the ping timer and the wait for room in the queue.
  void EndRun() {
    io_thread_only_.Check();
    run_over_ = true;
    ping_timer_.cancel();
    room_timer_.cancel();
  }

  // I/O thread. Ends every pending operation on the socket.
  error_code CloseSocket() {
    io_thread_only_.Check();
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    error_code ec;
    if (socket.is_open()) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ec);
    }
    DisarmReadDeadline();
    read_timer_armed_ = false;
    read_timer_.cancel();
    drop_timer_.cancel();
    write_timer_armed_ = false;
    write_timer_.cancel();
    return ec;
  }

  // I/O thread. A passed read deadline sends a close frame, then closes the socket once the peer
  // answered or kCloseReplyWait passed; the pending read then fails and is reported as a
  // time-out. One timer serves every read: it is re-armed only when it would fire late; when it
  // fires early it waits on for the read in progress, if any, and otherwise lapses.
  void ArmReadDeadline() {
    io_thread_only_.Check();
    read_pending_ = true;
    read_deadline_ = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_.PongWait);
    if (read_timer_armed_ && read_timer_.expiry() <= read_deadline_) return;
    read_timer_armed_ = true;
    read_timer_.expires_at(read_deadline_);
    read_timer_.async_wait([this](error_code ec) { OnReadTimer(ec); });
  }

  void OnReadTimer(error_code ec) {
    if (ec == net::error::operation_aborted) return;  // re-armed or cancelled; nothing to do here
    read_timer_armed_ = false;
    if (ec || !read_pending_) return;
    if (std::chrono::steady_clock::now() < read_deadline_) {
      read_timer_armed_ = true;
      read_timer_.expires_at(read_deadline_);
      read_timer_.async_wait([this](error_code ec) { OnReadTimer(ec); });
      return;
    }
    read_pending_ = false;
    read_timed_out_ = true;
    drop_timer_.expires_after(CloseWait());
    drop_timer_.async_wait([this](error_code ec) {
      if (!ec) CloseSocket();
    });
    SubmitWrite(
        WriteOp{"write close", CloseFrame(), [this](WriteOutcome) { CloseSocket(); }, true, CloseWait()});
  }

  // How long the device waits for the peer's answer to its close frame.
  std::chrono::nanoseconds CloseWait() const {
    std::chrono::nanoseconds wait = kCloseReplyWait;
    return config_.WriteWait > std::chrono::nanoseconds::zero() ? std::min(wait, config_.WriteWait) : wait;
  }

  // The close frame (1000, no reason), begun on the I/O thread; the transport then waits for the
  // peer's close frame and the end of the stream. A stream that already ended has nothing to send.
  BeginFrame CloseFrame() {
    return [this](Done done) {
      io_thread_only_.Check();
      if (!ws_->is_open()) return done(error_code{});
      ws_->async_close(bws::close_code::normal, [done](error_code ec) { done(ec); });
    };
  }

  void DisarmReadDeadline() { read_pending_ = false; }

  // I/O thread. Hands the messages queued by SendMessage to the write queue, in order, as one
  // write: their frames are gathered and sent together.
  void Flush() {
    io_thread_only_.Check();
    auto batch = std::make_shared<std::deque<Outgoing>>();
    {
      base::MutexLock lock(send_mu_);
      batch->swap(outbox_);
      flush_posted_ = false;
    }
    if (batch->empty()) return;
    std::size_t size = 0;
    for (const auto& out : *batch) size += out.data.size() + 1;
    BeginFrame start = [this, batch](Done done) { WriteBatch(batch, 0, std::move(done)); };
    SubmitWrite(WriteOp{"write", std::move(start),
                        [this, batch, size](WriteOutcome o) { MessageWritten(o, *batch, size); }, false,
                        std::chrono::nanoseconds::zero()});
  }

  // I/O thread. Writes the messages of `batch` from `next` on into the stream's gathering buffer,
  // then sends what they made with one write; the first failure ends the batch.
  void WriteBatch(const std::shared_ptr<std::deque<Outgoing>>& batch, std::size_t next, Done done) {
    io_thread_only_.Check();
    auto& layer = ws_->next_layer();
    if (next == 0) layer.Gather();
    if (next == batch->size()) {
      layer.Flush([done](error_code ec) { done(ec); });
      return;
    }
    const Outgoing& out = (*batch)[next];
    ws_->binary(out.binary);
    ws_->async_write(net::buffer(out.data), [this, batch, next, done](error_code ec, std::size_t) {
      if (ec) {
        ws_->next_layer().Flush([done, ec](error_code) { done(ec); });
        return;
      }
      WriteBatch(batch, next + 1, done);
    });
  }

  // I/O thread. A batch's write ended: its room in the queue is free again, the first failure is
  // what every later SendMessage returns, and each message's sender learns the outcome. The
  // messages of a batch leave in one write, so a failure drops them all.
  void MessageWritten(const WriteOutcome& outcome, std::deque<Outgoing>& batch, std::size_t size) {
    io_thread_only_.Check();
    base::Status status = WriteStatus("write", outcome, false);
    if (status) UpdateActivity();
    {
      base::MutexLock lock(send_mu_);
      outbox_bytes_ -= size;
      if (!status && !send_failure_) send_failure_ = status.error();
      if (room_waiters_ > 0) send_room_.notify_all();
    }
    for (auto& out : batch) {
      if (out.done) std::exchange(out.done, nullptr)(status);
    }
  }

  // I/O thread. Queues one frame; frames go out one at a time, in order.
  void SubmitWrite(WriteOp op) {
    io_thread_only_.Check();
    writes_.push_back(std::move(op));
    if (!writing_) StartNextWrite();
  }

  // I/O thread. A write that passes WriteWait closes the socket (the stream is unusable after a
  // partial frame) and fails as a time-out. Nothing is written after the close frame.
  void StartNextWrite() {
    io_thread_only_.Check();
    // `finish` may queue the next frame at once; `writing_` keeps that to one frame at a time.
    while (!writing_ && !writes_.empty()) {
      auto op = std::make_shared<WriteOp>(std::move(writes_.front()));
      writes_.pop_front();
      if (close_frame_written_) {
        op->finish(WriteOutcome{.ec = {}, .refused = true, .read_timed_out = read_timed_out_});
        continue;
      }
      if (op->close_frame) close_frame_written_ = true;
      writing_ = true;
      ++write_generation_;
      write_timed_out_ = false;
      ArmWriteDeadline(
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              op->deadline > std::chrono::nanoseconds::zero() ? op->deadline : config_.WriteWait));
      op->start([this, op, generation = write_generation_](error_code ec) {
        if (generation != write_generation_) return;  // a frame completes once
        writing_ = false;
        bool peer_closed = ws_->reason().code != bws::close_code::none;
        op->finish(WriteOutcome{ec, false, write_timed_out_, read_timed_out_, peer_closed});
        StartNextWrite();
      });
      return;
    }
  }

  // I/O thread. The frame being written must end by `deadline`. One timer serves every frame: it
  // is re-armed only when it would fire late for this frame; when it fires early (its frame ended)
  // it waits on for the frame being written, if any, and otherwise lapses.
  void ArmWriteDeadline(std::chrono::steady_clock::time_point deadline) {
    io_thread_only_.Check();
    write_deadline_ = deadline;
    if (write_timer_armed_ && write_timer_.expiry() <= deadline) return;
    write_timer_armed_ = true;
    write_timer_.expires_at(deadline);
    write_timer_.async_wait([this](error_code ec) { OnWriteTimer(ec); });
  }

  void OnWriteTimer(error_code ec) {
    if (ec == net::error::operation_aborted) return;  // re-armed; the newer wait goes on
    write_timer_armed_ = false;
    if (ec || !writing_) return;
    if (std::chrono::steady_clock::now() < write_deadline_) {
      write_timer_armed_ = true;
      write_timer_.expires_at(write_deadline_);
      write_timer_.async_wait([this](error_code ec) { OnWriteTimer(ec); });
      return;
    }
    write_timed_out_ = true;
    CloseSocket();
  }

  static base::Status WriteStatus(const std::string& op, const WriteOutcome& outcome, bool close_frame) {
    // Refused: a close frame went out already (a passed read deadline sent it).
    if (outcome.refused && close_frame) return base::Ok();
    // After a passed read deadline sent the close frame, whatever else was queued fails as that.
    if (outcome.refused && outcome.read_timed_out) return base::Fail(NewTimeoutError("read"));
    if (outcome.refused) return base::Fail(ErrConnectionClosed());
    // The closing handshake is complete; only the peer's end of the stream was late.
    if (close_frame && outcome.write_timed_out && outcome.peer_closed) return base::Ok();
    if (outcome.write_timed_out) return base::Fail(NewTimeoutError(op));
    // The classification does not depend on which loop noticed a passed read deadline first.
    if (outcome.ec && outcome.read_timed_out) return base::Fail(NewTimeoutError("read"));
    if (outcome.ec) return base::Fail(TransportError(op, outcome.ec));
    return base::Ok();
  }

  // Writes one frame from a thread other than the I/O thread and waits for it; the I/O thread's
  // deadline bounds the wait.
  base::Status WriteAndWait(const std::string& op, BeginFrame start, bool close_frame = false) {
    auto done = std::make_shared<std::promise<WriteOutcome>>();
    auto finished = done->get_future();
    net::post(ioc_, [this, op, start = std::move(start), done, close_frame]() mutable {
      SubmitWrite(WriteOp{op, std::move(start), [done](WriteOutcome o) { done->set_value(o); }, close_frame,
                          close_frame ? CloseWait() : std::chrono::nanoseconds::zero()});
    });
    WriteOutcome outcome;
    try {
      outcome = finished.get();
    } catch (const std::exception&) {
      return base::Fail(NewClosedConnError(op));
    }
    return WriteStatus(op, outcome, close_frame);
  }

  // I/O thread. Looks `host`:`port` up and runs `then` on the I/O thread, unless the dial timed
  // out first. An address literal is read at once; a name is looked up on a thread of its own that
  // ends with the lookup (Asio's asynchronous resolver would keep a thread for as long as the link
  // lives). That thread holds the connection only weakly.
  template <typename Then>
  void Lookup(const std::string& host, const std::string& port, Then then) {
    io_thread_only_.Check();
    looking_up_ = true;
    std::weak_ptr<ConnectionImpl> weak = this->weak_from_this();
    base::NameLookupRequest request;
    request.thread_name = "websocket-dns";
    request.host = host;
    request.service = port;
    request.hints.ai_socktype = SOCK_STREAM;  // what Asio's resolver asks for TCP
    request.hints.ai_protocol = IPPROTO_TCP;
    // The abandoned half of the dial when it times out first: it holds only what it captured.
    base::LookUpName(std::move(request), [weak, then](base::NameLookupOutcome found) {
      auto self = weak.lock();
      if (!self) return;
      net::post(self->ioc_,
                [raw = self.get(), then, found_ec = LookupError(found), endpoints = Endpoints(found)] {
                  if (!raw->looking_up_) return;  // timed out meanwhile
                  raw->looking_up_ = false;
                  then(found_ec, endpoints);
                });
    });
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
    handshake_timer_.async_wait([this, url, finish](error_code ec) {
      if (ec) return;
      handshake_timed_out_ = true;
      // A lookup still running is left to finish by itself; its result is ignored.
      if (looking_up_) {
        looking_up_ = false;
        finish(base::Fail(NewTimeoutError("dial tcp " + url.host_header)));
        return;
      }
      CloseSocket();
    });
    Lookup(url.host, url.port,
           [this, url, token, finish](error_code ec, const std::vector<tcp::endpoint>& results) {
             if (ec) return finish(base::Fail(TransportError("dial tcp: lookup " + url.host, ec)));
             if (handshake_timed_out_)
               return finish(base::Fail(NewTimeoutError("dial tcp " + url.host_header)));
             beast::get_lowest_layer(*ws_).async_connect(
                 results, [this, url, token, finish](error_code ec, const tcp::endpoint&) {
                   if (ec) return finish(base::Fail(TransportError("dial tcp " + url.host_header, ec)));
                   // A frame is not held back until the peer acknowledges the one before.
                   error_code ignored_nodelay;
                   beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored_nodelay);
                   if constexpr (kTls) {
                     auto& tls = ws_->next_layer().next_layer();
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
        // A close frame ends the read, which reports it. Kept here because the read may end with
        // the error of the reply or of the teardown instead (a peer that drops the stream at once).
        peer_close_seen_ = true;
        return;
      }
      UpdateActivity();
      ArmReadDeadline();
    });
  }

  // I/O thread, once the server's close frame arrived: the error its code gives, "close message
  // received" for 1000 and 1001. A close frame without a code reads as 1005, "no status received".
  base::Error PeerCloseError() const {
    io_thread_only_.Check();
    int code = ws_->reason().code == bws::close_code::none ? 1005 : static_cast<int>(ws_->reason().code);
    if (code == 1000 || code == 1001) return ErrCloseMessageReceived();
    const auto& text = ws_->reason().reason;
    return NewCloseError(code, std::string(text.data(), text.size()));
  }

  base::Error ReadFailure(const ReadResult& r) {
    std::optional<base::Error> err;
    if (closed_) {
      // This side closed the connection: the read ends as it should.
      base::Error closed = NewClosedConnError("read");
      logger_.WithError(closed).Debug("Reading ended with the connection's close");
      return closed;
    }
    if (r.timed_out) {
      err = NewTimeoutError("read");
    } else if (r.ec == bws::error::closed || r.peer_close_seen) {
      // The server's close frame decides, whatever its reply or the teardown then met.
      base::Error closed = PeerCloseError();
      if (closed.SameAs(ErrCloseMessageReceived())) {
        logger_.Info("WebSocket closed normally by server");
        return closed;
      }
      err = closed;
    } else if (IsEndOfStream(r.ec)) {
      // A stream that ends without a close frame: 1006, as RFC 6455 names such an end.
      err = NewCloseError(1006, "unexpected EOF");
    } else if (auto refused = RefusalCode(r.ec)) {
      // The transport closed the connection with this code; what the frame carried is not logged.
      logger_.WithField("close_code", *refused)
          .WithField("reason", r.ec.message())
          .Warn("Refused a frame from the server");
      err = NewCloseError(*refused, r.ec.message());
    } else {
      err = TransportError("read", r.ec);
    }
    logger_.WithError(*err).Warn("Error reading message");
    return *err;
  }

  // The loops' error once their run ended (the caller's scope or Close).
  base::Error RunEndError(const base::Context& ctx) const {
    if (closed_) return ErrConnectionClosed();
    return ctx.Err().value_or(ErrConnectionClosed());
  }

  // I/O thread. Reads messages into the queue until the stream fails or the run ends. A full
  // queue stops the reading until a reader makes room; nothing is dropped.
  net::awaitable<std::optional<base::Error>> ReadLoop(base::Context ctx) {
    io_thread_only_.Check();
    std::weak_ptr<ConnectionImpl> weak = this->weak_from_this();
    for (;;) {
      if (ctx.Done()) co_return ctx.Err().value_or(base::ErrCanceled());
      if (closed_) co_return ErrConnectionClosed();
      ArmReadDeadline();
      [[maybe_unused]] auto [ec, n] = co_await ws_->async_read(read_buffer_, kUseAwaitable);
      DisarmReadDeadline();
      if (ec) {
        ReadResult r{ec, read_timed_out_, peer_close_seen_};
        read_buffer_.consume(read_buffer_.size());
        co_return ReadFailure(r);
      }
      std::string payload = beast::buffers_to_string(read_buffer_.data());
      read_buffer_.consume(read_buffer_.size());
      UpdateActivity();
      logger_.Trace("Received message from server");
      for (;;) {
        if (run_over_) {
          if (ctx.Done()) co_return ctx.Err().value_or(base::ErrCanceled());
          co_return ErrConnectionClosed();
        }
        base::RoomWait full;
        if (taker_) {
          full = taker_(payload);
        } else {
          base::SendResult sent = queue_->TrySendFrom(payload);
          if (sent == base::SendResult::kClosed) co_return ErrConnectionClosed();
          if (sent == base::SendResult::kFull) full = queue_->WaitForRoom();
        }
        if (!full) break;
        // No room: wait until it is signalled (or the run ends). The room callback may run late,
        // after the connection is gone; it holds it weakly.
        room_timer_.expires_at(net::steady_timer::time_point::max());
        full([weak] {
          if (auto self = weak.lock())
            net::post(self->ioc_, [raw = self.get()] { raw->room_timer_.cancel(); });
        });
        co_await room_timer_.async_wait(kUseAwaitable);  // cancelled when room is signalled
      }
      logger_.Trace("Forwarded message");
    }
  }

  // I/O thread. Writes a ping every PingPeriod, like a ticker: a late tick is not made up for.
  net::awaitable<std::optional<base::Error>> PingLoop(base::Context ctx) {
    io_thread_only_.Check();
    auto period = config_.PingPeriod > std::chrono::nanoseconds::zero() ? config_.PingPeriod
                                                                        : ConnectionConfig{}.PingPeriod;
    logger_.WithField("interval", period).Info("Starting ping loop to keep connection alive");
    auto next = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    for (;;) {
      if (run_over_) co_return RunEndError(ctx);
      ping_timer_.expires_at(next);
      co_await ping_timer_.async_wait(kUseAwaitable);  // expired or cancelled: run_over_ tells which
      if (run_over_) co_return RunEndError(ctx);
      next = std::max(next + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period),
                      std::chrono::steady_clock::now());
      if (closed_) co_return ErrConnectionClosed();
      auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
      auto payload = std::make_shared<std::string>(fmt::format("ping-{}", seconds));
      logger_.WithField("payload", *payload).Debug("Sending PING frame to server");
      std::string op = "write ping";
      BeginFrame start = [this, payload](Done done) {
        ws_->async_ping(bws::ping_data(payload->data(), payload->size()),
                        [done](error_code ec) { done(ec); });
      };
      // The frame's end wakes this wait; the frame can end at once (after the close frame).
      std::optional<WriteOutcome> outcome;
      net::steady_timer written(ioc_, net::steady_timer::time_point::max());
      SubmitWrite(WriteOp{op, start,
                          [&outcome, &written](WriteOutcome o) {
                            outcome = o;
                            written.cancel();
                          },
                          false, std::chrono::nanoseconds::zero()});
      while (!outcome) {
        co_await written.async_wait(kUseAwaitable);  // cancelled when the frame's end is known
      }
      base::Status status = WriteStatus(op, *outcome, false);
      // After the server's close frame a ping meets the closing stream; the close is what ended it.
      if (!status && peer_close_seen_ && !closed_ && !read_timed_out_) co_return PeerCloseError();
      if (!status) {
        logger_.WithError(status.error()).Error("WriteMessage failed for ping");
        logger_.WithError(status.error()).Error("Failed to send ping, connection will be reset");
        co_return status.error();
      }
      UpdateActivity();
      logger_.Debug("PING frame successfully written to WebSocket");
      logger_.Debug("Ping sent successfully to keep connection alive");
    }
  }

  base::Status DoClose() {
    {
      base::MutexLock lock(send_mu_);
      closed_ = true;
    }
    send_room_.notify_all();  // senders waiting for room fail now
    close_.second();
    net::post(ioc_, [this] { EndRun(); });
    // After the frame being written, the close frame goes out and the server's answer is awaited
    // for kCloseReplyWait at most: a peer that lingers does not hold the device's shutdown.
    auto frame = WriteAndWait("write close", CloseFrame(), /*close_frame=*/true);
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
  net::steady_timer handshake_timer_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_;
  net::steady_timer ping_timer_;
  net::steady_timer room_timer_;  // the read loop's wait for room in the queue
  net::steady_timer drop_timer_;  // bounds the close after a passed read deadline
  beast::flat_buffer read_buffer_;
  bws::response_type response_;
  // I/O thread only (the members down to run_over_), as the functions marked so check.
  base::ThreadChecker io_thread_only_{"WebSocket connection's I/O"};
  bool read_pending_ = false;  // a read is waiting under the read deadline
  bool read_timer_armed_ = false;
  std::chrono::steady_clock::time_point read_deadline_{};
  bool read_timed_out_ = false;
  bool peer_close_seen_ = false;  // the server's close frame arrived
  bool handshake_timed_out_ = false;
  bool looking_up_ = false;     // I/O thread: a name lookup of the dial is running
  std::deque<WriteOp> writes_;  // frames waiting for the one being written
  bool writing_ = false;
  bool close_frame_written_ = false;
  std::uint64_t write_generation_ = 0;
  bool write_timed_out_ = false;
  bool write_timer_armed_ = false;
  std::chrono::steady_clock::time_point write_deadline_{};  // of the frame being written
  bool run_over_ = false;

  // Messages SendMessage queued for the I/O thread, and the bytes queued or being written (each
  // message counts one more, so that empty ones count too).
  base::Mutex send_mu_;
  base::CondVar send_room_;
  std::deque<Outgoing> outbox_ CORVANE_GUARDED_BY(send_mu_);
  std::size_t outbox_bytes_ CORVANE_GUARDED_BY(send_mu_) = 0;
  int room_waiters_ CORVANE_GUARDED_BY(send_mu_) = 0;
  // A Flush is posted and has not taken the queue yet.
  bool flush_posted_ CORVANE_GUARDED_BY(send_mu_) = false;
  std::optional<base::Error> send_failure_ CORVANE_GUARDED_BY(send_mu_);

  const std::shared_ptr<PayloadQueue> queue_;
  base::Taker<std::string> taker_;  // set before Start, then used by the read loop only
  const std::pair<base::Context, base::Context::CancelFunc> close_;  // the close signal
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  std::atomic<bool> started_{false};
  std::atomic<bool> dialed_{false};
  mutable base::SharedMutex activity_mu_;
  Clock::Monotonic last_activity_ CORVANE_GUARDED_BY(activity_mu_);
  std::uint64_t watch_ = 0;  // the I/O thread's place under the watchdog
  base::Task io_thread_;     // last: joined before the members it uses go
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
  const std::string op = "dial tcp " + parsed->host_header;
  // Building a connection takes descriptors (the I/O context's) and a thread; when the process has
  // none to spare the dial fails like any other network failure and is tried again.
  try {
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
  } catch (const boost::system::system_error& e) {
    return base::Fail(NewNetError(op, static_cast<std::error_code>(e.code())));
  } catch (const std::system_error& e) {
    return base::Fail(NewNetError(op, e.code()));
  }
}

std::unique_ptr<ConnectionDialer> NewConnectionDialer(ConnectionConfig config, logging::Logger logger,
                                                      std::shared_ptr<Clock> clock) {
  return std::make_unique<ConnectionDialer>(std::move(config), std::move(logger), std::move(clock));
}

}  // namespace corvane::websocket
