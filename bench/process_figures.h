// Whole-process figures read from /proc, shared by the benchmark programs.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A field of /proc/<pid>/smaps_rollup in KiB ("Pss", "Private_Dirty"); 0 when unknown.
inline long RollupField(pid_t pid, const std::string& name) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

// CPU time the process used (user and system, all threads), in clock ticks.
inline long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The fields after the command name, which ends with the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtol(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

// Percent of one core the process used over `span`.
inline double CpuPercent(pid_t pid, std::chrono::seconds span) {
  long before = CpuTicks(pid);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  long used = CpuTicks(pid) - before;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

// Resident KiB of a process by what holds it, from /proc/<pid>/smaps: the main heap, malloc's
// other arenas (64 MiB-aligned anonymous heaps), thread stacks (anonymous mappings right above a
// guard page), other anonymous memory, the program's own file, GStreamer's and GLib's libraries,
// the other libraries' private dirty pages and their shared or clean ones.
inline std::map<std::string, long> RssByKind(pid_t pid) {
  struct Mapping {
    unsigned long start = 0, end = 0;
    std::string perms, path;
    long rss = 0, private_dirty = 0;
  };
  std::vector<Mapping> maps;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3 && line.find(':') > 8) {
      Mapping m{start, end, perms, ""};
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      std::getline(fields >> std::ws, m.path);
      maps.push_back(m);
    } else if (!maps.empty() && line.rfind("Rss:", 0) == 0) {
      maps.back().rss = std::strtol(line.c_str() + 4, nullptr, 10);
    } else if (!maps.empty() && line.rfind("Private_Dirty:", 0) == 0) {
      maps.back().private_dirty = std::strtol(line.c_str() + 14, nullptr, 10);
    }
  }
  std::string program;
  std::error_code ec;
  program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  constexpr unsigned long kArenaAlign = 64ul << 20;
  std::map<std::string, long> kinds;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    std::string kind;
    if (m.path == "[heap]") {
      kind = "heap";
    } else if (m.path == "[stack]") {
      kind = "thread stacks";
    } else if (m.path.empty() || m.path.rfind("[anon", 0) == 0) {
      const bool guarded = i > 0 && maps[i - 1].end == m.start && maps[i - 1].perms.rfind("---", 0) == 0 &&
                           maps[i - 1].end - maps[i - 1].start <= 64 * 1024;
      if (m.start % kArenaAlign == 0 && m.perms.rfind("rw", 0) == 0) {
        kind = "malloc arenas";
      } else if (guarded && m.perms.rfind("rw", 0) == 0) {
        kind = "thread stacks";
      } else {
        kind = "other anonymous";
      }
    } else if (m.path.rfind("[", 0) == 0) {
      kind = "other anonymous";
    } else if (!program.empty() && m.path == program) {
      kind = "program file";
    } else if (m.path.find("libgst") != std::string::npos || m.path.find("libglib") != std::string::npos ||
               m.path.find("libgobject") != std::string::npos || m.path.find("libgio") != std::string::npos ||
               m.path.find("libgmodule") != std::string::npos) {
      kind = "gstreamer and glib libraries";
    } else {
      kinds["libraries, private dirty"] += m.private_dirty;
      kinds["libraries, shared or clean"] += m.rss - m.private_dirty;
      continue;
    }
    kinds[kind] += m.rss;
  }
  return kinds;
}

// The threads of a process by name, as "name xN" joined with ", ".
inline std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) {
    if (!out.empty()) out += ", ";
    out += n > 1 ? name + " x" + std::to_string(n) : name;
  }
  return out;
}

}  // namespace corvane::bench
