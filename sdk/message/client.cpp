#include "message/client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/rate_limiter.h"

namespace corvane::message {

namespace {

// What log lines say of an envelope: its action, request id and session id, never its payload.
struct EnvelopeIds {
  explicit EnvelopeIds(const Envelope& envelope)
      : action(ActionOf(envelope)), session_id(SessionIDOf(envelope)) {
    if (const auto* request = std::get_if<RequestMessage>(&envelope)) request_id = request->RequestID;
    if (const auto* response = std::get_if<ResponseMessage>(&envelope)) reply_to = response->ReplyTo;
    if (const auto* error = std::get_if<ErrorMessage>(&envelope)) reply_to = error->ReplyTo;
  }
  // As sent: a given session id replaces the envelope's.
  EnvelopeIds(const Envelope& envelope, const std::optional<std::string>& sent_to) : EnvelopeIds(envelope) {
    if (sent_to) session_id = *sent_to;
  }
  Logger Tag(const Logger& logger) const {
    base::Fields fields{{"action", action}, {"session_id", session_id}};
    if (request_id) fields.emplace("request_id", *request_id);
    if (reply_to) fields.emplace("reply_to", *reply_to);
    return logger.WithFields(fields);
  }
  std::string action;
  std::string session_id;
  std::optional<std::string> request_id;
  std::optional<std::string> reply_to;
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
    closeQueue();
    {
      std::lock_guard lock(close_mutex_);
      if (conn_closed_) return base::Ok();
      conn_closed_ = true;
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

  base::Status ListenOnConnection(const base::Context& ctx, std::function<void()> stopped) override {
    auto end = std::make_shared<ListenEnd>(std::move(stopped));
    std::weak_ptr<client> weak = weak_from_this();
    bool pushed = conn_->PushFrames(
        [weak](std::string& frame) -> RoomWait {
          auto self = weak.lock();
          return self ? self->offerFrame(frame) : RoomWait{};
        },
        [weak, end] {
          auto self = weak.lock();
          if (!self || !end->Claim()) return;
          self->logger_.Trace("WebSocket message channel closed");
          (void)self->Close();  // the link has closed already; this closes the queue
          end->Run();
        });
    if (!pushed) return base::Fail("connection does not push its frames");
    // Runs on the thread that ends the scope, which must not block: the connection's own close is
    // left to the next Close.
    ctx.OnDone([weak, end] {
      auto self = weak.lock();
      if (!self || !end->Claim()) return;
      self->logger_.Trace("Context canceled in message loop");
      self->logger_.Trace("Context canceled, stopping client");
      self->closeQueue();
      end->Run();
    });
    return base::Ok();
  }

  std::shared_ptr<Channel<Envelope>> ReadMessage() override { return msg_ch_; }

  void SetConsumer(EnvelopeConsumer consumer) override {
    EnvelopeTaker taker;
    if (consumer) {
      taker = [consumer = std::move(consumer)](Envelope& envelope) {
        return TakeResult{consumer(envelope), {}};
      };
    }
    SetTaker(std::move(taker), nullptr);
  }

  void SetTaker(EnvelopeTaker taker, std::function<void()> closed) override {
    Callbacks resumed;
    std::function<void()> closed_now;
    {
      std::lock_guard lock(consumer_mu_);
      consumer_ = taker ? std::make_shared<const EnvelopeTaker>(std::move(taker)) : nullptr;
      taker_closed_ = nullptr;
      (msg_ch_->IsClosed() ? closed_now : taker_closed_) = std::move(closed);
      pumpLocked(resumed);
    }
    consumer_cv_.notify_all();  // a Forward waiting for room looks again
    for (auto& fn : resumed) fn();
    if (closed_now) closed_now();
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
    // The reply may leave after this returns: a frame dropped unwritten is told here, on the
    // connection's thread, and logged like the envelope's other lines (never its payload).
    WriteDone dropped = [logger = logger_, envelope_type = std::string(TypeOf(envelope)),
                         ids = EnvelopeIds(envelope, session_id)](const base::Status& written) {
      if (written) return;
      ids.Tag(logger)
          .WithField("type", envelope_type)
          .WithError(written.error())
          .Warn("Dropped a message the link could not write");
    };
    return conn_->WriteTextMessage(*bytes, std::move(dropped));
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
  using Callbacks = std::vector<std::function<void()>>;

  // The end of a ListenOnConnection: claimed once, by the scope's end or the frames' end.
  class ListenEnd {
   public:
    explicit ListenEnd(std::function<void()> stopped) : stopped_(std::move(stopped)) {}
    bool Claim() { return !claimed_.exchange(true); }
    void Run() {
      if (stopped_) stopped_();
    }

   private:
    std::atomic<bool> claimed_{false};
    std::function<void()> stopped_;
  };

  // Marks the client closed and ends its queue, once; then tells the taker. Never blocks.
  void closeQueue() {
    {
      std::lock_guard lock(close_mutex_);
      if (closed_) return;
      closed_ = true;
    }
    msg_ch_->Close();  // after `closed_`: the queue refuses values from now on, and its waits end
    std::function<void()> told;
    Callbacks resumed;
    {
      std::lock_guard lock(consumer_mu_);
      told = std::move(taker_closed_);
      taker_closed_ = nullptr;
      resumed.swap(resume_);
    }
    consumer_cv_.notify_all();
    for (auto& fn : resumed) fn();
    if (told) told();
  }

  // Decodes the frame and hands it on (the connection's reading thread): an empty RoomWait when it
  // is taken, queued or dropped; else the wait for room, after which the frame comes again.
  RoomWait offerFrame(std::string& frame) {
    auto envelope = UnmarshalMessage(frame);
    if (!envelope) {
      if (auto held = parse_failures_.Allow()) {
        logger_.WithError(envelope.error()).WithField("suppressed", *held).Error("Failed to parse message");
      }
      return {};
    }
    std::optional<EnvelopeIds> ids;
    if (logger_.Enabled(LogLevel::kTrace)) ids.emplace(*envelope);
    std::optional<Envelope> shown;
    if (print_config_) shown = *envelope;
    bool taken = false;
    {
      std::lock_guard lock(consumer_mu_);
      TakeResult result = tryHandLocked(*envelope);
      if (result.room) return result.room;
      taken = result.taken;
    }
    if (!taken) {
      if (ids) ids->Tag(logger_).Trace("Client closing, message not forwarded");
      return {};
    }
    if (ids) ids->Tag(logger_).Trace("Message received and forwarded");
    if (shown) message::Print(*shown, print_config_);
    return {};
  }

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

  // REQUIRES: consumer_mu_ held. The consumer, else the queue, takes `envelope` without waiting.
  // Not taken and no room: dropped (the client closed). A room wait: nothing took it yet.
  TakeResult tryHandLocked(Envelope& envelope) {
    if (msg_ch_->IsClosed()) return {};  // the client closed
    if (consumer_) {
      // What the taker has not had yet goes first.
      if (draining_) return {false, resumeWait()};
      TakeResult result = (*consumer_)(envelope);
      if (result.taken || result.room) return result;
    }
    SendResult sent = msg_ch_->TrySendFrom(envelope);
    if (sent == SendResult::kFull) {
      return {false, [queue = msg_ch_](std::function<void()> on_room) { queue->OnRoom(std::move(on_room)); }};
    }
    return {sent == SendResult::kSent, {}};
  }

  // A wait that ends when the taker has had the envelopes held back and queued before it.
  RoomWait resumeWait() {
    return [weak = weak_from_this()](std::function<void()> on_room) {
      if (auto self = weak.lock()) {
        std::unique_lock lock(self->consumer_mu_);
        if (self->draining_ && !self->msg_ch_->IsClosed()) {
          self->resume_.push_back(std::move(on_room));
          return;
        }
      }
      on_room();
    };
  }

  // REQUIRES: consumer_mu_ held. Hands the held envelope, then the queued ones, to the consumer
  // while it takes them. When it has no room the envelope is held and the hand-over goes on when
  // room is signalled; one it refuses goes back to the queue. The waits for the end of the hand-over
  // are moved to `resumed`, for the caller to run once the lock is released.
  void pumpLocked(Callbacks& resumed) {
    draining_ = true;
    while (consumer_) {
      std::optional<Envelope> next = std::move(held_);
      held_.reset();
      if (!next) next = msg_ch_->TryReceive();
      if (!next) break;
      TakeResult result = (*consumer_)(*next);
      if (result.taken) continue;
      if (result.room) {
        held_ = std::move(next);
        result.room([weak = weak_from_this(), current = consumer_] {
          if (auto self = weak.lock()) self->resumePump(current);
        });
        return;
      }
      (void)msg_ch_->TrySend(std::move(*next));  // it came out of the queue: there is room
      break;
    }
    if (held_) {
      (void)msg_ch_->TrySend(std::move(*held_));  // no consumer any more
      held_.reset();
    }
    draining_ = false;
    resumed.swap(resume_);
  }

  // A room signal of the consumer `current`: the hand-over goes on unless another one replaced it.
  void resumePump(const std::shared_ptr<const EnvelopeTaker>& current) {
    Callbacks resumed;
    {
      std::lock_guard lock(consumer_mu_);
      if (consumer_ != current || !draining_) return;
      pumpLocked(resumed);
    }
    consumer_cv_.notify_all();
    for (auto& fn : resumed) fn();
  }

  // The consumer, else the queue, takes `envelope`; waits while neither has room, until one has, a
  // consumer is set, `ctx` ends or the client closes. False when nothing took it.
  bool Hand(const base::Context& ctx, Envelope& envelope) {
    std::unique_lock lock(consumer_mu_);
    for (;;) {
      TakeResult result = tryHandLocked(envelope);
      if (!result.room) return result.taken;
      if (ctx.Done()) return false;
      // Woken by room (in the queue or the consumer, or the queue's close), by a new consumer, or
      // by the end of `ctx`. Both callbacks may run at once, on this thread (they are registered
      // outside the lock), or on a thread that holds the lock (a SetConsumer taking queued
      // envelopes).
      auto wake = [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          { std::lock_guard inner(self->consumer_mu_); }
          self->consumer_cv_.notify_all();
        }
      };
      auto room = std::make_shared<std::atomic<bool>>(false);
      auto current = consumer_;
      lock.unlock();
      result.room([room, wake] {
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
  std::shared_ptr<const EnvelopeTaker> consumer_;  // guarded by consumer_mu_, as are the four below
  std::function<void()> taker_closed_;             // told when the client closes
  std::optional<Envelope> held_;                   // taken from the queue, the consumer had no room
  bool draining_ = false;                          // held or queued envelopes go to the consumer first
  Callbacks resume_;                               // waits for the end of that
  const Logger logger_;
  mutable std::mutex close_mutex_;
  bool closed_ = false;       // guarded by close_mutex_
  bool conn_closed_ = false;  // guarded by close_mutex_: the connection's Close was called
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
