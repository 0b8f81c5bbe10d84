#include "message/client.h"

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "base/mutex.h"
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
      base::MutexLock lock(close_mutex_);
      if (conn_closed_) return base::Ok();
      conn_closed_ = true;
    }
    // Outside the lock: closing the link may take a while and the receive loop must not wait on it.
    return conn_->Close();
  }

  bool IsClosed() const override {
    base::MutexLock lock(close_mutex_);
    return closed_;
  }

  // Every wait of the loop (the next frame, room for it) ends with `ctx`, so the loop itself closes
  // the client when `ctx` ends; no watcher thread is needed.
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
      // Offered as a pushed frame is: while there is no room, wait for it here.
      while (base::RoomWait wait = offerFrame(*frame)) {
        if (!WaitForRoom(ctx, wait)) break;
      }
    }
    return base::Ok();
  }

  base::Status ListenOnConnection(const base::Context& ctx, std::function<void()> stopped) override {
    auto end = std::make_shared<ListenEnd>(std::move(stopped));
    std::weak_ptr<client> weak = weak_from_this();
    bool pushed = conn_->PushFrames(
        [weak](std::string& frame) -> base::RoomWait {
          auto self = weak.lock();
          return self ? self->offerFrame(frame) : base::RoomWait{};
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

  void SetTaker(base::Taker<Envelope> taker, std::function<void()> closed) override {
    std::function<void()> closed_now;
    mu_.lock();
    taker_ = taker ? std::make_shared<const base::Taker<Envelope>>(std::move(taker)) : nullptr;
    ++generation_;  // a room signal of an earlier taker resumes nothing
    held_waits_ = false;
    taker_closed_ = nullptr;
    (msg_ch_->IsClosed() ? closed_now : taker_closed_) = std::move(closed);
    handOver();  // unlocks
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
      base::MutexLock lock(close_mutex_);
      if (closed_) return;
      closed_ = true;
    }
    msg_ch_->Close();  // after `closed_`: the queue refuses values from now on, and its waits end
    std::function<void()> told;
    Callbacks resumed;
    {
      base::MutexLock lock(mu_);
      told = std::move(taker_closed_);
      taker_closed_ = nullptr;
      resumed.swap(resume_);
      for (auto& [id, wake] : close_waits_) resumed.push_back(wake);
    }
    for (auto& fn : resumed) fn();
    if (told) told();
  }

  // Waits for the room `wait` asks for, or the end of `ctx` or of the client: false then.
  bool WaitForRoom(const base::Context& ctx, const base::RoomWait& wait) {
    struct Signal {
      base::Mutex mu;
      base::CondVar cv;
      bool room CORVANE_GUARDED_BY(mu) = false;
    };
    auto signal = std::make_shared<Signal>();
    auto wake = [signal] {
      {
        base::MutexLock lock(signal->mu);
        signal->room = true;
      }
      signal->cv.notify_all();
    };
    wait(wake);
    const auto done = ctx.OnDone(wake);
    std::uint64_t close_wait = 0;
    {
      base::MutexLock lock(mu_);  // the client's close wakes it too
      close_wait = ++close_wait_ids_;
      close_waits_.emplace(close_wait, wake);
    }
    {
      base::MutexLock lock(signal->mu);
      signal->cv.wait(lock,
                      [&]() CORVANE_REQUIRES(signal->mu) { return signal->room || msg_ch_->IsClosed(); });
    }
    ctx.RemoveOnDone(done);
    {
      base::MutexLock lock(mu_);
      close_waits_.erase(close_wait);
    }
    return !ctx.Done() && !msg_ch_->IsClosed();
  }

  // Decodes the frame and hands it on (the connection's reading thread): an empty RoomWait when it
  // is taken, queued or dropped; else the wait for room, after which the frame comes again.
  base::RoomWait offerFrame(std::string& frame) {
    auto envelope = UnmarshalMessage(frame);
    if (!envelope) {
      if (auto held = parse_failures_.Allow()) {
        logger_.WithError(envelope.error()).WithField("suppressed", *held).Error("Failed to parse message");
      }
      return {};
    }
    // Taken before the envelope is handed on, for the log lines and the printer that follow; the
    // ids only when trace lines are written.
    std::optional<EnvelopeIds> ids;
    if (logger_.Enabled(LogLevel::kTrace)) ids.emplace(*envelope);
    std::optional<Envelope> shown;
    if (print_config_) shown = *envelope;
    bool taken = false;
    if (base::RoomWait wait = offerEnvelope(*envelope, taken)) return wait;
    if (!taken) {
      if (ids) ids->Tag(logger_).Trace("Client closing, message not forwarded");
      return {};
    }
    if (ids) ids->Tag(logger_).Trace("Message received and forwarded");
    if (shown) message::Print(*shown, print_config_);
    return {};
  }

  // The taker, else the queue while no taker is set, takes `envelope` (`taken`), or it is dropped
  // (the client closed); else the wait for room. The taker is called outside the lock, and only
  // when nothing is waiting to reach it before this envelope.
  base::RoomWait offerEnvelope(Envelope& envelope, bool& taken) {
    mu_.lock();
    taken = false;
    if (msg_ch_->IsClosed()) {
      mu_.unlock();
      return {};
    }
    if (!taker_) {
      SendResult sent = msg_ch_->TrySendFrom(envelope);
      mu_.unlock();
      if (sent == SendResult::kFull) return msg_ch_->WaitForRoom();
      taken = sent == SendResult::kSent;
      return {};
    }
    if (handing_ || held_ || msg_ch_->Size() > 0) {
      mu_.unlock();
      return resumeWait();
    }
    auto taker = taker_;
    handing_ = true;
    mu_.unlock();
    base::RoomWait wait = (*taker)(envelope);
    mu_.lock();
    handing_ = false;
    taken = !wait;
    handOver();  // a SetTaker meanwhile may have envelopes to hand on; unlocks
    return wait;
  }

  // A wait that ends when the envelopes held back and queued have been handed to the taker.
  base::RoomWait resumeWait() {
    return [weak = weak_from_this()](std::function<void()> on_room) {
      if (auto self = weak.lock()) {
        base::MutexLock lock(self->mu_);
        if (self->handingOverLocked() && !self->msg_ch_->IsClosed()) {
          self->resume_.push_back(std::move(on_room));
          return;
        }
      }
      on_room();
    };
  }

  // Whether envelopes that came earlier still wait to reach the taker.
  bool handingOverLocked() const CORVANE_REQUIRES(mu_) {
    return handing_ || (taker_ && (held_ || msg_ch_->Size() > 0));
  }

  // Called with mu_ held; releases it. Hands the held envelope, then the queued ones, to the
  // taker while it takes them, each call outside the lock; one it has no room for is held, and the
  // hand-over goes on when that room is signalled. Once nothing waits any more, the offers that
  // waited behind them are resumed. Does nothing while another thread hands an envelope on (that
  // one goes on with the hand-over when it is done) or while the held envelope waits for room.
  void handOver() CORVANE_RELEASE(mu_) {
    while (!handing_ && !held_waits_ && taker_ && !msg_ch_->IsClosed()) {
      std::optional<Envelope> next = std::move(held_);
      held_.reset();
      auto taker = taker_;
      const std::uint64_t generation = generation_;
      handing_ = true;
      mu_.unlock();
      if (!next) next = msg_ch_->TryReceive();  // its room callbacks run here, outside the lock
      base::RoomWait wait;
      if (next) wait = (*taker)(*next);
      mu_.lock();
      handing_ = false;
      if (!next) break;
      if (!wait) continue;
      held_ = std::move(next);
      held_waits_ = true;
      mu_.unlock();
      wait([weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->resumeHandOver(generation);
      });
      return;
    }
    Callbacks resumed;
    if (!handingOverLocked()) resumed.swap(resume_);
    mu_.unlock();
    for (auto& fn : resumed) fn();
  }

  // The room signal of the taker of `generation` for the held envelope.
  void resumeHandOver(std::uint64_t generation) {
    mu_.lock();
    if (generation != generation_ || !held_waits_) {
      mu_.unlock();
      return;
    }
    held_waits_ = false;
    handOver();
  }

  const std::shared_ptr<Connection> conn_;
  const std::shared_ptr<Channel<Envelope>> msg_ch_;
  // Keeps the hand-over in arrival order; never held while a taker or a room callback runs.
  base::Mutex mu_;
  std::shared_ptr<const base::Taker<Envelope>> taker_ CORVANE_GUARDED_BY(mu_);
  std::uint64_t generation_ CORVANE_GUARDED_BY(mu_) = 0;        // counts the takers set
  std::function<void()> taker_closed_ CORVANE_GUARDED_BY(mu_);  // told when the client closes
  // The taker had no room for it; it goes before the queue.
  std::optional<Envelope> held_ CORVANE_GUARDED_BY(mu_);
  bool held_waits_ CORVANE_GUARDED_BY(mu_) = false;  // held_ waits for the taker's room signal
  bool handing_ CORVANE_GUARDED_BY(mu_) = false;     // a thread is calling the taker, outside the lock
  Callbacks resume_ CORVANE_GUARDED_BY(mu_);         // offers waiting for the end of the hand-over
  // Listen's waits for room.
  std::map<std::uint64_t, std::function<void()>> close_waits_ CORVANE_GUARDED_BY(mu_);
  std::uint64_t close_wait_ids_ CORVANE_GUARDED_BY(mu_) = 0;
  const Logger logger_;
  mutable base::Mutex close_mutex_;
  bool closed_ CORVANE_GUARDED_BY(close_mutex_) = false;
  bool conn_closed_ CORVANE_GUARDED_BY(close_mutex_) = false;  // the connection's Close was called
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
