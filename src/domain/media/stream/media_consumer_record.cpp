#include "domain/media/stream/media_consumer_record.h"

#include <fmt/format.h>

#include <exception>

#include "base/task.h"

namespace corvane::media::stream {

namespace {

// The two ways a worker ends because its record was stopped: a normal end, not a failure.
const base::Error& ErrConsumerTerminated() {
  static const base::Error err = base::Error::Sentinel("consumer terminated");
  return err;
}

const base::Error& ErrConsumerCanceled() {
  static const base::Error err = base::Error::Sentinel("consumer context canceled");
  return err;
}

}  // namespace

base::Result<std::unique_ptr<DeliveryRing>> DeliveryRing::New(std::size_t size,
                                                              std::chrono::milliseconds rest_wait) {
  if (size == 0 || (size & (size - 1)) != 0) return base::Fail("size must be a power of two");
  return std::unique_ptr<DeliveryRing>(new DeliveryRing(size, rest_wait));
}

DeliveryRing::PushResult DeliveryRing::Push(Delivery d) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return PushResult::kClosed;
    Delivery& slot = slots_[write_];
    if (slot.unit) return PushResult::kFull;
    const bool ends_batch = d.wake || ++unwoken_ >= kMaxUnwoken;
    slot = std::move(d);
    write_ = (write_ + 1) & mask_;
    // A busy worker needs no wake-up: it finds the delivery on its next pull.
    wake = waiting_ == Waiting::kIdle || (waiting_ == Waiting::kForRest && ends_batch);
    if (wake) {
      waiting_ = Waiting::kNo;
      unwoken_ = 0;
      ++wakes_;
    }
  }
  if (wake) cv_.notify_one();
  return PushResult::kQueued;
}

std::optional<Delivery> DeliveryRing::Pull() {
  std::unique_lock lock(mu_);
  bool rested = false;
  while (!closed_ && slots_[read_].unit == nullptr) {
    // First for the rest of a frame that may come without a wake-up, then without limit.
    unwoken_ = 0;
    if (!rested) {
      waiting_ = Waiting::kForRest;
      rested = cv_.wait_for(lock, rest_wait_) == std::cv_status::timeout;
    } else {
      waiting_ = Waiting::kIdle;
      cv_.wait(lock);
    }
    waiting_ = Waiting::kNo;
  }
  if (closed_) return std::nullopt;
  Delivery d = std::move(slots_[read_]);
  slots_[read_] = Delivery{};
  read_ = (read_ + 1) & mask_;
  return d;
}

DeliveryRing::Waiting DeliveryRing::PullerWaiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::uint64_t DeliveryRing::Wakes() const {
  std::lock_guard lock(mu_);
  return wakes_;
}

void DeliveryRing::Close() {
  std::vector<Delivery> discarded;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    discarded.swap(slots_);  // released outside the lock
    slots_.resize(discarded.size());
  }
  cv_.notify_all();
}

mediaConsumer::mediaConsumer(logging::Logger logger, std::size_t bufferSize,
                             std::shared_ptr<MediaConsumer> consumer, std::unique_ptr<DeliveryRing> ring,
                             std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent,
                             counterdumper::CounterDumper::Options report)
    : buffer_size_(bufferSize),
      consumer_(std::move(consumer)),
      logger_(std::move(logger)),
      drop_counter_(
          [logger = logger_](std::uint64_t n) {
            logger.WithField("dropped_units", n).Warn("delivery buffer overflow counter report");
          },
          std::move(report)),
      delivery_buffer_(std::move(ring)),
      bytes_sent_(std::move(bytes_sent)),
      error_channel_(std::make_shared<ErrorQueue>()) {}

base::Result<std::shared_ptr<mediaConsumer>> mediaConsumer::newMediaConsumer(
    logging::Logger logger, std::size_t bufferSize, std::shared_ptr<MediaConsumer> consumer,
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent, counterdumper::CounterDumper::Options report) {
  auto ring = DeliveryRing::New(bufferSize);
  if (!ring) return base::Fail(ring.error());
  std::shared_ptr<mediaConsumer> record(new mediaConsumer(std::move(logger), bufferSize, std::move(consumer),
                                                          std::move(*ring), std::move(bytes_sent),
                                                          std::move(report)));
  record->drop_counter_.Start();
  return record;
}

mediaConsumer::~mediaConsumer() { Stop(); }

void mediaConsumer::start(const base::Context& ctx) {
  std::lock_guard lock(lifecycle_mutex_);
  if (is_active_.load() || stopped_) return;
  is_active_.store(true);
  // The worker holds the record, so a worker left running by a Stop from its own thread stays valid.
  worker_.Start("media-consumer",
                [self = shared_from_this(), ctx](const base::Context&) { self->processMediaLoop(ctx); });
}

void mediaConsumer::queueForDelivery(Delivery delivery) {
  if (!delivery.unit) return;
  if (canceled_.load(std::memory_order_acquire)) {
    logger_.Debug("media consumer context canceled");
    return;
  }
  // A ring closed by a concurrent Stop refuses without counting, like a stopped record.
  if (delivery_buffer_->Push(std::move(delivery)) == DeliveryRing::PushResult::kFull)
    drop_counter_.Increase();
}

void mediaConsumer::Stop() {
  {
    std::lock_guard lock(lifecycle_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  delivery_buffer_->Close();
  canceled_.store(true, std::memory_order_release);
  worker_.Join();  // from inside Process: returns at once, the worker ends once it returns
  drop_counter_.Stop();
}

std::optional<base::Error> mediaConsumer::lastError() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

void mediaConsumer::setLastError(base::Error err) {
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(err);
}

base::Error mediaConsumer::processItems() {
  for (;;) {
    if (canceled_.load(std::memory_order_acquire)) return ErrConsumerCanceled();
    std::optional<Delivery> d = delivery_buffer_->Pull();
    if (!d) return ErrConsumerTerminated();
    if (bytes_sent_) bytes_sent_->fetch_add(d->size, std::memory_order_relaxed);
    base::Status s;
    try {
      s = consumer_->Process(d->unit);
    } catch (const std::exception& e) {
      s = base::Fail(fmt::format("consumer failed: {}", e.what()));
    } catch (...) {
      s = base::Fail("consumer failed");
    }
    if (!s) return s.error();
  }
}

void mediaConsumer::processMediaLoop(base::Context start_ctx) {
  base::RunGuarded("media-consumer", [&] {
    base::Error err = processItems();
    setLastError(err);
    if (base::Is(err, ErrConsumerTerminated()) || base::Is(err, ErrConsumerCanceled())) {
      logger_.WithField("reason", err.Message()).Debug("media consumer stopped");
    } else {
      logger_.Error("Error processing media items: " + err.Message());
    }
    if (!error_channel_->TryPut(err) && start_ctx.Done()) logger_.Error("Stream consumer context canceled");
  });
}

}  // namespace corvane::media::stream
