// Whole-process figures read from /proc, shared by the benchmark programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace corvane::bench {

// A "Name:  value" field of /proc/<pid>/status as a number (VmRSS in KiB, Threads); 0 when unknown.
inline long StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

struct Settled {
  long rss_kib = 0;
  long threads = 0;
};

// VmRSS and thread count once three samples a second apart agree within 1% (at most 30 s).
inline Settled SettledFigures(pid_t pid) {
  using namespace std::chrono_literals;
  long last = StatusField(pid, "VmRSS");
  int steady = 0;
  for (int i = 0; i < 30 && steady < 3; ++i) {
    std::this_thread::sleep_for(1s);
    long now = StatusField(pid, "VmRSS");
    steady = (std::labs(now - last) * 100 <= last) ? steady + 1 : 0;
    last = now;
  }
  return {last, StatusField(pid, "Threads")};
}

}  // namespace corvane::bench
