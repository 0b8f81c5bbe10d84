// Counters reported once a period (one second) when not zero: drop counts, lost packets, errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/timer.h"

namespace corvane::counterdumper {

class CounterDumper {
 public:
  using ReportFunc = std::function<void(std::uint64_t)>;
  struct Options {
    std::chrono::nanoseconds period = std::chrono::seconds(1);
    std::shared_ptr<base::TimerService> ticker;  // none: base::SharedTimerService()
  };

  explicit CounterDumper(ReportFunc on_report) : CounterDumper(std::move(on_report), Options{}) {}
  CounterDumper(ReportFunc on_report, Options options);
  ~CounterDumper();
  CounterDumper(const CounterDumper&) = delete;
  CounterDumper& operator=(const CounterDumper&) = delete;

  // Resets the counter to 0 and starts reporting. Once only: a stopped reporter is not started again.
  void Start();
  void Increase() { counter_.fetch_add(1, std::memory_order_relaxed); }
  void Add(std::uint64_t n) { counter_.fetch_add(n, std::memory_order_relaxed); }
  // Ends reporting and waits for a report in progress; a count gathered since the last period is
  // not reported. Later calls do nothing.
  void Stop();

 private:
  void tick();

  ReportFunc on_report_;
  Options options_;
  std::atomic<std::uint64_t> counter_{0};
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<base::TimerService> ticker_;
  base::TimerService::ID id_ = 0;
};

}  // namespace corvane::counterdumper
