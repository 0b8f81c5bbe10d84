// Whole-process figures of the agent as a subprocess against the fake cloud on loopback: the time
// from starting it to "Application is now running" (median of several starts, not logged in), and
// its settled RSS (with PSS and private dirty memory) and thread count while idle, not logged in and
// connected (30 s after connecting).
//
//   corvane_agent_process_bench [--starts N] [--agent PATH]
//
// Output: one "name value" line per figure.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"
#include "process_figures.h"

namespace {

using namespace std::chrono_literals;
using corvane::e2e::AgentCloud;

constexpr const char* kRunning = "Application is now running";

bool Stop(corvane::testing::Process& process) {
  process.Signal(SIGTERM);
  return process.Wait(15s).status == 0;
}

// Milliseconds from the start of the process to the line in its output; negative when it never came.
double StartUp(AgentCloud& cloud, std::unique_ptr<corvane::testing::Process>& process) {
  auto start = std::chrono::steady_clock::now();
  process = cloud.StartAgent();
  auto deadline = start + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process->Out().find(kRunning) != std::string::npos) {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 5;
  std::string agent = CORVANE_AGENT;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--starts")
      starts = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--agent")
      agent = argv[i + 1];
  }

  AgentCloud cloud(agent, /*verbose=*/false);
  if (auto problem = cloud.Problem(); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }

  // Not logged in: the first start also creates the store; the median leaves it out.
  std::vector<double> times;
  std::unique_ptr<corvane::testing::Process> process;
  corvane::bench::Settled logged_out;
  long logged_out_pss = 0;
  long logged_out_private_dirty = 0;
  for (int i = 0; i < starts; ++i) {
    double ms = StartUp(cloud, process);
    if (ms < 0) {
      std::fprintf(stderr, "the agent did not start\n%s\n", process->Out().c_str());
      return 1;
    }
    times.push_back(ms);
    if (i + 1 == starts) {
      logged_out = corvane::bench::SettledFigures(process->Pid());
      logged_out_pss = corvane::bench::RollupField(process->Pid(), "Pss");
      logged_out_private_dirty = corvane::bench::RollupField(process->Pid(), "Private_Dirty");
    }
    if (!Stop(*process)) {
      std::fprintf(stderr, "the agent did not stop cleanly\n");
      return 1;
    }
  }
  std::sort(times.begin(), times.end());

  std::string token = corvane::e2e::CloudToken(corvane::e2e::UnixNow() - 60, "bench");
  if (!cloud.SeedLogin(token, "rt-bench")) {
    std::fprintf(stderr, "cannot store the login\n");
    return 1;
  }
  cloud.Cloud().SetToken(token);
  process = cloud.StartAgent();
  auto session = cloud.Cloud().NextSession(60s);
  const auto connected_at = std::chrono::steady_clock::now();
  if (!session) {
    std::fprintf(stderr, "the agent did not connect\n%s\n", process->Out().c_str());
    return 1;
  }
  // Measured as a user finds the agent: 30 s after it connected.
  std::this_thread::sleep_until(connected_at + 30s);
  auto connected = corvane::bench::SettledFigures(process->Pid());
  const long connected_pss = corvane::bench::RollupField(process->Pid(), "Pss");
  const long connected_private_dirty = corvane::bench::RollupField(process->Pid(), "Private_Dirty");
  auto connected_kinds = corvane::bench::RssByKind(process->Pid());
  auto connected_names = corvane::bench::ThreadNames(process->Pid());
  double connected_cpu = corvane::bench::CpuPercent(process->Pid(), 20s);
  bool stopped = Stop(*process);

  std::printf("startup_ms_median %.1f\n", times[times.size() / 2]);
  std::printf("startup_ms_min %.1f\n", times.front());
  std::printf("startup_ms_max %.1f\n", times.back());
  std::printf("logged_out_rss_kib %ld\n", logged_out.rss_kib);
  std::printf("logged_out_pss_kib %ld\n", logged_out_pss);
  std::printf("logged_out_private_dirty_kib %ld\n", logged_out_private_dirty);
  std::printf("logged_out_threads %ld\n", logged_out.threads);
  std::printf("connected_rss_kib %ld\n", connected.rss_kib);
  std::printf("connected_pss_kib %ld\n", connected_pss);
  std::printf("connected_private_dirty_kib %ld\n", connected_private_dirty);
  std::printf("connected_threads %ld\n", connected.threads);
  std::printf("connected_cpu_percent %.2f\n", connected_cpu);
  // One line per kind of resident memory ("smaps_connected <KiB> <kind>") and the thread names.
  for (const auto& [kind, kib] : connected_kinds) std::printf("smaps_connected %ld %s\n", kib, kind.c_str());
  std::printf("connected_thread_names %s\n", connected_names.c_str());
  return stopped ? 0 : 1;
}
