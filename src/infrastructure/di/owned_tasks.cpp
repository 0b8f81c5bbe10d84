#include "infrastructure/di/owned_tasks.h"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/task.h"

namespace corvane::di {

struct OwnedTasks::State {
  base::Context scope = base::Context::Background();
  base::Context::CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable ended;
  bool cancelled = false;
  bool abandoned = false;  // the owner is gone; `threads` no longer tracks anything
  std::size_t running = 0;
  // Threads of running tasks, and of ended tasks waiting to be joined.
  std::list<std::thread> threads;
  std::vector<std::list<std::thread>::iterator> finished;

  // REQUIRES: mu held. Takes the threads that have ended, except the calling one.
  std::vector<std::thread> TakeFinishedLocked() {
    std::vector<std::thread> out;
    std::erase_if(finished, [&](std::list<std::thread>::iterator it) {
      if (it->get_id() == std::this_thread::get_id()) return false;
      out.push_back(std::move(*it));
      threads.erase(it);
      return true;
    });
    return out;
  }
};

OwnedTasks::OwnedTasks(const base::Context& parent, std::chrono::nanoseconds destroy_bound)
    : state_(std::make_shared<State>()), destroy_bound_(destroy_bound) {
  std::tie(state_->scope, state_->cancel) = base::Context::WithCancel(parent);
}

OwnedTasks::~OwnedTasks() {
  Stop(destroy_bound_);
  // Whatever still runs keeps the state through its own reference; its thread is let go.
  std::lock_guard lock(state_->mu);
  state_->abandoned = true;
  for (auto& thread : state_->threads) {
    if (thread.joinable()) thread.detach();
  }
  state_->finished.clear();
  state_->threads.clear();
}

base::Status OwnedTasks::Start(std::string name, std::function<void(const base::Context&)> body) {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return base::Fail(fmt::format("cannot start task {}: group is stopped", name));
  auto slot = state_->threads.emplace(state_->threads.end());
  try {
    *slot = std::thread([state = state_, slot, name = std::move(name), body = std::move(body)] {
      base::RunGuarded(name, [&] { body(state->scope); });
      {
        std::lock_guard lock(state->mu);
        --state->running;
        if (!state->abandoned) state->finished.push_back(slot);
      }
      state->ended.notify_all();
    });
  } catch (const std::exception& e) {
    state_->threads.erase(slot);
    return base::Fail(fmt::format("cannot start task: {}", e.what()));
  }
  ++state_->running;
  return base::Ok();
}

void OwnedTasks::Cancel() {
  {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
  }
  state_->cancel();
}

bool OwnedTasks::Stop(std::chrono::nanoseconds bound) {
  Cancel();
  return Join(bound);
}

bool OwnedTasks::Join(std::chrono::nanoseconds bound) {
  std::vector<std::thread> done;
  bool all = false;
  {
    std::unique_lock lock(state_->mu);
    // A task that joins its own group waits for the others only.
    const bool inside = [&] {
      for (const auto& t : state_->threads) {
        if (t.get_id() == std::this_thread::get_id()) return true;
      }
      return false;
    }();
    const std::size_t self = inside ? 1 : 0;
    auto ended = [&] { return state_->running <= self; };
    if (bound == kForever) {
      state_->ended.wait(lock, ended);
      all = true;
    } else {
      all = state_->ended.wait_for(lock, bound, ended);
    }
    done = state_->TakeFinishedLocked();
  }
  for (auto& thread : done) thread.join();
  return all;
}

std::size_t OwnedTasks::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace corvane::di
