// One RTSP connection (RFC 2326) to a server: opens the TCP connection on demand, writes requests
// and interleaved binary frames through a bounded queue, splits what arrives into responses,
// server requests and interleaved frames, matches each answer to its request by CSeq, answers the
// server's own requests, and answers one 401 with the server's Basic or Digest challenge.
//
// Threads: not thread-safe. The connection runs on an io_context that its owner runs on one
// thread; every method is called there, every callback runs there, and the coroutines it starts
// (one reader per opened connection, one writer while bytes are queued) run there too. No lock is
// taken anywhere.
//
// Stop: Terminate() fails the request in flight with ErrTerminated, closes the socket and cancels
// the connection's timers, so each of its coroutines ends at its next resumption; later requests
// fail with ErrTerminated. The coroutines refer to the connection directly: the owner keeps it
// alive until the io_context has stopped running.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "domain/media/rtsp/auth.h"
#include "domain/media/rtsp/message.h"

namespace corvane::media::rtsp {

// "terminated": what requests in flight fail with once the connection's owner stops.
const base::Error& ErrTerminated();

// "bad status code: <code> (<reason>)" for an answer the caller cannot go on with.
base::Error BadStatus(const Response& res);

// Starts `task` on `io`; an exception that ends it reaches `on_exception`, on the I/O thread, as
// "RTSP client failure: <what>".
void SpawnReported(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                   std::function<void(const base::Error&)> on_exception);

using Resolver = std::function<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>(
    const std::string& host, const std::string& port)>;

struct ConnectionOptions {
  std::string host{};
  std::string port{};
  // Bounds the TCP connect and the wait for each answer.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  // Bounds each queued write.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  std::size_t write_queue_size = 256;
  std::string user_agent = "corvane-agent";
  // Unset: the system's resolver.
  Resolver resolver{};

  // Each interleaved frame, in arrival order.
  std::function<void(const InterleavedFrame&)> on_frame{};
  // The connection failed by itself (read or write error, end of stream, no answer in time); it
  // is closed already and the next request opens a new one.
  std::function<void(const base::Error&)> on_lost{};
  // A coroutine of the connection ended by an exception.
  std::function<void(const base::Error&)> on_fault{};
  std::function<void(const Request&)> on_request{};
  std::function<void(const Response&)> on_response{};
  std::function<void(const Request&)> on_server_request{};
  std::function<void(const Response&)> on_server_response{};
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(boost::asio::io_context& io, ConnectionOptions options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the TCP connection unless it is open.
  boost::asio::awaitable<base::Status> Connect();
  // Sends `req` with CSeq, User-Agent, the session once set and the credentials once challenged,
  // and returns the server's answer. A first 401 is answered once with the server's challenge when
  // credentials are set. Opens the connection first when needed; one request at a time.
  boost::asio::awaitable<base::Result<Response>> Do(Request req);
  // Writes `req`, with the same headers, at once and without waiting for room or an answer: a best
  // effort for the last request before stopping. Does nothing unless connected with nothing queued.
  void SendNow(Request req);
  // Queues one interleaved frame; false when not connected, the queue is full or it is too long.
  bool SendInterleaved(std::uint8_t channel, std::span<const std::uint8_t> payload);

  // The user information that answers a 401; `has_user` false: none.
  void SetCredentials(std::string user, std::string password, bool has_user);
  // The Session header of later requests; nullopt: none.
  void SetSession(std::optional<std::string> id);

  // Closes the TCP connection; the request in flight fails with `err`. The next request opens a
  // new connection.
  void Close(const base::Error& err);
  // Close, then on_lost: for a failure its owner detected (a stalled stream).
  void Fail(const base::Error& err);
  // Closes for good; see the file comment.
  void Terminate();

  bool Connected() const { return connected_; }
  // When bytes last arrived on the connection.
  Clock::time_point LastRead() const { return last_read_; }
  boost::asio::ip::tcp::endpoint LocalEndpoint(boost::system::error_code& ec) const;
  boost::asio::ip::tcp::endpoint RemoteEndpoint(boost::system::error_code& ec) const;

 private:
  // The request in flight: its answer, or the error that ended the wait.
  struct Pending {
    std::optional<Response> response;
    std::optional<base::Error> error;
    boost::asio::steady_timer* signal = nullptr;
  };

  // A frame-local timer that Terminate cancels.
  struct TimerScope {
    Connection& conn;
    boost::asio::steady_timer timer;
    explicit TimerScope(Connection& c);
    ~TimerScope();
  };

  void spawn(boost::asio::awaitable<void> task);
  boost::asio::awaitable<base::Status> open();
  // A failure of the connection of generation `gen`: Close and on_lost, unless it is gone already.
  void Fail(std::uint64_t gen, const base::Error& err);
  boost::asio::awaitable<void> readLoop(std::uint64_t gen);
  void handleMessage(Message m);
  bool enqueue(std::shared_ptr<const std::string> data);
  boost::asio::awaitable<void> writeLoop(std::uint64_t gen);
  boost::asio::awaitable<base::Result<Response>> roundTrip(const Request& req);
  void setHeaders(Request& req, int cseq);

  boost::asio::io_context& io_;
  ConnectionOptions options_;
  boost::asio::ip::tcp::socket socket_;
  std::uint64_t gen_ = 0;  // counts closes: work of an older connection stops
  bool connected_ = false;
  bool connecting_ = false;
  bool terminated_ = false;
  MessageReader reader_;
  std::deque<std::shared_ptr<const std::string>> write_queue_;
  bool writing_ = false;
  boost::asio::steady_timer write_timer_;
  std::set<boost::asio::steady_timer*> timers_;
  Pending* pending_ = nullptr;
  int pending_cseq_ = 0;
  int cseq_ = 0;
  Clock::time_point last_read_{};

  std::string user_;
  std::string password_;  // never logged
  bool has_credentials_ = false;
  std::optional<Sender> sender_;
  std::optional<std::string> session_;
};

}  // namespace corvane::media::rtsp
