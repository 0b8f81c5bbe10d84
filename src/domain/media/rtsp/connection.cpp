#include "domain/media/rtsp/connection.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "domain/media/rtsp/net_error.h"

namespace corvane::media::rtsp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// GCC 12 miscompiles some coroutine forms, so the coroutines here avoid them: an aggregate
// temporary passed straight to a coroutine is destroyed twice (arguments are named objects), and
// a co_await inside a loop or if condition resumes into an invalid state (results are stored
// first). Each void coroutine ends with co_return.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

const base::Error& ErrTerminated() {
  static const base::Error err = base::Error::Sentinel("terminated");
  return err;
}

base::Error BadStatus(const Response& res) {
  std::string text =
      res.status_message.empty() ? std::string(StatusText(res.status_code)) : res.status_message;
  return base::Error(fmt::format("bad status code: {} ({})", res.status_code, text));
}

Connection::TimerScope::TimerScope(Connection& c) : conn(c), timer(c.io_) { conn.timers_.insert(&timer); }

Connection::TimerScope::~TimerScope() { conn.timers_.erase(&timer); }

Connection::Connection(asio::io_context& io, ConnectionOptions options)
    : io_(io), options_(std::move(options)), socket_(io), write_timer_(io) {}

void SpawnReported(asio::io_context& io, asio::awaitable<void> task,
                   std::function<void(const base::Error&)> on_exception) {
  asio::co_spawn(io, std::move(task), [on_exception = std::move(on_exception)](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    if (on_exception) on_exception(base::Error(fmt::format("RTSP client failure: {}", what)));
  });
}

void Connection::spawn(asio::awaitable<void> task) {
  SpawnReported(io_, std::move(task), [this](const base::Error& err) {
    if (options_.on_fault) options_.on_fault(err);
  });
}

asio::awaitable<base::Status> Connection::Connect() {
  if (connected_) co_return base::Ok();
  if (terminated_) co_return base::Fail(ErrTerminated());
  if (connecting_) co_return base::Fail("a connection is being opened");
  connecting_ = true;
  auto result = co_await open();
  connecting_ = false;
  co_return result;
}

asio::awaitable<base::Status> Connection::open() {
  std::vector<tcp::endpoint> endpoints;
  if (options_.resolver) {
    auto r = options_.resolver(options_.host, options_.port);
    if (!r) co_return base::Fail(r.error());
    endpoints = std::move(*r);
  } else {
    tcp::resolver resolver(io_);
    auto [ec, results] = co_await resolver.async_resolve(options_.host, options_.port, kUseAwaitable);
    if (ec) co_return base::Fail(FromErrorCode(ec, "dial", "tcp"));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (terminated_) co_return base::Fail(ErrTerminated());
  if (endpoints.empty()) co_return base::Fail(NewDNSError({.IsNotFound = true}, "no such host"));

  auto fired = std::make_shared<bool>(false);
  TimerScope watchdog(*this);
  watchdog.timer.expires_after(options_.read_timeout);
  watchdog.timer.async_wait([this, fired](boost::system::error_code ec) {
    if (ec) return;
    *fired = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  });
  auto [ec, endpoint] = co_await asio::async_connect(socket_, endpoints, kUseAwaitable);
  watchdog.timer.cancel();
  if (terminated_) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return base::Fail(ErrTerminated());
  }
  if (*fired) co_return base::Fail(NewTimeoutError("dial", "tcp"));
  if (ec) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return base::Fail(FromErrorCode(ec, "dial", "tcp"));
  }
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  connected_ = true;
  reader_ = MessageReader();
  spawn(readLoop(gen_));
  co_return base::Ok();
}

void Connection::Close(const base::Error& err) {
  ++gen_;
  connected_ = false;
  boost::system::error_code ignored;
  socket_.close(ignored);
  write_timer_.cancel();
  write_queue_.clear();
  writing_ = false;
  reader_ = MessageReader();
  if (pending_) {
    if (!pending_->response && !pending_->error) pending_->error = err;
    pending_->signal->cancel();
    pending_ = nullptr;
  }
}

void Connection::Fail(const base::Error& err) { Fail(gen_, err); }

void Connection::Fail(std::uint64_t gen, const base::Error& err) {
  if (gen != gen_) return;
  Close(err);
  if (options_.on_lost) options_.on_lost(err);
}

void Connection::Terminate() {
  terminated_ = true;
  Close(ErrTerminated());
  for (auto* t : timers_) t->cancel();
}

asio::awaitable<void> Connection::readLoop(std::uint64_t gen) {
  for (;;) {
    std::uint8_t* dst = reader_.Prepare(kReadChunk);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(dst, kReadChunk), kUseAwaitable);
    if (gen != gen_) co_return;
    if (ec) {
      Fail(gen, FromErrorCode(ec, "read", "tcp"));
      co_return;
    }
    reader_.Commit(n);
    last_read_ = Clock::now();
    for (;;) {
      auto m = reader_.Next();
      if (!m) {
        Fail(gen, m.error());
        co_return;
      }
      if (!*m) break;
      handleMessage(std::move(**m));
      if (gen != gen_) co_return;
    }
  }
}

void Connection::handleMessage(Message m) {
  if (auto* frame = std::get_if<InterleavedFrame>(&m)) {
    if (options_.on_frame) options_.on_frame(*frame);
  } else if (auto* answer = std::get_if<Response>(&m)) {
    if (!pending_ || pending_->response || pending_->error) return;  // unsolicited or too late
    if (auto cseq = answer->header.Get("CSeq"); cseq && *cseq != std::to_string(pending_cseq_)) return;
    pending_->response = std::move(*answer);
    pending_->signal->cancel();
    pending_ = nullptr;
  } else {
    auto& req = std::get<Request>(m);
    if (options_.on_server_request) options_.on_server_request(req);
    Response res{.status_code = 200, .status_message = "OK"};
    if (auto cseq = req.header.Get("CSeq")) res.header.Set("CSeq", *cseq);
    if (options_.on_server_response) options_.on_server_response(res);
    enqueue(std::make_shared<const std::string>(res.Marshal()));
  }
}

bool Connection::enqueue(std::shared_ptr<const std::string> data) {
  if (!connected_ || write_queue_.size() >= options_.write_queue_size) return false;
  write_queue_.push_back(std::move(data));
  if (!writing_) {
    writing_ = true;
    spawn(writeLoop(gen_));
  }
  return true;
}

bool Connection::SendInterleaved(std::uint8_t channel, std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xFFFF) return false;
  std::string frame = {'$', static_cast<char>(channel), static_cast<char>(payload.size() >> 8),
                       static_cast<char>(payload.size() & 0xFF)};
  frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return enqueue(std::make_shared<const std::string>(std::move(frame)));
}

asio::awaitable<void> Connection::writeLoop(std::uint64_t gen) {
  while (gen == gen_ && !write_queue_.empty()) {
    auto data = write_queue_.front();
    write_timer_.expires_after(options_.write_timeout);
    write_timer_.async_wait([this, gen](boost::system::error_code ec) {
      if (!ec) Fail(gen, NewTimeoutError("write", "tcp"));
    });
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(*data), kUseAwaitable);
    if (gen != gen_) co_return;
    write_timer_.cancel();
    if (ec) {
      Fail(gen, FromErrorCode(ec, "write", "tcp"));
      co_return;
    }
    write_queue_.pop_front();
  }
  if (gen == gen_) writing_ = false;
  co_return;
}

asio::awaitable<base::Result<Response>> Connection::roundTrip(const Request& req) {
  if (pending_) co_return base::Fail("another request is in progress");
  if (options_.on_request) options_.on_request(req);
  const std::uint64_t gen = gen_;
  Pending p;
  TimerScope signal(*this);
  signal.timer.expires_after(options_.read_timeout);
  p.signal = &signal.timer;
  if (!enqueue(std::make_shared<const std::string>(req.Marshal()))) {
    co_return base::Fail("RTSP write queue is full");
  }
  pending_ = &p;
  co_await signal.timer.async_wait(kUseAwaitable);
  if (pending_ == &p) pending_ = nullptr;
  if (p.response) {
    if (options_.on_response) options_.on_response(*p.response);
    if (auto c = p.response->header.Get("Connection"); c && EqualsIgnoreCase(*c, "close")) {
      Close(base::Error("connection closed by the server"));
    }
    co_return std::move(*p.response);
  }
  if (p.error) co_return base::Fail(*p.error);
  if (terminated_) co_return base::Fail(ErrTerminated());
  // No answer in time: the connection cannot be trusted to stay in step.
  base::Error err = NewTimeoutError("read", "tcp");
  Fail(gen, err);
  co_return base::Fail(err);
}

void Connection::setHeaders(Request& req, int cseq) {
  req.header.Set("CSeq", std::to_string(cseq));
  req.header.Set("User-Agent", options_.user_agent);
  if (session_) req.header.Set("Session", *session_);
  if (sender_) req.header.Set("Authorization", sender_->Authorization(req.method, req.url));
}

asio::awaitable<base::Result<Response>> Connection::Do(Request req) {
  for (int attempt = 0;; ++attempt) {
    if (terminated_) co_return base::Fail(ErrTerminated());
    auto connected_now = co_await Connect();
    if (!connected_now) co_return base::Fail(connected_now.error());
    pending_cseq_ = ++cseq_;
    setHeaders(req, pending_cseq_);
    auto res = co_await roundTrip(req);
    if (!res) co_return res;
    if (res->status_code == 401 && attempt == 0 && has_credentials_) {
      auto s = Sender::New(res->header.GetAll("WWW-Authenticate"), user_, password_);
      if (!s) co_return base::Fail(base::Wrap(s.error(), BadStatus(*res).Message()));
      sender_ = std::move(*s);
      continue;
    }
    co_return res;
  }
}

void Connection::SendNow(Request req) {
  if (!connected_ || !write_queue_.empty()) return;
  setHeaders(req, ++cseq_);
  if (options_.on_request) options_.on_request(req);
  const std::string text = req.Marshal();
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (!ec) socket_.write_some(asio::buffer(text), ec);
}

void Connection::SetCredentials(std::string user, std::string password, bool has_user) {
  user_ = std::move(user);
  password_ = std::move(password);
  has_credentials_ = has_user;
}

void Connection::SetSession(std::optional<std::string> id) { session_ = std::move(id); }

tcp::endpoint Connection::LocalEndpoint(boost::system::error_code& ec) const {
  return socket_.local_endpoint(ec);
}

tcp::endpoint Connection::RemoteEndpoint(boost::system::error_code& ec) const {
  return socket_.remote_endpoint(ec);
}

}  // namespace corvane::media::rtsp
