#include "base/task.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace corvane::base {

namespace {

std::mutex& HandlerMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::function<void(const std::string&, const std::string&)>& Handler() {
  static auto* h = new std::function<void(const std::string&, const std::string&)>();
  return *h;
}

void Report(const std::string& name, const std::string& what) {
  std::function<void(const std::string&, const std::string&)> h;
  {
    std::lock_guard lock(HandlerMu());
    h = Handler();
  }
  if (h) {
    try {
      h(name, what);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), what.c_str());
}

}  // namespace

void SetTaskFailureHandler(std::function<void(const std::string&, const std::string&)> handler) {
  std::lock_guard lock(HandlerMu());
  Handler() = std::move(handler);
}

void RunGuarded(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Report(name, e.what());
  } catch (...) {
    Report(name, "unknown exception");
  }
}

Task::Task(std::string name, std::function<void(std::stop_token)> body)
    : thread_([name = std::move(name), body = std::move(body)](std::stop_token st) {
        RunGuarded(name, [&] { body(st); });
      }) {}

void Detach(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] { RunGuarded(name, body); }).detach();
}

}  // namespace corvane::base
