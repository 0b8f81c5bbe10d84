#include "message/client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/rate_limiter.h"

namespace corvane::message {

namespace {

// What log lines say of an envelope: its action, request id and session id, never its payload.
struct EnvelopeIds {
  explicit EnvelopeIds(const Envelope& envelope)
      : action(ActionOf(envelope)), session_id(SessionIDOf(envelope)) {
    if (const auto* request = std::get_if<RequestMessage>(&envelope)) request_id = request->RequestID;
  }
  Logger Tag(const Logger& logger) const {
    base::Fields fields{{"action", action}, {"session_id", session_id}};
    if (request_id) fields.emplace("request_id", *request_id);
    return logger.WithFields(fields);
  }
  std::string action;
  std::string session_id;
  std::optional<std::string> request_id;
};

class client final : public Client, public std::enable_shared_from_this<client> {
 public:
  client(Logger logger, std::shared_ptr<Connection> conn, std::string source,
         std::optional<PrintConfig> print_config)
      : conn_(std::move(conn)),
        msg_ch_(std::make_shared<Channel<Envelope>>(kEnvelopeQueueCapacity)),
        logger_(std::move(logger)),
        source_(std::move(source)),
        print_config_(print_config) {}

  base::Status Close() override {
    {
      std::lock_guard lock(close_mutex_);
      if (closed_) return base::Ok();
      closed_ = true;
      msg_ch_->Close();
    }
    // Outside the lock: closing the link may take a while and the receive loop must not wait on it.
    return conn_->Close();
  }

  bool IsClosed() const override {
    std::lock_guard lock(close_mutex_);
    return closed_;
  }

  // Every wait of the loop (the next frame, room in the envelope queue) ends with `ctx`, so the
  // loop itself closes the client when `ctx` ends; no watcher thread is needed.
  base::Status Listen(const base::Context& ctx) override {
    std::shared_ptr<Receiver<std::string>> frames = conn_->ReadMessage();
    for (;;) {
      // The end of the context wins over frames still queued.
      std::optional<std::string> frame = frames && !ctx.Done() ? frames->Receive(ctx) : std::nullopt;
      if (!frame) {
        if (ctx.Done()) {
          logger_.Trace("Context canceled in message loop");
          logger_.Trace("Context canceled, stopping client");
        } else {
          logger_.Trace("WebSocket message channel closed");
        }
        (void)Close();  // the loop ends either way; a failed close is the connection's to report
        break;
      }
      Forward(ctx, *frame);
    }
    return base::Ok();
  }

  std::shared_ptr<Channel<Envelope>> ReadMessage() override { return msg_ch_; }

  void SetConsumer(EnvelopeConsumer consumer) override {
    {
      std::lock_guard lock(consumer_mu_);
      std::shared_ptr<const EnvelopeConsumer> next;
      if (consumer) {
        next = std::make_shared<const EnvelopeConsumer>(std::move(consumer));
        while (auto queued = msg_ch_->TryReceive()) {
          if (!(*next)(*queued)) {
            (void)msg_ch_->TrySend(std::move(*queued));
            break;
          }
        }
      }
      consumer_ = std::move(next);
    }
    consumer_cv_.notify_all();  // a Forward waiting for room in the queue looks again
  }

  base::Status Send(const Envelope& envelope, const std::optional<std::string>& session_id) override {
    if (IsClosed()) return base::Fail("client connection is closed");
    if (print_config_) {
      Envelope shown = envelope;
      if (session_id) SetSessionID(shown, *session_id);
      message::Print(shown, print_config_);
    }
    auto bytes = session_id ? MarshalMessage(envelope, *session_id) : MarshalMessage(envelope);
    if (!bytes) {
      logger_.WithError(bytes.error()).Error("Failed to marshal message");
      return base::Fail(base::Wrap(bytes.error(), "failed to marshal message"));
    }
    return conn_->SendTextMessage(*bytes);
  }

  base::Status SendBroadcastMessage(const Envelope& envelope) override {
    return Send(envelope, std::nullopt);
  }

  base::Status SendSessionMessage(const std::string& session_id, const Envelope& envelope) override {
    return Send(envelope, session_id);
  }

  base::Status SendResponse(const RequestMessage& request, std::optional<Json> payload) override {
    ResponseMessage response{request.Action, std::move(payload), source_, request.SessionID,
                             request.RequestID};
    return Send(response, request.SessionID);
  }

  base::Status SendError(const RequestMessage& request, const ErrorResponse& error) override {
    ErrorMessage reply{request.Action, source_, request.SessionID, error, request.RequestID};
    return Send(reply, request.SessionID);
  }

  base::Status SendEvent(const std::string& action, std::optional<Json> payload,
                         const std::string& session_id) override {
    EventMessage event{action, std::move(payload), source_, session_id};
    return Send(event, session_id);
  }

 private:
  // Hands the envelope to the consumer, else waits while the envelope queue is full, so that the
  // connection's own queue fills and the link stops reading: a flood is slowed down, never dropped. Ends the
  // wait when `ctx` ends or the client closes (the queue refuses values after Close).
  void Forward(const base::Context& ctx, const std::string& frame) {
    auto envelope = UnmarshalMessage(frame);
    if (!envelope) {
      if (auto held = parse_failures_.Allow()) {
        logger_.WithError(envelope.error()).WithField("suppressed", *held).Error("Failed to parse message");
      }
      return;
    }
    // Taken before the envelope is handed on, for the log lines and the printer that follow; the
    // ids only when trace lines are written.
    std::optional<EnvelopeIds> ids;
    if (logger_.Enabled(LogLevel::kTrace)) ids.emplace(*envelope);
    std::optional<Envelope> shown;
    if (print_config_) shown = *envelope;
    if (!Hand(ctx, *envelope)) {
      if (ids) ids->Tag(logger_).Trace("Client closing, message not forwarded");
      return;
    }
    if (ids) ids->Tag(logger_).Trace("Message received and forwarded");
    if (shown) message::Print(*shown, print_config_);
  }

  // The consumer, else the queue, takes `envelope`; waits while the queue is full, until it has
  // room, a consumer is set, `ctx` ends or the client closes. False when nothing took it.
  bool Hand(const base::Context& ctx, Envelope& envelope) {
    std::unique_lock lock(consumer_mu_);
    for (;;) {
      if (msg_ch_->IsClosed()) return false;  // the client closed
      if (consumer_ && (*consumer_)(envelope)) return true;
      SendResult sent = msg_ch_->TrySendFrom(envelope);
      if (sent != SendResult::kFull) return sent == SendResult::kSent;
      if (ctx.Done()) return false;
      // Woken by room in the queue (or its close), by a new consumer, or by the end of `ctx`. Both
      // callbacks may run at once, on this thread (they are registered outside the lock), or on a
      // thread that holds the lock (a SetConsumer taking queued envelopes).
      auto wake = [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          { std::lock_guard inner(self->consumer_mu_); }
          self->consumer_cv_.notify_all();
        }
      };
      auto room = std::make_shared<std::atomic<bool>>(false);
      auto current = consumer_;
      lock.unlock();
      msg_ch_->OnRoom([room, wake] {
        *room = true;
        wake();
      });
      const auto done = ctx.OnDone(wake);
      lock.lock();
      consumer_cv_.wait(lock, [&] { return *room || consumer_ != current || ctx.Done(); });
      lock.unlock();
      ctx.RemoveOnDone(done);
      lock.lock();
    }
  }

  const std::shared_ptr<Connection> conn_;
  const std::shared_ptr<Channel<Envelope>> msg_ch_;
  // Taken while an envelope is handed on, so that a new consumer sees the envelopes in order.
  // Recursive: SetConsumer takes queued envelopes under it, and taking one runs the queue's room
  // callbacks on that thread, which take it again to wake a waiting Forward.
  std::recursive_mutex consumer_mu_;
  std::condition_variable_any consumer_cv_;
  std::shared_ptr<const EnvelopeConsumer> consumer_;  // guarded by consumer_mu_
  const Logger logger_;
  mutable std::mutex close_mutex_;
  bool closed_ = false;  // guarded by close_mutex_
  const std::string source_;
  const std::optional<PrintConfig> print_config_;
  base::RateLimiter parse_failures_;  // one line a second for a stream of bad frames
};

}  // namespace

std::shared_ptr<Client> NewClient(const Logger& logger, std::shared_ptr<Connection> connection,
                                  std::string source, std::optional<PrintConfig> print_config) {
  return std::make_shared<client>(logger.WithField("component", "message_client"), std::move(connection),
                                  std::move(source), print_config);
}

}  // namespace corvane::message
