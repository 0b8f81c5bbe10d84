// Hand-off cost of the ways of running work: posting a short task to a WorkerPool or a
// SerialExecutor and waiting for it, one at a time and 16 in flight. The poster waits the way a
// caller of the pool does (a condition variable), so the figure is the wake of a worker plus the
// wake of the poster.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/serial_executor.h"
#include "base/worker_pool.h"

namespace {

using namespace corvane;

// Counts finished tasks; the poster waits until a given number finished.
class Done {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_one();
  }
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
    count_ -= n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

void BM_WorkerPool(benchmark::State& state) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  base::WorkerPool pool("bench-pool");
  Done done;
  for (auto _ : state) {
    for (std::size_t i = 0; i < in_flight; ++i) {
      if (!pool.Post("t", [&](const base::Context&) { done.Add(); })) state.SkipWithError("post refused");
    }
    done.WaitFor(in_flight);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in_flight));
}
BENCHMARK(BM_WorkerPool)->Arg(1)->Arg(16)->UseRealTime();

// One executor, `in_flight` tasks queued on it at a time.
void BM_SerialExecutor(benchmark::State& state) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  base::SerialExecutor executor("bench-serial");
  Done done;
  for (auto _ : state) {
    for (std::size_t i = 0; i < in_flight; ++i) {
      if (!executor.Post([&] { done.Add(); })) state.SkipWithError("post refused");
    }
    done.WaitFor(in_flight);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in_flight));
}
BENCHMARK(BM_SerialExecutor)->Arg(1)->Arg(16)->UseRealTime();

// `count` executors with one task each at a time: the strands run side by side.
void BM_SerialExecutors(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<base::SerialExecutor>> executors;
  for (std::size_t i = 0; i < count; ++i)
    executors.push_back(std::make_unique<base::SerialExecutor>("bench-serial"));
  Done done;
  for (auto _ : state) {
    for (auto& executor : executors) {
      if (!executor->Post([&] { done.Add(); })) state.SkipWithError("post refused");
    }
    done.WaitFor(count);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_SerialExecutors)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
