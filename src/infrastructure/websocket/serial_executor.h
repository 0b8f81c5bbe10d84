// A serial executor whose thread exists only while it has work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/task.h"

namespace corvane::websocket {

// Runs posted calls one after another, in order, on an owned thread that lives while calls are
// pending (and lingers briefly for more, so a burst does not start a thread per call), so an idle
// link keeps no threads for its listeners. Thread-safe. Join waits for the queued calls and the thread; on
// the executor's own thread it returns at once, so a listener may close the link from inside a
// call. The interface is base's serial executor's.
class BurstExecutor {
 public:
  static constexpr std::chrono::milliseconds kLinger{50};

  explicit BurstExecutor(std::string name) : st_(std::make_shared<State>()) { st_->name = std::move(name); }
  ~BurstExecutor() {
    Shutdown();
    std::unique_lock lock(st_->mu);
    std::thread thread = std::move(st_->thread);
    lock.unlock();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the drain holds its own share of the state and ends after this call
    } else {
      thread.join();
    }
  }
  BurstExecutor(const BurstExecutor&) = delete;
  BurstExecutor& operator=(const BurstExecutor&) = delete;

  // False (and the call dropped) after Shutdown().
  bool Post(std::function<void()> task) {
    std::thread previous;
    {
      std::lock_guard lock(st_->mu);
      if (st_->stopping) return false;
      st_->pending.push_back(std::move(task));
      st_->cv.notify_one();
      if (st_->running) return true;
      st_->running = true;
      previous = std::move(st_->thread);  // its drain has returned
      try {
        st_->thread = std::thread([st = st_] { Drain(st); });
      } catch (const std::exception&) {
        st_->running = false;
        st_->pending.clear();
        return false;
      }
    }
    if (previous.joinable()) previous.join();
    return true;
  }
  // Accepts no more calls; the queued ones still run.
  void Shutdown() {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    st_->cv.notify_all();
  }
  // Waits until every queued call ran and the thread ended; returns at once on the executor's
  // own thread.
  void Join() {
    if (OnExecutorThread()) return;
    Shutdown();
    std::thread thread;
    {
      std::lock_guard lock(st_->mu);
      thread = std::move(st_->thread);
    }
    if (thread.joinable()) thread.join();
  }
  bool OnExecutorThread() const {
    std::lock_guard lock(st_->mu);
    return st_->running && st_->thread.get_id() == std::this_thread::get_id();
  }

 private:
  struct State {
    std::string name;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> pending;
    bool running = false;
    bool stopping = false;
    std::thread thread;
  };

  static void Drain(const std::shared_ptr<State>& st) {
    std::unique_lock lock(st->mu);
    for (;;) {
      if (st->pending.empty() && !st->stopping) {
        st->cv.wait_for(lock, kLinger, [&] { return !st->pending.empty() || st->stopping; });
      }
      if (st->pending.empty()) {
        st->running = false;
        return;
      }
      auto fn = std::move(st->pending.front());
      st->pending.pop_front();
      lock.unlock();
      base::RunGuarded(st->name, fn);
      fn = nullptr;  // what the call captured is released outside the lock
      lock.lock();
    }
  }

  std::shared_ptr<State> st_;
};

// The executor of listener calls and of the link service's failure handling.
using SerialExecutor = BurstExecutor;

}  // namespace corvane::websocket
