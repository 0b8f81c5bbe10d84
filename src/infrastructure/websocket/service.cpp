#include "infrastructure/websocket/service.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/rate_limiter.h"
#include "base/serial_executor.h"
#include "base/task.h"
#include "corvane/build_info.h"
#include "infrastructure/circuitbreaker/circuit_breaker.h"
#include "infrastructure/websocket/health_monitor.h"
#include "infrastructure/websocket/reconnector.h"
#include "infrastructure/websocket/stats.h"

namespace corvane::websocket {

using namespace std::chrono_literals;

std::string BuildURL(std::string_view host, std::string_view port) {
  return fmt::format("{}://{}:{}/v1/device/ws", port == "443" ? "wss" : "ws", host, port);
}

namespace {

struct ListenerEntry {
  ListenerID id;
  std::string funcType;
  ListenerHandler handler;
  std::shared_ptr<base::SerialExecutor> queue;
  // Set for the queues of ReadMessage and for payload consumers: fed straight from the read loop,
  // which waits for room (no handler, no executor).
  std::shared_ptr<PayloadQueue> feed;
  base::Taker<std::string> consumer;
};

// The listeners of one link service. Thread-safe; shared with the payload sinks of its
// connections, which may run on an I/O thread up to the end of a connection.
class ListenerSet {
 public:
  explicit ListenerSet(logging::Logger logger) : logger_(std::move(logger)) {}

  void Add(const std::shared_ptr<ListenerEntry>& entry) {
    base::WriterLock lock(mu_);
    entries_[entry->id] = entry;
  }
  bool Remove(const ListenerID& id) {
    base::WriterLock lock(mu_);
    return entries_.erase(id) != 0;
  }
  std::vector<std::shared_ptr<ListenerEntry>> Of(std::string_view kind) const {
    std::vector<std::shared_ptr<ListenerEntry>> out;
    base::ReaderLock lock(mu_);
    for (const auto& [id, entry] : entries_) {
      if (entry->funcType == kind) out.push_back(entry);
    }
    return out;
  }

  // Queues one call of `entry`'s handler on its own serial queue.
  template <typename Alt, typename Call>
  void Post(const std::shared_ptr<ListenerEntry>& entry, Call call) const {
    if (!entry->queue) return;
    bool queued = entry->queue->Post([entry, call, logger = logger_, panics = panics_] {
      auto report = [&](const char* what) {
        if (auto held = panics->Allow()) {
          logger.WithField("listener_id", entry->id)
              .WithField("listener_type", entry->funcType)
              .WithField("panic", what)
              .WithField("suppressed", *held)
              .Error("Listener panicked");
        }
      };
      try {
        if (const auto* h = std::get_if<Alt>(&entry->handler)) call(*h);
      } catch (const std::exception& e) {
        report(e.what());
      } catch (...) {
        report("unknown exception");
      }
    });
    if (!queued) logger_.WithField("listener_id", entry->id).Error("Failed to start listener task");
  }

  template <typename Alt, typename Call>
  void Notify(std::string_view kind, Call call) const {
    for (auto& entry : Of(kind)) Post<Alt>(entry, call);
  }

 private:
  const logging::Logger logger_;
  // A handler that fails for every payload logs once a second.
  const std::shared_ptr<base::RateLimiter> panics_ = std::make_shared<base::RateLimiter>();
  mutable base::SharedMutex mu_;
  std::map<ListenerID, std::shared_ptr<ListenerEntry>> entries_ CORVANE_GUARDED_BY(mu_);
};

// Hands each payload a connection reads to the "message" listeners (posted to their queues) and
// to the queues of ReadMessage, waiting for room in those: a reader that falls behind slows the
// reading down, and nothing is dropped. I/O thread only; a connection's payload taker.
class Delivery {
 public:
  Delivery(std::shared_ptr<ListenerSet> listeners, std::shared_ptr<StatsCollector> stats)
      : listeners_(std::move(listeners)), stats_(std::move(stats)) {}

  base::RoomWait Offer(std::string& payload) {
    if (!pending_) {
      stats_->RecordMessage(false);
      std::vector<std::shared_ptr<ListenerEntry>> handlers;
      feeds_.clear();
      for (auto& entry : listeners_->Of(kMessageListener)) {
        (entry->feed || entry->consumer ? feeds_ : handlers).push_back(entry);
      }
      if (!handlers.empty()) {
        auto shared = std::make_shared<const std::string>(feeds_.empty() ? std::move(payload) : payload);
        for (auto& entry : handlers) {
          listeners_->Post<MessageHandler>(entry, [shared](const MessageHandler& h) { h(*shared); });
        }
      }
      next_feed_ = 0;
      pending_ = true;
    }
    for (; next_feed_ < feeds_.size(); ++next_feed_) {
      const auto& entry = feeds_[next_feed_];
      bool last = next_feed_ + 1 == feeds_.size();
      std::string copy;
      if (!last) copy = payload;
      // The last one takes the payload itself; `payload` is moved from only when it was taken.
      std::string& offered = last ? payload : copy;
      if (entry->consumer) {
        if (base::RoomWait wait = entry->consumer(offered)) return wait;
        continue;
      }
      auto sent = entry->feed->TrySendFrom(offered);
      if (sent == base::SendResult::kFull) return entry->feed->WaitForRoom();
      if (sent == base::SendResult::kClosed) listeners_->Remove(entry->id);
    }
    pending_ = false;
    feeds_.clear();
    return nullptr;
  }

 private:
  const std::shared_ptr<ListenerSet> listeners_;
  const std::shared_ptr<StatsCollector> stats_;
  bool pending_ = false;  // a payload is partly handed on
  std::vector<std::shared_ptr<ListenerEntry>> feeds_;
  std::size_t next_feed_ = 0;
};

// What the outcome of a queued message touches. Runs on a connection's I/O thread, possibly
// after the link service is gone, so it holds its own references.
struct WriteReporter {
  std::shared_ptr<StatsCollector> stats;
  std::shared_ptr<ListenerSet> listeners;
  logging::Logger logger;
  ErrorCategorizer categorizer;

  // A written message counts as sent. A dropped one is told to `done`, or else logged here; the
  // first drop of a connection (`reported`) that is not the link's own close goes to the "error"
  // listeners.
  void Written(const base::Status& status, std::atomic<bool>& reported, MessageType type, std::size_t bytes,
               const SendDone& done) const {
    if (status) {
      stats->RecordMessage(true);
    } else {
      if (!status.error().Is(ErrConnectionClosed()) && !reported.exchange(true)) {
        WebSocketError err = categorizer.CategorizeError(status.error());
        listeners->Notify<ErrorHandler>(kErrorListener, [err](const ErrorHandler& h) { h(err); });
      }
      if (!done) {
        logger.WithError(status.error())
            .WithField("message_type", MessageTypeName(type))
            .WithField("bytes", bytes)
            .Warn("Dropped a message the link could not write");
      }
    }
    if (done) done(status);
  }
};

nlohmann::json MetadataJson(const std::optional<StateMetadata>& metadata) {
  if (!metadata) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : *metadata) out[k] = v;
  return out;
}

class ServiceImpl final : public Service {
 public:
  ServiceImpl(const logging::Logger& logger, std::string_view host, std::string_view port, std::string token,
              ServiceConfig config, ServiceOptions options)
      : config_(std::move(config)),
        logger_(logger.WithField("component", "Websocket")),
        clock_(options.clock ? std::move(options.clock) : SystemClock()),
        url_(BuildURL(host, port)),
        default_host_(build::IsDefaultAPIHost(host)),
        token_(std::move(token)),
        breaker_(config_.MaxConsecutiveErrors, config_.CircuitBreakerTimeout,
                 [clock = clock_] { return clock->MonotonicNow(); }),
        stats_(options.stats ? std::move(options.stats) : NewStatsCollector(clock_)),
        categorizer_([clock = clock_] { return clock->Now(); }),
        dialer_(config_.ConnectionConfig, logger_, clock_),
        reconnector_(config_, logger_, breaker_, categorizer_, clock_),
        health_(std::make_unique<HealthMonitor>(config_, logger_, stats_, clock_)),
        close_(base::Context::WithCancel(base::Context::Background())),
        listeners_(std::make_shared<ListenerSet>(logger_)),
        reporter_(
            std::make_shared<const WriteReporter>(WriteReporter{stats_, listeners_, logger_, categorizer_})) {
  }

  ~ServiceImpl() override { (void)Close(); }  // a destructor has nobody to tell

  ListenerID AddListener(std::string_view kind, ListenerHandler handler) override {
    if (auto valid = ValidateListener(kind, handler); !valid) {
      logger_.WithError(valid.error()).Error("Invalid listener");
      return {};
    }
    auto n = ++next_id_;
    auto entry = std::make_shared<ListenerEntry>();
    entry->id = fmt::format("{}_{}", kind, n);
    entry->funcType = std::string(kind);
    entry->handler = std::move(handler);
    entry->queue = std::make_shared<base::SerialExecutor>("websocket-listener");
    listeners_->Add(entry);
    logger_.WithField("listener_id", entry->id)
        .WithField("listener_type", entry->funcType)
        .Debug("Added listener");
    return entry->id;
  }

  base::Status Close() override {
    bool first = false;
    base::Status result;
    std::call_once(close_once_, [&] {
      first = true;
      result = DoClose();
    });
    if (!first) return base::Ok();
    // After the close has run: an ended callback may call Close again.
    std::vector<std::function<void()>> ended;
    {
      base::MutexLock lock(queues_mu_);
      ended.swap(ended_);
    }
    for (auto& fn : ended) fn();
    return result;
  }

  ConnectionState GetState() const override { return static_cast<ConnectionState>(state_.load()); }
  bool IsClosed() const override { return closed_; }
  bool IsHealthy() const override { return HealthMonitor::IsHealthy(GetState(), stats_->Get()); }

  base::Error Listen(const base::Context& ctx) override {
    if (closed_) return ErrConnectionClosed();
    health_->Start(ctx);
    // The loop's waits end with the caller's scope or with the close signal.
    auto [wake, wake_cancel] = base::Context::WithCancel(ctx);
    auto close_callback = close_.first.OnDone(wake_cancel);
    struct Cleanup {
      ServiceImpl* self;
      base::Context::CancelFunc cancel;
      std::uint64_t callback;
      ~Cleanup() {
        self->close_.first.RemoveOnDone(callback);
        cancel();
        self->health_->Stop();
      }
    } cleanup{this, wake_cancel, close_callback};

    std::chrono::nanoseconds wait{0};
    for (;;) {
      clock_->WaitUntil(wake, clock_->MonotonicNow() + wait);
      if (closed_) {
        logger_.Trace("Service closed, stopping Listen");
        return ErrConnectionClosed();
      }
      if (ctx.Done()) {
        logger_.Trace("Context done, stopping Listen");
        stats_->Update([](ConnectionStats& s) { s.CurrentStatus = "stopped"; });
        return ctx.Err().value_or(base::ErrCanceled());
      }
      auto gate = reconnector_.CheckAttempt();
      if (gate == Reconnector::Gate::kTooSoon) {
        // A connection that ended soon after its attempt began (a cloud that accepts and closes
        // at once): the next attempt follows as soon as the 3-second gate opens.
        wait = reconnector_.MinIntervalRemaining();
        continue;
      }
      if (gate != Reconnector::Gate::kAllowed) {
        if (reconnector_.HasReachedMaxRetries()) return ErrMaxRetriesExceeded();
        wait = std::max(config_.CircuitBreakerTimeout, reconnector_.GetRetryPeriod());
        continue;
      }
      auto state = GetState();
      if (state == ConnectionState::kConnecting || state == ConnectionState::kConnected) {
        wait = 1s;
        continue;
      }
      auto attempt = AttemptConnection(ctx);
      // A connection that a close ended is no failure.
      if (attempt.closed_during_dial || closed_) {
        logger_.Trace("Service closed, stopping Listen");
        return ErrConnectionClosed();
      }
      if (!attempt.err) {
        wait = 1s;
        continue;
      }
      auto [classified, delay] = reconnector_.RecordFailure(*attempt.err);
      HandleConnectionFailure(classified, delay, ctx.Done());
      if (!classified.IsRecoverable) return classified.ToError();
      wait = delay;
    }
  }

  std::shared_ptr<PayloadQueue> ReadMessage() override {
    auto queue = std::make_shared<PayloadQueue>(kReadQueueSize);
    {
      base::MutexLock lock(queues_mu_);
      if (closed_) {
        queue->Close();
        return queue;
      }
      read_queues_.push_back(queue);
    }
    auto entry = std::make_shared<ListenerEntry>();
    entry->id = fmt::format("{}_{}", kMessageListener, ++next_id_);
    entry->funcType = std::string(kMessageListener);
    entry->feed = queue;
    listeners_->Add(entry);
    logger_.WithField("listener_id", entry->id)
        .WithField("listener_type", entry->funcType)
        .Debug("Added listener");
    // The reader's handle closes the queue when the reader lets go of it, so that a reader that
    // is gone holds the reading back no longer.
    return std::shared_ptr<PayloadQueue>(queue.get(), [queue](PayloadQueue*) { queue->Close(); });
  }

  ListenerID AddPayloadConsumer(base::Taker<std::string> consumer, std::function<void()> ended) override {
    if (!consumer) {
      logger_.WithError(base::Error("payload consumer requires a handler")).Error("Invalid listener");
      return {};
    }
    {
      base::MutexLock lock(queues_mu_);
      if (!closed_) {
        if (ended) ended_.push_back(std::move(ended));
        ended = nullptr;
      }
    }
    if (ended) {
      ended();
      return {};
    }
    auto entry = std::make_shared<ListenerEntry>();
    entry->id = fmt::format("{}_{}", kMessageListener, ++next_id_);
    entry->funcType = std::string(kMessageListener);
    entry->consumer = std::move(consumer);
    listeners_->Add(entry);
    logger_.WithField("listener_id", entry->id)
        .WithField("listener_type", entry->funcType)
        .Debug("Added listener");
    return entry->id;
  }

  bool RemoveListener(const ListenerID& id) override {
    if (!listeners_->Remove(id)) return false;
    logger_.WithField("listener_id", id).Debug("Removed listener");
    return true;
  }

  base::Status SendMessage(MessageType type, std::string_view data, SendDone done) override {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<std::atomic<bool>> failure_reported;
    {
      base::MutexLock lock(conn_mu_);
      connection = connection_;
      failure_reported = write_failure_reported_;
    }
    if (!connection) return base::Fail(ErrConnectionClosed());
    SendDone written = [reporter = reporter_, failure_reported, type, bytes = data.size(),
                        done = std::move(done)](const base::Status& status) {
      reporter->Written(status, *failure_reported, type, bytes, done);
    };
    auto status = connection->SendMessage(type, data, std::move(written));
    if (!status) {
      NotifyError(categorizer_.CategorizeError(status.error()));
      return status;
    }
    return base::Ok();
  }

 private:
  struct AttemptResult {
    std::optional<base::Error> err;
    bool closed_during_dial = false;
  };

  static base::Status ValidateListener(std::string_view kind, const ListenerHandler& handler) {
    auto shaped = [&](auto* alternative, std::string_view shape) -> base::Status {
      using Alt = std::remove_pointer_t<decltype(alternative)>;
      const auto* h = std::get_if<Alt>(&handler);
      if (h == nullptr || !*h) {
        return base::Fail(fmt::format("{} listener requires a handler of the form {}", kind, shape));
      }
      return base::Ok();
    };
    if (kind == kMessageListener) {
      return shaped(static_cast<MessageHandler*>(nullptr), "void(const std::string& payload)");
    }
    if (kind == kErrorListener)
      return shaped(static_cast<ErrorHandler*>(nullptr), "void(const WebSocketError& err)");
    if (kind == kStateListener) {
      return shaped(static_cast<StateHandler*>(nullptr),
                    "void(ConnectionState old_state, ConnectionState new_state, "
                    "const std::optional<StateMetadata>& metadata)");
    }
    return base::Fail(fmt::format("unsupported listener type: {}", kind));
  }

  void NotifyError(const WebSocketError& err) {
    listeners_->Notify<ErrorHandler>(kErrorListener, [err](const ErrorHandler& h) { h(err); });
  }
  void NotifyState(ConnectionState old_state, ConnectionState new_state,
                   const std::optional<StateMetadata>& meta) {
    listeners_->Notify<StateHandler>(kStateListener, [old_state, new_state, meta](const StateHandler& h) {
      h(old_state, new_state, meta);
    });
  }

  // "closed" is final: a late change from an attempt that overlapped Close is dropped.
  void SetState(ConnectionState new_state, std::optional<StateMetadata> metadata) {
    auto next = static_cast<std::int32_t>(new_state);
    std::int32_t current = state_.load();
    for (;;) {
      if (current == static_cast<std::int32_t>(ConnectionState::kClosed) && current != next) return;
      if (state_.compare_exchange_weak(current, next)) break;
    }
    stats_->UpdateConnectionState(new_state);
    if (current == next) return;
    auto old_state = static_cast<ConnectionState>(current);
    logger_.WithField("old_state", ConnectionStateName(old_state))
        .WithField("new_state", ConnectionStateName(new_state))
        .WithField("metadata", MetadataJson(metadata))
        .Debug("Connection state changed");
    NotifyState(old_state, new_state, metadata);
  }

  AttemptResult AttemptConnection(const base::Context& ctx) {
    reconnector_.RecordConnectionAttempt();
    SetState(ConnectionState::kConnecting, std::nullopt);
    stats_->RecordConnectionAttempt();
    stats_->UpdateNextRetryTime({});
    logger_.WithField("url", url_).Info("Attempting WebSocket connection");

    auto started = clock_->MonotonicNow();
    auto dialed = dialer_.Dial(url_, token_);
    if (!dialed) return {dialed.error(), false};
    std::shared_ptr<Connection> connection = std::move(*dialed);
    // Payloads are handed on by the connection's own I/O thread.
    connection->SetPayloadTaker([delivery = Delivery(listeners_, stats_)](std::string& payload) mutable {
      return delivery.Offer(payload);
    });
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->MonotonicNow() - started);

    // A Close that overlapped the dial found no connection to close: close this one here.
    // `closed_` is set before Close takes conn_mu_, so one of the two always sees the other.
    bool stored = false;
    {
      base::MutexLock lock(conn_mu_);
      if (!closed_) {
        connection_ = connection;
        write_failure_reported_ = std::make_shared<std::atomic<bool>>(false);
        stored = true;
      }
    }
    if (!stored) {
      (void)connection->Close();  // closed meanwhile: a link nobody will use
      return {std::nullopt, true};
    }

    stats_->RecordConnectionSuccess(took);
    reconnector_.RecordSuccess(took);
    SetState(ConnectionState::kConnected, std::nullopt);
    logger_.WithField("url", url_)
        .WithField("connection_time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
        .Info("WebSocket connection established");
    health_->SetConnection(connection);

    base::Error ended = connection->Start(ctx);

    stats_->RecordDisconnection();
    if (ended.Is(base::ErrCanceled()) || ended.Is(ErrCloseMessageReceived())) {
      SetState(ConnectionState::kDisconnected, StateMetadata{{"reason", "normal_closure"}});
    } else {
      SetState(ConnectionState::kDisconnected, StateMetadata{{"error", ended.Message()}});
    }
    (void)connection->Close();  // the run has ended: its end is what was reported
    {
      base::MutexLock lock(conn_mu_);
      if (connection_ == connection) connection_.reset();
    }
    health_->SetConnection(nullptr);
    return {ended, false};
  }

  // `ended_by_caller`: the caller's scope ended the connection (a stop), which is said at info.
  void HandleConnectionFailure(const WebSocketError& err, std::chrono::nanoseconds delay,
                               bool ended_by_caller) {
    const std::string why = err.OriginalError ? err.OriginalError->Message() : std::string("<nil>");
    auto log = logger_.WithField("error_type", ErrorTypeName(err.Type))
                   .WithField("recoverable", err.IsRecoverable)
                   .WithField("retry_after", delay);
    ended_by_caller ? log.Infof("Connection ended by the caller: {}", why)
                    : log.Warnf("Failed to connect: {}", why);
    if (default_host_ && !default_host_hinted_.exchange(true)) logger_.Warn(build::kUnsetAPIHostHint);
    stats_->RecordConnectionFailure(err);
    stats_->UpdateNextRetryTime(clock_->Now() +
                                std::chrono::duration_cast<base::SystemTime::duration>(delay));
    if (config_.InitialRetryPeriod > std::chrono::nanoseconds::zero()) {
      stats_->UpdateBackoffMultiplier(static_cast<double>(delay.count()) /
                                      static_cast<double>(config_.InitialRetryPeriod.count()));
    }
    NotifyError(err);
    SetState(ConnectionState::kReconnecting,
             StateMetadata{{"error", err.Message}, {"retry_in", base::FormatDuration(delay)}});
  }

  base::Status DoClose() {
    closed_ = true;
    close_.second();
    health_->Stop();
    std::shared_ptr<Connection> connection;
    {
      base::MutexLock lock(conn_mu_);
      connection = connection_;
    }
    base::Status result = connection ? connection->Close() : base::Ok();
    {
      base::MutexLock lock(queues_mu_);
      for (auto& queue : read_queues_) queue->Close();
      read_queues_.clear();
    }
    SetState(ConnectionState::kClosed, std::nullopt);
    logger_.Info("WebSocket service closed");
    return result;
  }

  const ServiceConfig config_;
  const logging::Logger logger_;
  const std::shared_ptr<Clock> clock_;
  const std::string url_;
  const bool default_host_;  // the build's placeholder: the first failed dial says how to set the host
  std::atomic<bool> default_host_hinted_{false};
  const std::string token_;                 // never logged
  circuitbreaker::CircuitBreaker breaker_;  // the reconnector's, which refers to it
  const std::shared_ptr<StatsCollector> stats_;
  const ErrorCategorizer categorizer_;
  const ConnectionDialer dialer_;
  Reconnector reconnector_;  // the Listen task only
  const std::unique_ptr<HealthMonitor> health_;
  const std::pair<base::Context, base::Context::CancelFunc> close_;  // the close signal

  mutable base::Mutex conn_mu_;
  std::shared_ptr<Connection> connection_ CORVANE_GUARDED_BY(conn_mu_);
  // Whether a write failure of connection_ went to the "error" listeners.
  std::shared_ptr<std::atomic<bool>> write_failure_reported_ CORVANE_GUARDED_BY(conn_mu_) =
      std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::int32_t> state_{static_cast<std::int32_t>(ConnectionState::kDisconnected)};
  const std::shared_ptr<ListenerSet> listeners_;
  const std::shared_ptr<const WriteReporter> reporter_;
  std::atomic<std::int64_t> next_id_{0};
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
  base::Mutex queues_mu_;
  std::vector<std::shared_ptr<PayloadQueue>> read_queues_ CORVANE_GUARDED_BY(queues_mu_);
  // Of the payload consumers.
  std::vector<std::function<void()>> ended_ CORVANE_GUARDED_BY(queues_mu_);
};

}  // namespace

std::shared_ptr<Service> NewWebSocketService(logging::Logger logger, std::string_view host,
                                             std::string_view port, std::string token, ServiceConfig config,
                                             ServiceOptions options) {
  return std::make_shared<ServiceImpl>(logger, host, port, std::move(token), std::move(config),
                                       std::move(options));
}

}  // namespace corvane::websocket
