// One live WebSocket connection from the device to the cloud API, and the dialer that makes it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/websocket/clock.h"
#include "infrastructure/websocket/config.h"

namespace corvane::websocket {

// The kind of message the device writes.
enum class MessageType : int { kText = 0, kBinary = 1 };
// "text", "binary"; "unknown" for any other value.
std::string MessageTypeName(MessageType type);

// Received payloads (text or binary, without their kind), first in first out.
using PayloadQueue = base::Channel<std::string>;
inline constexpr std::size_t kReadQueueSize = 100;
// How long the device waits for the peer's close frame (and the end of its stream) after sending
// its own, at most WriteWait.
inline constexpr std::chrono::seconds kCloseReplyWait{1};
// Bytes of messages SendMessage queues at most (each message counts one byte more); a sender
// waits while they are queued or being written.
inline constexpr std::size_t kMaxQueuedBytes = 1 << 20;

// Told once whether a message SendMessage queued was written: success once the write that carried
// it completed, else the failure that dropped it unwritten. Runs on the connection's I/O thread and
// must not block.
using SendDone = std::function<void(const base::Status& written)>;

// A connection never reconnects by itself: the link service dials a new one for every attempt,
// runs it until one of its loops ends, closes it and drops it.
//
// Thread-safety: Start is called once, by one task; SendMessage, Close and GetLastActivity may be
// called from any task at any time. Every frame the device writes (messages, pings, the close
// frame) goes out on the I/O thread, one at a time in the order asked for, each with the
// WriteWait deadline.
class Connection {
 public:
  virtual ~Connection() = default;

  // Runs the read loop and the ping loop, each on a task of its own, and returns the error of the
  // first that ends, or the context's error when `ctx` ends first. Always an error. The other loop
  // goes on until Close.
  virtual base::Error Start(const base::Context& ctx) = 0;
  // Queues one message for the I/O thread and returns without waiting for it to be written; it
  // waits only while kMaxQueuedBytes are queued, and never on the connection's own I/O thread
  // (a payload taker's reply). Messages go out in the order queued, before the
  // close frame of a later Close; nothing is split or retried. The first write that fails (or
  // passes WriteWait) makes this and every later call fail with its error. "connection is closed"
  // once Close has begun; "unsupported message type: unknown" for a kind other than text or
  // binary. Success means queued: `done`, when given, learns later whether the message was
  // written (the messages written together share one outcome); it is not called when this fails.
  virtual base::Status SendMessage(MessageType type, std::string_view data, SendDone done = nullptr) = 0;
  // Raises the close signal, writes a close frame with code 1000, waits kCloseReplyWait at most
  // for the peer's answer and closes the network connection. Runs once; later calls return no
  // error and do nothing.
  virtual base::Status Close() = 0;
  // Time of the last message read, ping or pong received, message or ping written; the dial's
  // completion at first. On the dialer's clock.
  virtual Clock::Monotonic GetLastActivity() const = 0;
  // The read queue (room for 100). The read loop waits while it is full and never drops; it
  // closes the queue when it returns, so a reader that drains it ends there.
  virtual std::shared_ptr<PayloadQueue> ReadMessageCh() const = 0;
  // Before Start: payloads go to `taker` instead of the read queue, which then stays empty (and is
  // still closed when the read loop returns). It is called on the I/O thread, one payload at a
  // time, in arrival order; while it has no room the read loop stops reading until that room is
  // signalled (or the run ends), then offers the same payload again.
  virtual void SetPayloadTaker(base::Taker<std::string> taker) = 0;
};

// Thread-safe; made once per link service.
class ConnectionDialer {
 public:
  ConnectionDialer(ConnectionConfig config, logging::Logger logger,
                   std::shared_ptr<Clock> clock = SystemClock());

  // Dials "ws://" or "wss://" `url` with "Authorization: Bearer <token>" as the only added header.
  // "wss" verifies the server's certificate chain and host name and sends SNI. Bounded only by
  // HandshakeTimeout, not by any caller's cancellation. A refused upgrade gives an HTTPError;
  // other failures are returned as the transport gives them (NetError, CloseError, ...).
  base::Result<std::shared_ptr<Connection>> Dial(const std::string& url, const std::string& token) const;

  const ConnectionConfig& Config() const { return config_; }

 private:
  ConnectionConfig config_;
  logging::Logger logger_;
  std::shared_ptr<Clock> clock_;
};

std::unique_ptr<ConnectionDialer> NewConnectionDialer(ConnectionConfig config, logging::Logger logger,
                                                      std::shared_ptr<Clock> clock = SystemClock());

}  // namespace corvane::websocket
