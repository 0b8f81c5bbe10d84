// A process's figures from /proc (its status and descriptors), for tests that bound what a flood
// leaves behind.
#pragma once

#include <malloc.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace corvane::testing {

// A "Name:  value" field of /proc/self/status as a number (VmRSS in KiB, Threads); 0 when unknown.
inline long SelfStatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

// What a flood is measured by, for any process.
struct ProcessFigures {
  long threads = 0;
  long descriptors = 0;
  long rss_kib = 0;
};

// The figures of process `pid` now (0 for what cannot be read).
inline ProcessFigures ReadProcessFigures(pid_t pid) {
  ProcessFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.descriptors;
  }
  return f;
}

inline std::ostream& operator<<(std::ostream& os, const ProcessFigures& f) {
  return os << f.threads << " threads, " << f.descriptors << " descriptors, " << f.rss_kib << " KiB RSS";
}

// Bytes of heap in use. RSS does not show what a flood frees under the address sanitizer (freed
// memory waits in its quarantine), so bounds on what stays allocated use this.
inline std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace corvane::testing
