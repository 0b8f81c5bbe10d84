#include "domain/media/stream/media_consumer_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <thread>

#include "domain/media/stream/test_support.h"
#include "support/wait.h"

namespace corvane::media::stream {
namespace {

using base::ManualTimerService;

std::shared_ptr<const unit::Unit> UnitNumbered(std::int64_t n) {
  auto u = std::make_shared<unit::Generic>();
  u->PTS = n;
  return u;
}

class Record : public ::testing::Test {
 protected:
  Record() : reader(std::make_shared<testing::RecordingReader>(nullptr, nullptr)) {}

  std::shared_ptr<mediaConsumer> Make() {
    auto r = mediaConsumer::newMediaConsumer(log.logger, 1024, reader, bytes_sent,
                                             {.period = std::chrono::seconds(1), .ticker = ticker});
    EXPECT_TRUE(r);
    return *r;
  }
  std::vector<std::int64_t> Seen() const {
    std::vector<std::int64_t> out;
    for (auto& u : reader->Units()) out.push_back(u->GetPTS());
    return out;
  }

  testing::TestLog log;
  std::shared_ptr<ManualTimerService> ticker = std::make_shared<ManualTimerService>();
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<testing::RecordingReader> reader;
};

TEST_F(Record, ABlockedReaderHoldsTheRingAndLaterUnitsAreDroppedAndReported) {
  std::latch pulled(1), release(1);
  reader->gate = [&](const unit::Unit& u) {
    if (u.GetPTS() == 0) {
      pulled.count_down();
      release.wait();
    }
    return base::Ok();
  };
  auto r = Make();
  r->start(base::Context::Background());
  r->queueForDelivery({UnitNumbered(0), 10});
  pulled.wait();
  for (int i = 1; i <= 1024 + 7; ++i) r->queueForDelivery({UnitNumbered(i), 10});
  ticker->Tick();
  auto reports = log.hook->With("delivery buffer overflow counter report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, logging::Level::kWarning);
  EXPECT_EQ(reports[0].fields.at("dropped_units").Text(), "7");
  ticker->Tick();  // nothing new dropped: silent
  EXPECT_EQ(log.hook->With("delivery buffer overflow counter report").size(), 1u);

  release.count_down();
  ASSERT_TRUE(reader->WaitForCount(1025));
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1025u);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<std::int64_t>(i));
  EXPECT_EQ(bytes_sent->load(), 1025u * 10);
  r->Stop();
}

TEST_F(Record, AFailingReaderEndsItsWorkerAndLaterUnitsPileUp) {
  reader->gate = [](const unit::Unit& u) { return u.GetPTS() == 3 ? base::Fail("bad unit") : base::Ok(); };
  auto r = Make();
  r->start(base::Context::Background());
  for (int i = 1; i <= 3; ++i) r->queueForDelivery({UnitNumbered(i), 1});
  auto err = r->errorChannel()->Receive();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "bad unit");
  EXPECT_EQ(Seen(), (std::vector<std::int64_t>{1, 2}));  // the third failed inside Process
  ASSERT_TRUE(log.hook->WaitFor("Error processing media items: bad unit"));
  EXPECT_EQ(log.hook->With("Error processing media items: bad unit")[0].level, logging::Level::kError);
  ASSERT_TRUE(r->lastError());

  for (int i = 4; i < 4 + 1024 + 2; ++i) r->queueForDelivery({UnitNumbered(i), 1});
  ticker->Tick();
  auto reports = log.hook->With("delivery buffer overflow counter report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fields.at("dropped_units").Text(), "2");
  r->Stop();
}

TEST_F(Record, StopDiscardsQueuedDeliveriesAndRefusesLaterOnes) {
  std::latch pulled(1), release(1);
  std::atomic<int> calls{0};
  reader->gate = [&](const unit::Unit&) {
    if (calls++ == 0) {
      pulled.count_down();
      release.wait();
    }
    return base::Ok();
  };
  auto r = Make();
  r->start(base::Context::Background());
  r->queueForDelivery({UnitNumbered(0), 1});
  pulled.wait();
  for (int i = 1; i <= 500; ++i) r->queueForDelivery({UnitNumbered(i), 1});
  std::thread stopper([&] { r->Stop(); });
  // Once Stop has closed the ring and ended the record's scope, a probe is refused.
  while (log.hook->With("media consumer context canceled").empty()) {
    r->queueForDelivery({UnitNumbered(9999), 1});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release.count_down();  // the delivery in hand finishes; the 500 queued never run
  stopper.join();
  EXPECT_EQ(calls.load(), 1);
  const auto ends = log.hook->Entries();
  bool ended = false;
  for (auto& e : ends) {
    // A stopped record is a normal end: logged at debug, never as an error.
    if (e.message.starts_with("Error processing media items")) ADD_FAILURE() << e.message;
    if (e.message == "media consumer stopped") {
      const std::string reason = e.fields.at("reason").Text();
      ended = e.level == logging::Level::kDebug &&
              (reason == "consumer terminated" || reason == "consumer context canceled");
    }
  }
  EXPECT_TRUE(ended);

  const auto refused = log.hook->With("media consumer context canceled").size();
  r->queueForDelivery({UnitNumbered(501), 1});
  EXPECT_EQ(log.hook->With("media consumer context canceled").size(), refused + 1);
  ticker->Tick();
  EXPECT_TRUE(log.hook->With("delivery buffer overflow counter report").empty());
}

// A reader that says whether it blocks and notes the thread of each unit it gets.
class ThreadNotingReader : public testing::RecordingReader, public NonBlockingConsumer {
 public:
  explicit ThreadNotingReader(bool never_blocks)
      : RecordingReader(nullptr, nullptr), never_blocks_(never_blocks) {
    gate = [this](const unit::Unit& u) {
      std::lock_guard lock(mu_);
      threads_.push_back(std::this_thread::get_id());
      return inner ? inner(u) : base::Ok();
    };
  }
  bool ProcessNeverBlocks() const override { return never_blocks_; }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  std::function<base::Status(const unit::Unit&)> inner;  // set before the first unit

 private:
  const bool never_blocks_;
  mutable std::mutex mu_;
  std::vector<std::thread::id> threads_;
};

class Direct : public Record {
 protected:
  std::shared_ptr<mediaConsumer> MakeWith(std::shared_ptr<ThreadNotingReader> r) {
    reader = r;
    return Make();
  }
  // The reader's Process of unit 0 says so and waits for `release`.
  static void HoldUnitZero(ThreadNotingReader& r, std::latch& held, std::latch& release) {
    r.inner = [&](const unit::Unit& u) {
      if (u.GetPTS() == 0) {
        held.count_down();
        release.wait();
      }
      return base::Ok();
    };
  }
  static std::size_t On(const std::vector<std::thread::id>& threads, std::thread::id id) {
    return static_cast<std::size_t>(std::count(threads.begin(), threads.end(), id));
  }
};

TEST_F(Direct, AnIdleNonBlockingReaderGetsEachUnitOnTheSourceThreadInOrder) {
  auto noting = std::make_shared<ThreadNotingReader>(true);
  auto r = MakeWith(noting);
  r->start(base::Context::Background());
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return r->workerWaiting(); }));
  for (int i = 0; i < 10; ++i) {
    r->queueForDelivery({UnitNumbered(i), 3, i % 2 == 0});
    ASSERT_EQ(Seen().size(), static_cast<std::size_t>(i + 1));  // written before the call returned
  }
  EXPECT_EQ(Seen(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(On(noting->Threads(), std::this_thread::get_id()), 10u);
  EXPECT_EQ(bytes_sent->load(), 30u);
  r->Stop();
}

TEST_F(Direct, UnitsForABusyReaderQueueBehindWhatItHasInHand) {
  // Busy on the worker: a unit queued before the worker started holds it.
  {
    auto noting = std::make_shared<ThreadNotingReader>(true);
    std::latch held(1), release(1);
    HoldUnitZero(*noting, held, release);
    auto r = MakeWith(noting);
    r->queueForDelivery({UnitNumbered(0), 1});
    r->start(base::Context::Background());
    held.wait();
    for (int i = 1; i <= 4; ++i) r->queueForDelivery({UnitNumbered(i), 1});
    release.count_down();
    ASSERT_TRUE(reader->WaitForCount(5));
    EXPECT_EQ(Seen(), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(On(noting->Threads(), std::this_thread::get_id()), 0u);
    r->Stop();
  }
  // Busy on another source's thread: later units queue and the worker takes them after it, in order.
  {
    auto noting = std::make_shared<ThreadNotingReader>(true);
    std::latch held(1), release(1);
    HoldUnitZero(*noting, held, release);
    auto r = MakeWith(noting);
    r->start(base::Context::Background());
    ASSERT_TRUE(corvane::testing::WaitUntil([&] { return r->workerWaiting(); }));
    std::thread other([&] { r->queueForDelivery({UnitNumbered(0), 1}); });
    held.wait();
    for (int i = 1; i <= 4; ++i) r->queueForDelivery({UnitNumbered(i), 1, i == 4});
    EXPECT_EQ(Seen().size(), 0u);  // the unit in hand is not yet recorded
    release.count_down();
    other.join();
    ASSERT_TRUE(reader->WaitForCount(5));
    EXPECT_EQ(Seen(), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    const auto threads = noting->Threads();
    EXPECT_EQ(On(threads, std::this_thread::get_id()), 0u);
    EXPECT_EQ(On(threads, threads[1]), 4u);  // the worker's
    r->Stop();
  }
}

TEST_F(Direct, AReaderThatMayBlockIsNeverWrittenOnTheSourceThread) {
  for (bool declared : {false, true}) {
    SCOPED_TRACE(declared ? "says it blocks" : "says nothing");
    std::shared_ptr<mediaConsumer> r;
    std::shared_ptr<ThreadNotingReader> noting;
    if (declared) {
      noting = std::make_shared<ThreadNotingReader>(false);
      r = MakeWith(noting);
    } else {
      r = Make();  // a plain reader, without NonBlockingConsumer
    }
    std::vector<std::thread::id> threads;
    std::mutex mu;
    reader->gate = [&, inner = reader->gate](const unit::Unit& u) {
      {
        std::lock_guard lock(mu);
        threads.push_back(std::this_thread::get_id());
      }
      return inner ? inner(u) : base::Ok();
    };
    r->start(base::Context::Background());
    ASSERT_TRUE(corvane::testing::WaitUntil([&] { return r->workerWaiting(); }));
    for (int i = 0; i < 6; ++i) r->queueForDelivery({UnitNumbered(i), 1});
    ASSERT_TRUE(reader->WaitForCount(6));
    EXPECT_EQ(Seen(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    std::lock_guard lock(mu);
    EXPECT_EQ(On(threads, std::this_thread::get_id()), 0u);
    r->Stop();
  }
}

TEST_F(Direct, AFailureOnTheSourceThreadEndsTheWorkerAndLaterUnitsPileUp) {
  auto noting = std::make_shared<ThreadNotingReader>(true);
  noting->inner = [](const unit::Unit& u) { return u.GetPTS() == 2 ? base::Fail("bad unit") : base::Ok(); };
  auto r = MakeWith(noting);
  r->start(base::Context::Background());
  ASSERT_TRUE(corvane::testing::WaitUntil([&] { return r->workerWaiting(); }));
  for (int i = 1; i <= 2; ++i) r->queueForDelivery({UnitNumbered(i), 1});
  auto err = r->errorChannel()->Receive();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "bad unit");
  ASSERT_TRUE(log.hook->WaitFor("Error processing media items: bad unit"));
  for (int i = 3; i < 3 + 1024 + 2; ++i) r->queueForDelivery({UnitNumbered(i), 1});
  EXPECT_EQ(Seen(), (std::vector<std::int64_t>{1}));
  ticker->Tick();
  auto reports = log.hook->With("delivery buffer overflow counter report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fields.at("dropped_units").Text(), "2");
  r->Stop();
}

// A ring and a puller thread that records the numbers of what it pulls.
class Ring {
 public:
  explicit Ring(std::chrono::milliseconds rest_wait) : ring_(std::move(*DeliveryRing::New(1024, rest_wait))) {
    puller_ = std::thread([this] {
      while (auto d = ring_->Pull()) {
        std::lock_guard lock(mu_);
        pulled_.push_back(d->unit->GetPTS());
      }
    });
  }
  ~Ring() {
    ring_->Close();
    puller_.join();
  }
  void Push(std::int64_t n, bool wake) {
    ASSERT_EQ(ring_->Push({UnitNumbered(n), 1, wake}), DeliveryRing::PushResult::kQueued);
  }
  bool WaitFor(std::size_t count) {
    return corvane::testing::WaitUntil([&] {
      std::lock_guard lock(mu_);
      return pulled_.size() >= count;
    });
  }
  bool WaitUntilWaiting(DeliveryRing::Waiting how) {
    return corvane::testing::WaitUntil([&] { return ring_->PullerWaiting() == how; });
  }
  std::vector<std::int64_t> Pulled() {
    std::lock_guard lock(mu_);
    return pulled_;
  }
  DeliveryRing& ring() { return *ring_; }

 private:
  std::unique_ptr<DeliveryRing> ring_;
  std::mutex mu_;
  std::vector<std::int64_t> pulled_;
  std::thread puller_;
};

std::vector<std::int64_t> Numbers(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(DeliveryRing, PiecesOfAFrameWakeThePullerOnceAtItsEnd) {
  Ring r(std::chrono::hours(1));
  ASSERT_TRUE(r.WaitUntilWaiting(DeliveryRing::Waiting::kForRest));
  for (int i = 0; i < 5; ++i) r.Push(i, false);
  r.Push(5, true);
  ASSERT_TRUE(r.WaitFor(6));
  EXPECT_EQ(r.Pulled(), Numbers(0, 5));
  EXPECT_EQ(r.ring().Wakes(), 1u);

  // However long a frame, the puller is woken for every kMaxUnwoken pieces of it.
  ASSERT_TRUE(r.WaitUntilWaiting(DeliveryRing::Waiting::kForRest));
  for (std::size_t i = 0; i < DeliveryRing::kMaxUnwoken; ++i) r.Push(static_cast<std::int64_t>(6 + i), false);
  ASSERT_TRUE(r.WaitFor(6 + DeliveryRing::kMaxUnwoken));
  EXPECT_EQ(r.Pulled(), Numbers(0, 5 + static_cast<std::int64_t>(DeliveryRing::kMaxUnwoken)));
  EXPECT_EQ(r.ring().Wakes(), 2u);
}

TEST(DeliveryRing, AFrameWhoseEndNeverComesStillReachesThePuller) {
  Ring r(std::chrono::milliseconds(20));
  ASSERT_TRUE(r.WaitUntilWaiting(DeliveryRing::Waiting::kForRest));
  for (int i = 0; i < 3; ++i) r.Push(i, false);
  ASSERT_TRUE(r.WaitFor(3));  // pulled once the rest wait ran out, without a wake-up
  EXPECT_EQ(r.ring().Wakes(), 0u);
  // Once a rest wait brought nothing, the puller waits without limit and any delivery wakes it.
  ASSERT_TRUE(r.WaitUntilWaiting(DeliveryRing::Waiting::kIdle));
  r.Push(3, false);
  ASSERT_TRUE(r.WaitFor(4));
  EXPECT_EQ(r.Pulled(), Numbers(0, 3));
  EXPECT_EQ(r.ring().Wakes(), 1u);
}

TEST_F(Record, RingSizeMustBeAPowerOfTwo) {
  for (std::size_t size : {0, 3, 1000}) {
    auto r = mediaConsumer::newMediaConsumer(log.logger, size, reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "size must be a power of two");
  }
}

TEST_F(Record, ErrorQueueOfOneSlot) {
  ErrorQueue q;
  EXPECT_TRUE(q.TryPut(base::Error("a")));
  EXPECT_FALSE(q.TryPut(base::Error("b")));
  EXPECT_EQ(q.Receive()->Message(), "a");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(q.Receive(ctx));
  ErrorQueue closed(true);
  EXPECT_FALSE(closed.Receive());
}

}  // namespace
}  // namespace corvane::media::stream
