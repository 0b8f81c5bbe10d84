#include "infrastructure/counterdumper/counter_dumper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace corvane::counterdumper {
namespace {

using base::ManualTimerService;

TEST(CounterDumper, ReportsEachPeriodsCountOnceAndStaysSilentOnZero) {
  auto ticker = std::make_shared<ManualTimerService>();
  std::vector<std::uint64_t> reports;
  CounterDumper d([&](std::uint64_t n) { reports.push_back(n); },
                  {.period = std::chrono::seconds(1), .ticker = ticker});
  d.Add(100);  // before Start: Start begins at 0
  d.Start();
  ticker->Tick();
  EXPECT_TRUE(reports.empty());
  d.Add(5);
  d.Increase();
  d.Increase();
  ticker->Tick();
  ticker->Tick();
  EXPECT_EQ(reports, std::vector<std::uint64_t>{7});
  d.Increase();  // gathered after the last period: not reported
  d.Stop();
  EXPECT_EQ(ticker->Registrations(), 0u);
  ticker->Tick();
  EXPECT_EQ(reports, std::vector<std::uint64_t>{7});
  d.Start();  // a stopped reporter is not started again
  EXPECT_EQ(ticker->Registrations(), 0u);
  d.Stop();
}

TEST(CounterDumper, SharedTickerReportsAndStopWaitsForAReportInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint64_t> reports;
  std::atomic<bool> in_report{false};
  CounterDumper d(
      [&](std::uint64_t n) {
        in_report = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(mu);
        reports.push_back(n);
        in_report = false;
        cv.notify_all();
      },
      {.period = std::chrono::milliseconds(5), .ticker = nullptr});
  d.Start();
  d.Add(3);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !reports.empty(); }));
    EXPECT_EQ(reports[0], 3u);
  }
  d.Add(4);
  while (!in_report) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  d.Stop();
  EXPECT_FALSE(in_report);  // the report in progress finished before Stop returned
  std::lock_guard lock(mu);
  EXPECT_EQ(reports.back(), 4u);
}

TEST(CounterDumper, ManyCountersShareOneTicker) {
  std::atomic<std::uint64_t> total{0};
  std::vector<std::unique_ptr<CounterDumper>> dumpers;
  for (int i = 0; i < 20; ++i) {
    dumpers.push_back(std::make_unique<CounterDumper>(
        [&](std::uint64_t n) { total += n; },
        CounterDumper::Options{.period = std::chrono::milliseconds(2), .ticker = nullptr}));
    dumpers.back()->Start();
    dumpers.back()->Add(1);
  }
  for (int i = 0; i < 500 && total < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(total.load(), 20u);
  dumpers.clear();
}

}  // namespace
}  // namespace corvane::counterdumper
