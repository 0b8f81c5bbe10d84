// This process's figures from /proc/self/status, for tests that bound what a flood leaves behind.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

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
