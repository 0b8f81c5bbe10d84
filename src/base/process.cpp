#include "base/process.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

namespace corvane::base {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::string> kept_from_children;
};

Registry& Reg() {
  static auto* r = new Registry();  // never destroyed: ExitProcess may run during static teardown
  return *r;
}

}  // namespace

void InitProcess() { std::signal(SIGPIPE, SIG_IGN); }

void KeepFromChildren(std::string_view name) {
  std::lock_guard lock(Reg().mu);
  auto& names = Reg().kept_from_children;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

std::vector<std::string> ChildEnvironment(char** env) {
  std::vector<std::string> kept;
  {
    std::lock_guard lock(Reg().mu);
    kept = Reg().kept_from_children;
  }
  std::vector<std::string> out;
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) out.emplace_back(entry);
  }
  return out;
}

bool SetCoreDumps(bool on) {
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) return false;
  if (!on) {
    core.rlim_cur = 0;
    return ::setrlimit(RLIMIT_CORE, &core) == 0;
  }
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &unlimited) == 0) return true;
  core.rlim_cur = core.rlim_max;
  return ::setrlimit(RLIMIT_CORE, &core) == 0;
}

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace corvane::base
