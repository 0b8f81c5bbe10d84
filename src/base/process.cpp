#include "base/process.h"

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
  std::vector<std::function<void()>> initializers;
  std::vector<std::function<void()>> flushers;
};

Registry& Reg() {
  static auto* r = new Registry();  // never destroyed: ExitProcess may run during static teardown
  return *r;
}

}  // namespace

void AddProcessInitializer(std::function<void()> init) {
  std::lock_guard lock(Reg().mu);
  Reg().initializers.push_back(std::move(init));
}

void InitProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::function<void()>> inits;
  {
    std::lock_guard lock(Reg().mu);
    inits = Reg().initializers;
  }
  for (auto& f : inits) f();
}

void AddExitFlusher(std::function<void()> flush) {
  std::lock_guard lock(Reg().mu);
  Reg().flushers.push_back(std::move(flush));
}

void ExitProcess(int status) {
  std::vector<std::function<void()>> flushers;
  {
    std::lock_guard lock(Reg().mu);
    flushers = Reg().flushers;
  }
  for (auto& f : flushers) {
    try {
      f();
    } catch (...) {
    }
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace corvane::base
