#include "domain/media/stream/media_consumer_record.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    // A busy worker needs no wake-up: it finds the delivery on its next pull. While a direct
    // delivery runs, its end wakes the worker.
    wake = !direct_ && (waiting_ == Waiting::kIdle || (waiting_ == Waiting::kForRest && ends_batch));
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
  while (!closed_ && !direct_failed_ && (direct_ || slots_[read_].unit == nullptr)) {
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
  if (direct_failed_) {
    direct_failed_ = false;
    return Delivery{};
  }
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
    std::unique_lock lock(mu_);
    closed_ = true;
    discarded.swap(slots_);  // released outside the lock
    slots_.resize(discarded.size());
    cv_.notify_all();
    if (direct_thread_ != std::this_thread::get_id()) cv_.wait(lock, [&] { return !direct_; });
  }
}

bool DeliveryRing::TakeDirect() {
  std::lock_guard lock(mu_);
  if (closed_ || direct_ || direct_refused_ || waiting_ == Waiting::kNo || slots_[read_].unit) return false;
  direct_ = true;
  direct_thread_ = std::this_thread::get_id();
  return true;
}

void DeliveryRing::EndDirect(bool failed) {
  {
    std::lock_guard lock(mu_);
    direct_ = false;
    direct_thread_ = {};
    if (failed) direct_failed_ = direct_refused_ = true;
    // What came meanwhile is the worker's now (and Close may wait for this end).
    if (waiting_ != Waiting::kNo && (failed || closed_ || slots_[read_].unit)) {
      waiting_ = Waiting::kNo;
      unwoken_ = 0;
      ++wakes_;
    }
  }
  cv_.notify_all();
}

void RunAheadOfHousekeeping() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // Refused without the right: the thread keeps its share, which is only slower.
  (void)::setpriority(PRIO_PROCESS, tid, kMediaNice);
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
      direct_ok_([&] {
        const auto* nb = dynamic_cast<const NonBlockingConsumer*>(consumer_.get());
        return nb != nullptr && nb->ProcessNeverBlocks();
      }()),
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
  if (direct_ok_ && delivery_buffer_->TakeDirect()) {
    if (bytes_sent_) bytes_sent_->fetch_add(delivery.size, std::memory_order_relaxed);
    base::Status s = processOne(delivery.unit);
    if (!s) {
      std::lock_guard lock(error_mutex_);
      direct_error_ = s.error();
    }
    delivery_buffer_->EndDirect(!s);  // a failure ends the worker as if it had run the delivery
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

base::Status mediaConsumer::processOne(const std::shared_ptr<const unit::Unit>& unit) {
  try {
    return consumer_->Process(unit);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("consumer failed: {}", e.what()));
  } catch (...) {
    return base::Fail("consumer failed");
  }
}

base::Error mediaConsumer::processItems() {
  for (;;) {
    if (canceled_.load(std::memory_order_acquire)) return ErrConsumerCanceled();
    std::optional<Delivery> d = delivery_buffer_->Pull();
    if (!d) return ErrConsumerTerminated();
    if (!d->unit) {  // a direct delivery failed
      std::lock_guard lock(error_mutex_);
      return direct_error_.value_or(base::Error("consumer failed"));
    }
    if (bytes_sent_) bytes_sent_->fetch_add(d->size, std::memory_order_relaxed);
    if (base::Status s = processOne(d->unit); !s) return s.error();
  }
}

void mediaConsumer::processMediaLoop(base::Context start_ctx) {
  RunAheadOfHousekeeping();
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
