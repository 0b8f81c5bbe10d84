// The agent over the real link, as a subprocess against the fake cloud on loopback: requests
// answered per second (test.echo round trips; one at a time, with a window of requests in
// flight without a session, and the same window across as many web sessions) and the resident memory of the
// connected agent once it has settled while idle.
//
//   corvane_agent_cloud_bench [--requests N] [--window W] [--agent PATH]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent_harness.h"
#include "cloud_rate.h"
#include "process_figures.h"

namespace {

using namespace std::chrono_literals;
using corvane::e2e::AgentCloud;
using corvane::e2e::CloudLink;

double Rate(corvane::e2e::CloudLink& link, int n, int window, int sessions = 0) {
  return corvane::bench::EchoRate(link, n, window, sessions);
}

long SettledRss(int pid) { return corvane::bench::SettledFigures(pid).rss_kib; }

}  // namespace

int main(int argc, char** argv) {
  int requests = 5000;
  int window = 16;
  std::string agent = CORVANE_AGENT_TESTBED;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--requests")
      requests = std::atoi(argv[i + 1]);
    else if (flag == "--window")
      window = std::atoi(argv[i + 1]);
    else if (flag == "--agent")
      agent = argv[i + 1];
  }

  AgentCloud cloud(agent, /*verbose=*/false);
  if (auto problem = cloud.Problem(); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  std::string token = corvane::e2e::CloudToken(corvane::e2e::UnixNow() - 60, "bench");
  if (!cloud.SeedLogin(token, "rt-bench")) {
    std::fprintf(stderr, "cannot store the login\n");
    return 1;
  }
  cloud.Cloud().SetToken(token);
  auto process = cloud.StartAgent();
  auto session = cloud.Cloud().NextSession(60s);
  if (!session) {
    std::fprintf(stderr, "the agent did not connect\n%s\n", process->Out().c_str());
    return 1;
  }
  CloudLink link(session);

  long connected_rss = SettledRss(process->Pid());
  Rate(link, 200, 1);  // warm-up
  const long ticks0 = corvane::bench::CpuTicks(process->Pid());
  double serial = Rate(link, requests, 1);
  // The agent's CPU per request when each comes alone: what a trickle of requests costs.
  const double serial_cpu_us = 1e6 * static_cast<double>(corvane::bench::CpuTicks(process->Pid()) - ticks0) /
                               static_cast<double>(sysconf(_SC_CLK_TCK)) / requests;
  double pipelined = Rate(link, requests, window);
  double across = Rate(link, requests, window, window);  // one in flight per web session
  long busy_rss = SettledRss(process->Pid());
  // Every request's 30-second deadline scope is held by the deadline timer until it would have
  // fired: idle again means past that.
  std::this_thread::sleep_for(32s);
  long idle_rss = SettledRss(process->Pid());
  auto idle_kinds = corvane::bench::RssByKind(process->Pid());

  std::printf("requests answered per second, one in flight:       %.0f (%d requests)\n", serial, requests);
  std::printf("agent CPU per request, one in flight:               %.0f us\n", serial_cpu_us);
  std::printf("requests answered per second, %3d in flight:        %.0f (%d requests)\n", window, pipelined,
              requests);
  std::printf("requests answered per second, %3d in flight across %d sessions: %.0f (%d requests)\n", window,
              window, across, requests);
  std::printf("idle RSS of the connected agent, before requests:  %ld KiB\n", connected_rss);
  std::printf("RSS right after the requests:                       %ld KiB\n", busy_rss);
  std::printf("idle RSS of the connected agent, 35 s after them:  %ld KiB\n", idle_rss);
  for (const auto& [kind, kib] : idle_kinds) std::printf("  after them, %-28s %ld KiB\n", kind.c_str(), kib);
  std::printf("threads 35 s after them: %s\n", corvane::bench::ThreadNames(process->Pid()).c_str());

  process->Signal(SIGTERM);
  auto result = process->Wait(15s);
  return (serial > 0 && pipelined > 0 && across > 0 && result.status == 0) ? 0 : 1;
}
