#include "infrastructure/counterdumper/counter_dumper.h"

namespace corvane::counterdumper {

CounterDumper::CounterDumper(ReportFunc on_report, Options options)
    : on_report_(std::move(on_report)), options_(std::move(options)) {}

CounterDumper::~CounterDumper() { Stop(); }

void CounterDumper::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  counter_.store(0);
  ticker_ = options_.ticker ? options_.ticker : base::SharedTimerService();
  const auto period = options_.period > std::chrono::nanoseconds::zero()
                          ? std::chrono::duration_cast<base::TimerService::Duration>(options_.period)
                          : std::chrono::seconds(1);
  // Stop cancels the tick before the dumper goes, so the tick may hold it raw.
  id_ = ticker_->SchedulePeriodic(period, [this] { tick(); });
}

void CounterDumper::Stop() {
  std::shared_ptr<base::TimerService> ticker;
  base::TimerService::ID id = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!started_) return;
    ticker = std::move(ticker_);
    id = id_;
  }
  ticker->Cancel(id);
}

void CounterDumper::tick() {
  const std::uint64_t n = counter_.exchange(0);
  if (n != 0 && on_report_) on_report_(n);
}

}  // namespace corvane::counterdumper
