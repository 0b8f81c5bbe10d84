// The delivery record of one stream reader: a bounded ring of pending deliveries and one worker
// that runs them in order. The source only pushes; a full ring drops the new delivery and counts it.
// The worker is woken once per frame, not per packet: the pieces of a frame wait in the ring until
// its end (or a bound) comes. For a reader that never blocks, a delivery that finds the worker
// waiting with nothing queued is processed at once on the source's thread (no wake-up, no
// scheduling round); deliveries that come meanwhile queue behind it for the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "domain/media/stream/error_queue.h"
#include "domain/media/stream/media_consumer.h"
#include "infrastructure/counterdumper/counter_dumper.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::stream {

// One pending delivery: a shared unit and its size in bytes. `wake` is false for a piece of a
// frame whose remaining packets follow: the reader need not be woken for it alone.
struct Delivery {
  std::shared_ptr<const unit::Unit> unit;
  std::uint64_t size = 0;
  bool wake = true;
};

// Fixed ring of deliveries. The ring is full when the slot at the write position is taken.
// Thread-safe: many pushers, one puller.
//
// A waiting puller is woken by a delivery that ends a frame, by the kMaxUnwoken-th piece queued
// without a wake-up, or by any delivery once it has waited `rest_wait` with nothing queued. Pieces
// queued without a wake-up are pulled at the latest `rest_wait` after the puller began to wait, so
// a frame whose end never comes still reaches the reader.
class DeliveryRing {
 public:
  static constexpr std::chrono::milliseconds kRestWait{50};
  static constexpr std::size_t kMaxUnwoken = 64;

  static base::Result<std::unique_ptr<DeliveryRing>> New(std::size_t size,
                                                         std::chrono::milliseconds rest_wait = kRestWait);

  enum class PushResult { kQueued, kFull, kClosed };
  // Never waits.
  PushResult Push(Delivery d);
  // Waits for the oldest delivery; nothing once the ring is closed.
  std::optional<Delivery> Pull();
  // Discards every queued delivery and wakes the puller. Waits for a delivery taken by TakeDirect
  // to end, unless called from the thread that runs it.
  void Close();

  // Takes the reader for one delivery on the caller's thread: true only while the puller waits,
  // nothing is queued, no other delivery is taken this way and no such one failed. The caller then
  // runs the delivery and calls EndDirect; meanwhile Pull returns nothing and pushes queue. After
  // a failed one, Pull returns a delivery without a unit before anything queued.
  bool TakeDirect();
  void EndDirect(bool failed);

  // How the puller waits at this moment, and how many times a push has woken it (for tests).
  enum class Waiting { kNo, kForRest, kIdle };
  Waiting PullerWaiting() const;
  std::uint64_t Wakes() const;

 private:
  DeliveryRing(std::size_t size, std::chrono::milliseconds rest_wait)
      : slots_(size), mask_(size - 1), rest_wait_(rest_wait) {}
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> slots_;
  std::size_t mask_;
  const std::chrono::milliseconds rest_wait_;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::size_t unwoken_ = 0;  // deliveries queued since the puller last began to wait or was woken
  std::uint64_t wakes_ = 0;
  bool closed_ = false;
  Waiting waiting_ = Waiting::kNo;
  bool direct_ = false;  // a delivery taken by TakeDirect runs
  std::thread::id direct_thread_;
  bool direct_failed_ = false;   // that delivery failed; Pull has not yet said so
  bool direct_refused_ = false;  // after a failure, for good
};

// Gives the calling thread a higher share of the CPU than the agent's other threads (nice
// kMediaNice) where the process may (CAP_SYS_NICE or RLIMIT_NICE, as the unit grants); else nothing.
// For the threads that carry a stream's units: its source and its readers' workers.
inline constexpr int kMediaNice = -5;
void RunAheadOfHousekeeping();

class mediaConsumer : public std::enable_shared_from_this<mediaConsumer> {
 public:
  // `bytes_sent` (may be null) grows by each delivery's size before the reader gets it.
  static base::Result<std::shared_ptr<mediaConsumer>> newMediaConsumer(
      logging::Logger logger, std::size_t bufferSize, std::shared_ptr<MediaConsumer> consumer,
      std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent = nullptr,
      counterdumper::CounterDumper::Options report = {});
  ~mediaConsumer();

  // Starts the worker once; later calls do nothing. `ctx` does not bound the worker: it only
  // decides how the worker's end is reported.
  void start(const base::Context& ctx);
  // Never waits. Refused without counting once stopped; dropped and counted when the ring is full.
  void queueForDelivery(Delivery delivery);
  // Discards queued deliveries, waits for the delivery in hand, and stops the drop report.
  void Stop();

  const std::shared_ptr<MediaConsumer>& consumer() const { return consumer_; }
  const std::shared_ptr<ErrorQueue>& errorChannel() const { return error_channel_; }
  std::optional<base::Error> lastError() const;
  bool isActive() const { return is_active_.load(); }
  // Whether the worker waits for a delivery at this moment (for tests).
  bool workerWaiting() const { return delivery_buffer_->PullerWaiting() != DeliveryRing::Waiting::kNo; }

 private:
  mediaConsumer(logging::Logger logger, std::size_t bufferSize, std::shared_ptr<MediaConsumer> consumer,
                std::unique_ptr<DeliveryRing> ring, std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent,
                counterdumper::CounterDumper::Options report);
  void processMediaLoop(base::Context start_ctx);
  base::Error processItems();
  // Process, with a thrown exception as a failure.
  base::Status processOne(const std::shared_ptr<const unit::Unit>& unit);
  void setLastError(base::Error err);

  [[maybe_unused]] std::size_t buffer_size_;  // the ring holds the bound itself
  std::shared_ptr<MediaConsumer> consumer_;
  logging::Logger logger_;
  counterdumper::CounterDumper drop_counter_;
  std::unique_ptr<DeliveryRing> delivery_buffer_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent_;
  std::atomic<bool> is_active_{false};
  std::atomic<bool> canceled_{false};  // the record's own scope: ended only by Stop
  std::mutex lifecycle_mutex_;
  bool stopped_ = false;
  mutable std::mutex error_mutex_;
  std::optional<base::Error> last_error_;
  std::optional<base::Error> direct_error_;  // a direct delivery's failure; under error_mutex_
  const bool direct_ok_;  // the reader never blocks: deliveries may run on the source's thread
  std::shared_ptr<ErrorQueue> error_channel_;
  // The worker; last, so it is joined before the rest goes. Stopped from inside Process (or the
  // record let go there), the worker finishes by itself: it holds the record.
  base::TaskGroup worker_{"media-consumer"};
};

}  // namespace corvane::media::stream
