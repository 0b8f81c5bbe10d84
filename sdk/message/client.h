// The message client: received frames in, typed envelopes out on a queue; envelopes out as text
// frames over a Connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "message/channel.h"
#include "message/envelope.h"
#include "message/logger.h"

namespace corvane::message {

// Capacity of the client's queue of decoded envelopes.
inline constexpr std::size_t kEnvelopeQueueCapacity = 100;

// The transport under a client. Implementations are thread-safe.
class Connection {
 public:
  virtual ~Connection() = default;

  virtual base::Status Close() = 0;
  virtual bool IsClosed() const = 0;
  // A queue of received text frames; every call may hand out a queue of its own. The queue ends
  // when the connection is closed.
  virtual std::shared_ptr<Receiver<std::string>> ReadMessage() = 0;
  // Sends `bytes` as one text frame.
  virtual base::Status SendTextMessage(const std::string& bytes) = 0;
};

// Printing of envelopes on standard output (off when a client has none).
struct PrintConfig {
  bool ShowPayload = false;
};

// Takes one envelope that Listen decoded, on Listen's task, in arrival order; it may wait. False
// when it did not take it: the envelope then goes to the queue of ReadMessage.
using EnvelopeConsumer = std::function<bool(Envelope& envelope)>;

// Thread-safe: any thread may send while Listen runs on its own task.
class Client {
 public:
  virtual ~Client() = default;

  // Closes the envelope queue (once), then the Connection, and returns that close's result; a
  // later call returns success and does nothing.
  virtual base::Status Close() = 0;
  virtual bool IsClosed() const = 0;
  // The receive loop; returns when `ctx` ends or the connection's frame queue ends, always with
  // success, and closes the client either way. Call once, on a task of its own.
  virtual base::Status Listen(const base::Context& ctx) = 0;
  // The queue of decoded envelopes (the same one on every call); it ends when the client closes.
  virtual std::shared_ptr<Channel<Envelope>> ReadMessage() = 0;
  // From now on Listen hands each envelope to `consumer` before the queue (empty: to the queue
  // only). The envelopes queued already are handed to it first, on this thread, so that it sees
  // them in arrival order. Returns once no earlier consumer is called any more.
  virtual void SetConsumer(EnvelopeConsumer consumer) = 0;
  // Writes one envelope as a text frame; a given session id replaces the envelope's. Fails with
  // "client connection is closed" once closed; a failure of the connection comes back unchanged.
  virtual base::Status Send(const Envelope& envelope, const std::optional<std::string>& session_id) = 0;
  // Send with the envelope's own session id.
  virtual base::Status SendBroadcastMessage(const Envelope& envelope) = 0;
  // An "error" envelope answering `request`, addressed to its session.
  virtual base::Status SendError(const RequestMessage& request, const ErrorResponse& error) = 0;
  // An "event" envelope for `session_id`; a payload of nothing at all leaves "payload" out.
  virtual base::Status SendEvent(const std::string& action, std::optional<Json> payload,
                                 const std::string& session_id) = 0;
  // A "response" envelope answering `request`, addressed to its session.
  virtual base::Status SendResponse(const RequestMessage& request, std::optional<Json> payload) = 0;
  // Send with `session_id`.
  virtual base::Status SendSessionMessage(const std::string& session_id, const Envelope& envelope) = 0;
};

// An open client with an empty queue. Every envelope it builds carries `source`. Its log lines
// carry `component` "message_client" and never a payload.
std::shared_ptr<Client> NewClient(const Logger& logger, std::shared_ptr<Connection> connection,
                                  std::string source, std::optional<PrintConfig> print_config);

// Prints `envelope` on standard output; does nothing without a PrintConfig.
void Print(const Envelope& envelope, const std::optional<PrintConfig>& config);

}  // namespace corvane::message
