#include "infrastructure/counterdumper/counter_dumper.h"

#include <condition_variable>
#include <map>
#include <thread>

#include "base/task.h"

namespace corvane::counterdumper {
namespace {

using Clock = std::chrono::steady_clock;

// One thread for all ticks. The thread shares its state, so it may outlive the ticker when the
// last owner lets go from inside a tick.
class ThreadTicker final : public Ticker {
 public:
  ThreadTicker() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { base::RunGuarded("counter-ticker", [&] { Run(*state); }); });
  }

  ~ThreadTicker() override {
    {
      std::lock_guard lock(state_->mu);
      state_->stop = true;
    }
    state_->cv.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  Id Add(std::chrono::nanoseconds period, std::function<void()> tick) override {
    if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::seconds(1);
    std::lock_guard lock(state_->mu);
    const Id id = ++state_->next_id;
    state_->entries[id] = Entry{period, Clock::now() + period, std::move(tick)};
    state_->cv.notify_all();
    return id;
  }

  void Remove(Id id) override {
    std::unique_lock lock(state_->mu);
    state_->entries.erase(id);
    if (std::this_thread::get_id() == thread_.get_id()) return;
    state_->cv.wait(lock, [&] { return state_->running != id; });
  }

 private:
  struct Entry {
    std::chrono::nanoseconds period;
    Clock::time_point next;
    std::function<void()> tick;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<Id, Entry> entries;
    Id next_id = 0;
    Id running = 0;
    bool stop = false;
  };

  static void Run(State& s) {
    std::unique_lock lock(s.mu);
    while (!s.stop) {
      if (s.entries.empty()) {
        s.cv.wait(lock);
        continue;
      }
      auto due = s.entries.begin();
      for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (it->second.next < due->second.next) due = it;
      }
      const auto when = due->second.next;
      if (Clock::now() < when) {
        s.cv.wait_until(lock, when);
        continue;
      }
      const Id id = due->first;
      auto tick = due->second.tick;
      due->second.next += due->second.period;
      if (due->second.next < Clock::now()) due->second.next = Clock::now() + due->second.period;
      s.running = id;
      lock.unlock();
      base::RunGuarded("counter-report", tick);
      lock.lock();
      s.running = 0;
      s.cv.notify_all();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Ticker> SharedTicker() {
  static std::mutex mu;
  static std::weak_ptr<Ticker> shared;
  std::lock_guard lock(mu);
  if (auto t = shared.lock()) return t;
  auto t = std::make_shared<ThreadTicker>();
  shared = t;
  return t;
}

CounterDumper::CounterDumper(ReportFunc on_report, Options options)
    : on_report_(std::move(on_report)), options_(std::move(options)) {}

CounterDumper::~CounterDumper() { Stop(); }

void CounterDumper::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  counter_.store(0);
  ticker_ = options_.ticker ? options_.ticker : SharedTicker();
  id_ = ticker_->Add(options_.period, [this] { Tick(); });
}

void CounterDumper::Stop() {
  std::shared_ptr<Ticker> ticker;
  Ticker::Id id = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!started_) return;
    ticker = std::move(ticker_);
    id = id_;
  }
  ticker->Remove(id);
}

void CounterDumper::Tick() {
  const std::uint64_t n = counter_.exchange(0);
  if (n != 0 && on_report_) on_report_(n);
}

}  // namespace corvane::counterdumper
