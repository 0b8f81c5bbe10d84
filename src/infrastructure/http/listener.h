// The serving machinery under the HTTP service and the HTTPS redirect: a listener, one task per
// connection with read, write and idle deadlines, client-gone detection, graceful and forced stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/rate_limiter.h"
#include "base/service_notify.h"
#include "base/task.h"
#include "infrastructure/http/server.h"
#include "infrastructure/logging/logger.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane::http {

// The handler currently in use, swapped atomically; dispatch never takes a lock.
class HandlerSlot {
 public:
  void Store(Handler handler);
  std::shared_ptr<const Handler> Load() const;

 private:
  std::shared_ptr<const Handler> handler_;  // through std::atomic_load / std::atomic_store
};

struct ListenerOptions {
  std::string address;  // host:port, an empty host for every address
  Duration read_timeout{};
  Duration write_timeout{};
  Duration idle_timeout{};
  Duration header_timeout{};                       // zero: only read_timeout bounds the head
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain HTTP
  std::size_t body_limit = 16 * 1024;
  // Connections served at once; see ServerConfig::MaxConnections. Zero: no cap.
  std::size_t max_connections = 64;
  std::string name = "http";
  // Asked for each accepted connection with the client's address (no port); false: it is closed at
  // once, before anything is read or sent. Null: every connection is served.
  std::function<bool(const std::string& client)> admit;
};

// One server run: Serve listens and serves until Shutdown or ForceClose. Not restartable.
// Thread-safe; create with std::make_shared.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(ListenerOptions options, std::shared_ptr<HandlerSlot> handler, logging::Logger logger);
  ~Listener();

  // Binds, listens and serves on the calling thread; returns after a shutdown with no error, or
  // with the failure that ended it (for example the port cannot be bound).
  base::Status Serve();
  // Closes the listener and the idle connections at once, then waits up to `bound` for the
  // requests in progress. Fails with "context deadline exceeded" when some are still running.
  base::Status Shutdown(Duration bound);
  // Closes every connection and ends every request's scope.
  void ForceClose();
  // Waits up to `bound` for the connection tasks to end (after Shutdown or
  // ForceClose), so that the owner, not one of those tasks, lets go of the listener last.
  bool Join(Duration bound);
  // The bound port once listening, waiting up to `bound`; 0 when it did not come up.
  int WaitListening(Duration bound) const;
  std::size_t Connections() const;

  struct Conn;

 private:
  void accept(int listen_fd, base::Liveness::Heartbeat& heartbeat);
  void serveConn(const std::shared_ptr<Conn>& conn);
  void drop(std::uint64_t id);
  // REQUIRES: mu_ held. Makes room for one more connection; false when every place is busy.
  bool makeRoom() CORVANE_REQUIRES(mu_);
  // On the accept loop: ends the request scope of each watched connection whose client hung up
  // (one-shot registrations; at most 16 a call, the rest stay ready for the next poll).
  void cancelHungUp();

  const ListenerOptions options_;
  const std::shared_ptr<HandlerSlot> handler_;
  const logging::Logger logger_;
  base::TaskGroup tasks_;

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns_ CORVANE_GUARDED_BY(mu_);
  std::uint64_t next_id_ CORVANE_GUARDED_BY(mu_) = 0;
  std::size_t live_ CORVANE_GUARDED_BY(mu_) = 0;  // connections in conns_ not yet evicted
  int listen_fd_ CORVANE_GUARDED_BY(mu_) = -1;
  int port_ CORVANE_GUARDED_BY(mu_) = 0;
  bool shutting_down_ CORVANE_GUARDED_BY(mu_) = false;
  bool ended_ CORVANE_GUARDED_BY(mu_) = false;  // Serve returned or never will serve

  base::RateLimiter refusals_;  // the "too many connections" line, once a second
  int wake_fd_ = -1;            // eventfd: ends the accept loop
  // Client-gone watch over connections whose request is being handled, polled by the accept loop.
  int epoll_fd_ = -1;
};

}  // namespace corvane::http
