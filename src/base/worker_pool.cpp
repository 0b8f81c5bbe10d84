#include "base/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/task.h"

namespace corvane::base {

struct WorkerPool::State {
  struct Item {
    std::string name;
    Body body;
  };
  struct Worker {
    std::thread thread;
    bool busy = false;
    bool done = false;
  };

  State(std::string pool_name, Options pool_options, std::pair<Context, Context::CancelFunc> scope_and_cancel)
      : name(std::move(pool_name)),
        options(pool_options),
        scope(std::move(scope_and_cancel.first)),
        cancel(std::move(scope_and_cancel.second)) {}

  ~State() {
    // Only ended workers can be left here (a running one holds the state).
    for (auto& [id, worker] : workers) {
      if (worker.thread.joinable()) worker.thread.detach();
    }
  }

  // REQUIRES: mu held. Takes the threads of ended workers, to be joined outside the lock.
  void TakeEndedLocked(std::vector<std::thread>& out) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->second.done) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->second.thread));
      it = workers.erase(it);
    }
  }

  // REQUIRES: mu held. An entry that Abandon or a join from inside let go of is absent.
  Worker* Find(std::uint64_t id) {
    auto it = workers.find(id);
    return it == workers.end() ? nullptr : &it->second;
  }

  // REQUIRES: mu held. Tasks running on workers other than the caller's, plus the queued ones.
  std::size_t PendingLocked(std::thread::id except) const {
    std::size_t n = queue.size();
    for (const auto& [id, worker] : workers) {
      if (worker.busy && worker.thread.get_id() != except) ++n;
    }
    return n;
  }

  // REQUIRES: mu held. Starts a worker; false (reported) when no thread can be started.
  bool SpawnLocked(const std::shared_ptr<State>& self) {
    const std::uint64_t id = ++next_id;
    try {
      // Started under the lock, so the worker finds its entry.
      std::thread thread([self, id] {
        (void)pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
        Run(self, id);
      });
      workers[id].thread = std::move(thread);
      ++idle;
      return true;
    } catch (const std::system_error& e) {
      const std::system_error failure = e;
      RunGuarded(name, [&] { throw failure; });  // reported like a failed task
      return false;
    }
  }

  // A worker's loop: runs queued tasks, lingers for more, and ends once none comes.
  static void Run(const std::shared_ptr<State>& state, std::uint64_t id) {
    std::unique_lock lock(state->mu);
    for (;;) {
      if (state->queue.empty() && !state->cancelled) {
        state->work.wait_for(lock, state->options.linger,
                             [&] { return !state->queue.empty() || state->cancelled; });
      }
      --state->idle;
      if (state->queue.empty()) break;
      Item item = std::move(state->queue.front());
      state->queue.pop_front();
      if (Worker* w = state->Find(id)) w->busy = true;
      lock.unlock();
      {
        auto [task_scope, task_cancel] = Context::WithCancel(state->scope);
        RunGuarded(item.name, [&] { item.body(task_scope); });
        // What the body captured goes before the task counts as ended, so a joiner never sees
        // it outlive the join.
        RunGuarded(item.name, [&] { item = Item{}; });
        task_cancel();
      }
      lock.lock();
      ++state->idle;
      if (Worker* w = state->Find(id)) w->busy = false;
      state->ended.notify_all();
    }
    if (Worker* w = state->Find(id)) w->done = true;
    state->ended.notify_all();
  }

  const std::string name;
  const Options options;
  Context scope;
  Context::CancelFunc cancel;
  mutable std::mutex mu;          // guards the fields below
  std::condition_variable work;   // a task queued, or cancelled
  std::condition_variable ended;  // a task or a worker ended
  std::deque<Item> queue;
  std::map<std::uint64_t, Worker> workers;
  std::size_t idle = 0;  // workers started and not running a task: each takes one queued task
  std::uint64_t next_id = 0;
  bool cancelled = false;
};

namespace {

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

WorkerPool::WorkerPool(std::string name, Options options, const Context& parent)
    : state_(std::make_shared<State>(std::move(name), options, Context::WithCancel(parent))) {}

WorkerPool::~WorkerPool() {
  Cancel();
  join(std::nullopt);
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(state_->mu);
    // Cancelled workers end once the queue is empty; the caller's own one (if any) was let go.
    state_->ended.wait(lock, [&] {
      return std::all_of(state_->workers.begin(), state_->workers.end(),
                         [&](const auto& w) { return w.second.done || w.second.thread.get_id() == self; });
    });
    state_->TakeEndedLocked(ended);
  }
  JoinAll(ended);
}

bool WorkerPool::Post(std::string name, Body body) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled || state_->scope.Done()) return false;
    state_->TakeEndedLocked(ended);
    const bool at_cap = state_->workers.size() >= state_->options.max_workers;
    const bool needs_worker = state_->queue.size() >= state_->idle;
    // Tasks beyond those an idle worker takes wait for a busy worker.
    if (needs_worker && at_cap && state_->queue.size() - state_->idle >= state_->options.max_queue)
      return false;
    state_->queue.push_back(State::Item{std::move(name), std::move(body)});
    if (!needs_worker) {
      state_->work.notify_one();
    } else if (!at_cap && !state_->SpawnLocked(state_) && state_->workers.empty()) {
      state_->queue.pop_back();
      return false;
    }
  }
  JoinAll(ended);
  return true;
}

void WorkerPool::Cancel() {
  {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
  }
  state_->work.notify_all();
  state_->cancel();
}

bool WorkerPool::join(std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> ended;
  bool all = true;
  {
    std::unique_lock lock(state_->mu);
    for (auto it = state_->workers.begin(); it != state_->workers.end(); ++it) {
      if (it->second.thread.get_id() == self) {
        // Called from inside a task: its worker finishes by itself after the join.
        it->second.thread.detach();
        state_->workers.erase(it);
        break;
      }
    }
    auto all_ended = [&] { return state_->PendingLocked(self) == 0; };
    if (deadline) {
      all = state_->ended.wait_until(lock, *deadline, all_ended);
    } else {
      state_->ended.wait(lock, all_ended);
    }
    state_->TakeEndedLocked(ended);
  }
  JoinAll(ended);
  return all;
}

bool WorkerPool::Join(std::chrono::steady_clock::duration bound) {
  return join(std::chrono::steady_clock::now() + bound);
}

void WorkerPool::Join() { join(std::nullopt); }

bool WorkerPool::Stop(std::chrono::steady_clock::duration bound) {
  Cancel();
  return Join(bound);
}

void WorkerPool::Abandon() {
  Cancel();
  std::vector<std::thread> ended;
  std::deque<State::Item> dropped;
  {
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->queue);
    for (auto it = state_->workers.begin(); it != state_->workers.end();) {
      if (it->second.done) {
        ended.push_back(std::move(it->second.thread));
      } else {
        it->second.thread.detach();  // its loop finds no entry and changes nothing
      }
      it = state_->workers.erase(it);
    }
  }
  state_->ended.notify_all();
  JoinAll(ended);
  // What the dropped tasks captured goes outside the lock.
  for (auto& item : dropped) RunGuarded(item.name, [&] { item = State::Item{}; });
}

Context WorkerPool::Scope() const { return state_->scope; }

std::size_t WorkerPool::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->PendingLocked(std::thread::id{});
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard lock(state_->mu);
  return static_cast<std::size_t>(std::count_if(state_->workers.begin(), state_->workers.end(),
                                                [](const auto& w) { return !w.second.done; }));
}

}  // namespace corvane::base
