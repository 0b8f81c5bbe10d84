// The cloud link as the rest of the agent sees it: one outbound WebSocket connection to the cloud
// API, dialled again after every failure with classified delays, with listeners for received
// payloads, classified failures and state changes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/websocket/classification.h"
#include "infrastructure/websocket/clock.h"
#include "infrastructure/websocket/config.h"
#include "infrastructure/websocket/connection.h"
#include "infrastructure/websocket/errors.h"
#include "infrastructure/websocket/stats.h"

namespace corvane::websocket {

// "<kind>_<n>", n counting every listener added to one link service, from 1.
using ListenerID = std::string;

// Metadata of a state change: "reason" or "error", and "retry_in" for "reconnecting".
using StateMetadata = std::map<std::string, std::string>;

// Listener kinds and their handler shapes.
inline constexpr std::string_view kMessageListener = "message";
inline constexpr std::string_view kErrorListener = "error";
inline constexpr std::string_view kStateListener = "state";
using MessageHandler = std::function<void(const std::string& payload)>;
using ErrorHandler = std::function<void(const WebSocketError& err)>;
using StateHandler = std::function<void(ConnectionState old_state, ConnectionState new_state,
                                        const std::optional<StateMetadata>& metadata)>;
using ListenerHandler = std::variant<MessageHandler, ErrorHandler, StateHandler>;

// The link. Made for one access token and never re-pointed; once Listen has returned the link is
// not used again.
//
// Listeners are called after the link's locks are released, each listener on a serial queue of
// its own: every listener sees its calls in the order they were made (payloads in arrival order,
// states in the order they changed), and a slow or failing listener delays or affects no other.
// A handler that throws is logged ("Listener panicked") and the link goes on. A call may run after
// Close, or after the service is gone: a handler owns (or holds weakly) what it touches.
class Service {
 public:
  virtual ~Service() = default;

  // An empty id when `kind` is not "message", "error" or "state", or when the handler does not
  // have that kind's shape (logged "Invalid listener").
  virtual ListenerID AddListener(std::string_view kind, ListenerHandler handler) = 0;
  // Ends the link: an idle Listen returns "connection is closed", a live connection is closed,
  // the queues of ReadMessage are closed. Runs once; later calls return no error.
  virtual base::Status Close() = 0;
  virtual ConnectionState GetState() const = 0;
  virtual bool IsClosed() const = 0;
  // Connected, or reconnecting with fewer than 3 failures in a row.
  virtual bool IsHealthy() const = 0;
  // The connection loop. Returns only when the link stopped for good: "connection is closed"
  // after Close, the context's error, a classification (base::As<WebSocketError>) that is not
  // recoverable, or "maximum retry attempts exceeded". Call it once.
  virtual base::Error Listen(const base::Context& ctx) = 0;
  // A new queue (room for 100), fed in arrival order by the connection's read loop, which waits
  // for room: a reader that falls behind holds the reading back, and nothing is dropped. The queue
  // closes when its reader lets go of it, so that a reader gone holds back no one. Closed when the link is
  // closed.
  virtual std::shared_ptr<PayloadQueue> ReadMessage() = 0;
  // A "message" listener that the live connection's I/O thread calls itself, in arrival order,
  // beside the queues of ReadMessage: no thread between them. While it has no room the reading
  // stops, until it signals room; the same payload is then offered again. `ended` runs once, after
  // Close has run (at once when the link is closed already). Removed with RemoveListener.
  virtual ListenerID AddPayloadConsumer(base::Taker<std::string> consumer, std::function<void()> ended) = 0;
  virtual bool RemoveListener(const ListenerID& id) = 0;
  // Queues the message on the live connection (Connection::SendMessage: written in order by its
  // I/O thread, 10-second deadline); "connection is closed" when there is none. A failure on the
  // connection is classified and reported to the "error" listeners, then returned. Nothing is
  // retried. Success means queued: the message counts as sent (TotalMessagesSent) once it is
  // written. One that is dropped unwritten (the write failed, or the connection closed first) is
  // told to `done` when given, which then reports it; without `done` the link logs it ("Dropped a
  // message the link could not write"). The first such failure of a connection also goes to the
  // "error" listeners, unless it is the link's own close.
  virtual base::Status SendMessage(MessageType type, std::string_view data, SendDone done = nullptr) = 0;
};

// "wss" when `port` is exactly "443", else "ws": "<scheme>://<host>:<port>/v1/device/ws".
std::string BuildURL(std::string_view host, std::string_view port);

// Seams for tests; the defaults are the real ones.
struct ServiceOptions {
  std::shared_ptr<Clock> clock;
  // The link's counters, to read them (the link makes its own when empty).
  std::shared_ptr<StatsCollector> stats = nullptr;
};

std::shared_ptr<Service> NewWebSocketService(logging::Logger logger, std::string_view host,
                                             std::string_view port, std::string token, ServiceConfig config,
                                             ServiceOptions options = {});

}  // namespace corvane::websocket
