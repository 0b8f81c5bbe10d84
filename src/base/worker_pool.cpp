#include "base/worker_pool.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/owned_threads.h"
#include "base/task.h"

namespace corvane::base {

namespace {

// How long a worker whose task just ended looks for the next one before it sleeps: long enough to
// take a task posted right behind (saving the poster a wake and the worker a sleep), short enough
// to burn nothing that counts. Not on a single core, where the poster cannot run meanwhile.
constexpr std::chrono::microseconds kSpin{5};

bool MaySpin() {
  static const bool may = std::thread::hardware_concurrency() > 1;
  return may;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

struct WorkerPool::State : OwnedThreads {
  struct Item {
    std::string name;
    Body body;
  };

  State(std::string pool_name, Options pool_options, std::pair<Context, Context::CancelFunc> scope_and_cancel)
      : name(std::move(pool_name)),
        options(pool_options),
        scope(std::move(scope_and_cancel.first)),
        cancel(std::move(scope_and_cancel.second)) {}

  // REQUIRES: mu. Tasks queued or running.
  std::size_t PendingLocked() const CORVANE_REQUIRES(mu) { return queue.size() + BusyLocked(); }

  // A worker asleep, woken by its own flag so that a wake reaches exactly the chosen one.
  struct Sleeper {
    CondVar cv;
    bool woken = false;
  };

  // REQUIRES: mu. Starts a worker, which counts as looking; false (reported) when no thread can
  // be started.
  bool SpawnLocked(const std::shared_ptr<State>& self) CORVANE_REQUIRES(mu) {
    if (!StartLocked(name, name, false, [self](std::uint64_t id) { Run(self, id); })) return false;
    ++idle;
    ++looking;
    return true;
  }

  // REQUIRES: mu, queued tasks and no worker looking. Wakes the worker that slept last (the others
  // linger out), or starts one below the cap; false when no worker can be started.
  bool WakeOrSpawnLocked(const std::shared_ptr<State>& self) CORVANE_REQUIRES(mu) {
    if (!sleepers.empty()) {
      Sleeper* s = sleepers.back();
      sleepers.pop_back();
      s->woken = true;
      ++looking;
      s->cv.notify_one();
      return true;
    }
    if (AliveLocked() >= options.max_workers) return true;  // busy workers take it when done
    return SpawnLocked(self);
  }

  // REQUIRES: mu. Pops the next task.
  Item PopLocked() CORVANE_REQUIRES(mu) {
    Item item = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
    return item;
  }

  // Polls for a queued task for at most kSpin, without the lock.
  void Spin() const {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
      for (int i = 0; i < 16; ++i) CpuRelax();
      if (queued.load(std::memory_order_relaxed) != 0) return;
    } while (std::chrono::steady_clock::now() < until);
  }

  // A worker's loop: runs queued tasks, lingers for more, and ends once none comes. Started
  // looking: it checks the queue before anything else.
  static void Run(const std::shared_ptr<State>& state, std::uint64_t id) {
    MutexLock lock(state->mu);
    --state->looking;
    bool ran = false;  // a task of this worker just ended
    for (;;) {
      if (ran && MaySpin() && state->queue.empty() && !state->cancelled && state->ending == 0) {
        // Looking for the next task a moment: a post meanwhile wakes nobody.
        ++state->looking;
        lock.unlock();
        state->Spin();
        lock.lock();
        --state->looking;
      }
      bool lingered = false;
      while (state->queue.empty() && !state->cancelled && state->ending == 0 && !lingered) {
        Sleeper me;
        state->sleepers.push_back(&me);
        me.cv.wait_for(lock, state->options.linger, [&]() CORVANE_REQUIRES(state->mu) {
          return me.woken || state->cancelled || state->ending != 0;
        });
        if (me.woken) {
          --state->looking;  // the waker counted it; it looks now
        } else {
          std::erase(state->sleepers, &me);
          lingered = true;
        }
      }
      if (state->queue.empty()) break;
      Item item = state->PopLocked();
      --state->idle;
      state->SetBusyLocked(id, true);
      // The next queued task gets a worker of its own, so a blocking task holds up no other.
      if (!state->queue.empty() && state->looking == 0)
        (void)state->WakeOrSpawnLocked(state);  // none to start: this worker takes it next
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
      state->SetBusyLocked(id, false);
      ran = true;
    }
    --state->idle;
    // While EndWorkers waits, it joins the worker.
    state->EndedLocked(id, state->options.never_destroyed && state->ending == 0);
  }

  const std::string name;
  const Options options;
  Context scope;
  Context::CancelFunc cancel;
  // Guarded by mu:
  std::deque<Item> queue CORVANE_GUARDED_BY(mu);
  std::atomic<std::size_t> queued{0};  // queue.size(), for spinning workers to read without the lock
  std::vector<Sleeper*> sleepers
      CORVANE_GUARDED_BY(mu);  // idle workers asleep, the last to sleep at the back
  // Idle workers that will look at the queue before they sleep (spinning, woken or new): each
  // takes one task, and wakes the next worker when more are queued. A post wakes a worker
  // only when none is looking.
  std::size_t looking CORVANE_GUARDED_BY(mu) = 0;
  std::size_t idle CORVANE_GUARDED_BY(mu) = 0;  // workers started and not running a task
  std::size_t ending CORVANE_GUARDED_BY(mu) =
      0;  // EndWorkers calls waiting: workers end as soon as the queue is empty
  bool cancelled CORVANE_GUARDED_BY(mu) = false;
};

WorkerPool::WorkerPool(std::string name, Options options, const Context& parent)
    : state_(std::make_shared<State>(std::move(name), options, Context::WithCancel(parent))) {}

WorkerPool::~WorkerPool() {
  Cancel();
  join(std::nullopt);
  // Cancelled workers end once the queue is empty; the caller's own one (if any) was let go.
  state_->Join(std::nullopt, [this]() CORVANE_REQUIRES(state_->mu) { return state_->AliveLocked(); });
}

bool WorkerPool::Post(std::string name, Body body) {
  OwnedThreads::EndedThreads ended;
  {
    MutexLock lock(state_->mu);
    if (state_->cancelled || state_->scope.Done()) return false;
    state_->TakeEndedLocked(ended.threads);
    const bool at_cap = state_->AliveLocked() >= state_->options.max_workers;
    const std::size_t ahead = state_->queue.size();
    // Tasks beyond those an idle worker takes wait for a busy worker.
    if (at_cap && ahead >= state_->idle && ahead - state_->idle >= state_->options.max_queue) return false;
    state_->queue.push_back(State::Item{std::move(name), std::move(body)});
    state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
    if (state_->looking == 0 && !state_->WakeOrSpawnLocked(state_) && state_->AliveLocked() == 0) {
      state_->queue.pop_back();
      state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

void WorkerPool::Cancel() {
  {
    MutexLock lock(state_->mu);
    state_->cancelled = true;
    // Under the lock: a sleeper's condition lives on its own stack.
    for (State::Sleeper* s : state_->sleepers) s->cv.notify_one();
  }
  state_->cancel();
}

bool WorkerPool::join(std::optional<std::chrono::steady_clock::time_point> deadline) {
  return state_->Join(deadline, [this]() CORVANE_REQUIRES(state_->mu) { return state_->PendingLocked(); });
}

bool WorkerPool::Join(std::chrono::steady_clock::duration bound) {
  return join(std::chrono::steady_clock::now() + bound);
}

void WorkerPool::Join() { join(std::nullopt); }

bool WorkerPool::Stop(std::chrono::steady_clock::duration bound) {
  Cancel();
  return Join(bound);
}

bool WorkerPool::EndWorkers(std::chrono::steady_clock::duration bound) {
  {
    MutexLock lock(state_->mu);
    ++state_->ending;
    for (State::Sleeper* s : state_->sleepers) s->cv.notify_one();
  }
  const bool none = state_->Join(std::chrono::steady_clock::now() + bound,
                                 [this]() CORVANE_REQUIRES(state_->mu) { return state_->AliveLocked(); });
  MutexLock lock(state_->mu);
  --state_->ending;
  return none;
}

void WorkerPool::Abandon() {
  Cancel();
  std::deque<State::Item> dropped;
  {
    MutexLock lock(state_->mu);
    dropped.swap(state_->queue);
    state_->queued.store(0, std::memory_order_relaxed);
  }
  state_->Abandon();
  // What the dropped tasks captured goes outside the lock.
  for (auto& item : dropped) RunGuarded(item.name, [&] { item = State::Item{}; });
}

Context WorkerPool::Scope() const { return state_->scope; }

std::size_t WorkerPool::Pending() const {
  MutexLock lock(state_->mu);
  return state_->PendingLocked();
}

std::size_t WorkerPool::Workers() const {
  MutexLock lock(state_->mu);
  return state_->AliveLocked();
}

}  // namespace corvane::base
