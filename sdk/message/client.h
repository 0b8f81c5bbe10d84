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

// Told once whether a frame a connection accepted was written: success once it was, else the
// failure that dropped it unwritten. May run on the connection's own thread; must not block.
using WriteDone = std::function<void(const base::Status& written)>;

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
  // SendTextMessage for a connection that may accept a frame before it is written: `done` learns
  // later whether it was; it is not called when this fails. The default, for a connection whose
  // SendTextMessage has written the frame when it returns, tells `done` at once.
  virtual base::Status WriteTextMessage(const std::string& bytes, WriteDone done) {
    base::Status sent = SendTextMessage(bytes);
    if (sent && done) done(sent);
    return sent;
  }
  // Hands every received frame to `taker` on the connection's own reading thread, in arrival
  // order, without a queue between them; while the taker has no room the connection stops
  // reading, and offers the same frame again once room is signalled. `ended` runs once when the
  // frames end (the connection closed). False, and nothing done, when the connection offers no
  // such hand-off (read ReadMessage instead).
  virtual bool PushFrames(base::Taker<std::string> /*taker*/, std::function<void()> /*ended*/) {
    return false;
  }
};

// Printing of envelopes on standard output (off when a client has none).
struct PrintConfig {
  bool ShowPayload = false;
};

// Thread-safe: any thread may send while the frames come in.
//
// Intake runs one way: each frame the connection delivers is decoded and offered to the taker
// (SetTaker), else to the envelope queue (ReadMessage) while no taker is set; while neither has
// room the frame waits at the connection, which stops reading. A taker is called outside the
// client's lock, one envelope at a time, in arrival order.
class Client {
 public:
  virtual ~Client() = default;

  // Closes the envelope queue (once), then the Connection, and returns that close's result; a
  // later call returns success and does nothing.
  virtual base::Status Close() = 0;
  virtual bool IsClosed() const = 0;
  // ListenOnConnection for a connection read through its frame queue (Connection::ReadMessage), on
  // the caller's task: each frame is offered as a pushed one would be, waiting while there is no
  // room. Returns when `ctx` ends or the frame queue ends, always with success, and closes the
  // client either way. Call once, instead of ListenOnConnection.
  virtual base::Status Listen(const base::Context& ctx) = 0;
  // The intake, over a connection that pushes its frames (Connection::PushFrames): each frame is
  // decoded on the connection's reading thread and handed on there, and while neither the taker
  // nor the queue has room the connection stops reading.
  // When `ctx` ends the client closes its queue and stops sending at once (the connection is closed
  // by the next Close: a scope's end must not block); when the frames end the client closes. Either
  // way `stopped` then runs once, on the thread that ended it. Fails, and does nothing, when the
  // connection pushes no frames. Call once, instead of Listen.
  virtual base::Status ListenOnConnection(const base::Context& ctx, std::function<void()> stopped) = 0;
  // The queue of the envelopes that came while no taker was set (the same one on every call); it
  // ends when the client closes.
  virtual std::shared_ptr<Channel<Envelope>> ReadMessage() = 0;
  // From now on each envelope goes to `taker` (empty: to the queue). The envelopes queued already
  // go to it first, starting on this thread (one it has no room for is held back, before them),
  // and no later envelope is handed on before them. `closed` runs once when the client closes
  // while this taker is set (at once when it is closed already); a taker replaced before that is
  // not told. A call of the taker it replaces may still be running.
  virtual void SetTaker(base::Taker<Envelope> taker, std::function<void()> closed) = 0;
  // Writes one envelope as a text frame; a given session id replaces the envelope's. Fails with
  // "client connection is closed" once closed; a failure of the connection comes back unchanged.
  // Success means the connection took the frame; one it then drops unwritten is logged ("Dropped
  // a message the link could not write", with the envelope's type, action, ids and the error).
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
