// The cost of one log line on the request path, with the process logger as the agent sets it up:
// standard output and the log file as outputs, the memory ring as hook, Info lines with fields.
// Run with standard output sent where the agent's goes (a pipe, a file or /dev/null).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "infrastructure/logging/setup.h"

namespace {

using corvane::logging::Logger;

struct Agent {
  Agent() {
    char pattern[] = "/tmp/corvane-logging-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    auto setup =
        corvane::logging::SetupLogger({.log_dir = dir, .level = "info", .make_remote_hook = nullptr});
    if (!setup) std::abort();
    root = setup->root;
  }
  ~Agent() { std::filesystem::remove_all(dir); }
  std::string dir;
  Logger root;
};

Agent& TheAgent() {
  static Agent agent;
  return agent;
}

// A request's two lines: the fields are added per request, as the router does.
void BM_InfoLineWithFields(benchmark::State& state) {
  const Logger base = TheAgent().root.WithField("component", "message-router").WithField("service", "cloud");
  std::uint64_t n = 0;
  for (auto _ : state) {
    base.WithField("session_id", "6f1c2a7e-0b7d-4d4e-9a51-3c2f8d1e5b90")
        .WithField("action", "system.ping")
        .WithField("request_id", ++n)
        .Info("Received system.ping request");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLineWithFields)->ThreadRange(1, 4)->UseRealTime();

// The fields already on the logger: the line's own cost alone.
void BM_InfoLinePreparedFields(benchmark::State& state) {
  const Logger logger = TheAgent()
                            .root.WithField("component", "message-router")
                            .WithField("session_id", "6f1c2a7e-0b7d-4d4e-9a51-3c2f8d1e5b90")
                            .WithField("action", "system.ping");
  for (auto _ : state) logger.Info("Sending system.ping success response");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLinePreparedFields)->ThreadRange(1, 4)->UseRealTime();

// The same two kinds of line from a thread that leaves its lines to the writer (as the link's I/O
// thread does): what the caller pays. The writer is flushed outside the timing, so the queue never
// fills.
void BM_InfoLineDeferred(benchmark::State& state) {
  corvane::logging::DeferLinesOfThisThread();
  const Logger base = TheAgent().root.WithField("component", "message-router").WithField("service", "cloud");
  std::uint64_t n = 0;
  for (auto _ : state) {
    base.WithField("session_id", "6f1c2a7e-0b7d-4d4e-9a51-3c2f8d1e5b90")
        .WithField("action", "system.ping")
        .WithField("request_id", ++n)
        .Info("Received system.ping request");
    if (n % 1024 == 0) {
      state.PauseTiming();
      base.Core()->Flush();
      state.ResumeTiming();
    }
  }
  base.Core()->Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLineDeferred)->UseRealTime();

// A level that is off: no line at all.
void BM_DebugLineOff(benchmark::State& state) {
  const Logger logger = TheAgent().root.WithField("component", "message-router");
  for (auto _ : state) logger.Debug("Routing message");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugLineOff);

}  // namespace

BENCHMARK_MAIN();
