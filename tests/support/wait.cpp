#include "support/wait.h"

#include <filesystem>

namespace corvane::testing {

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace corvane::testing
