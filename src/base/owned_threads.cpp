#include "base/owned_threads.h"

#include <stdexcept>
#include <utility>

#include "base/task.h"

namespace corvane::base {

OwnedThreads::~OwnedThreads() {
  for (auto& [id, entry] : entries_) {
    if (entry.thread.joinable()) entry.thread.detach();
  }
}

bool OwnedThreads::StartLocked(const std::string& thread_name, const std::string& report_name, bool busy,
                               std::function<void(std::uint64_t)> run) {
  const std::uint64_t id = ++next_id_;
  // The entry first: once the thread runs, nothing may throw and leave it unowned.
  Entry* entry = nullptr;
  try {
    entry = &entries_[id];
    entry->thread = std::thread([thread_name, id, run = std::move(run)] {
      NameThisThread(thread_name);
      run(id);
    });
  } catch (const std::exception& e) {
    if (entry != nullptr) entries_.erase(id);
    const std::string what = e.what();
    RunGuarded(report_name, [&] { throw std::runtime_error("cannot start a thread: " + what); });
    return false;
  }
  entry->busy = busy;
  ++alive_;
  if (busy) ++busy_;
  return true;
}

void OwnedThreads::SetBusyLocked(std::uint64_t id, bool busy) {
  if (auto it = entries_.find(id); it != entries_.end() && it->second.busy != busy) {
    it->second.busy = busy;
    busy ? ++busy_ : --busy_;
  }
  // Even for a thread let go of: the body it ran may be what a joiner waits for.
  if (!busy) changed.notify_all();
}

void OwnedThreads::EndedLocked(std::uint64_t id, bool let_go) {
  if (auto it = entries_.find(id); it != entries_.end() && !it->second.done) {
    if (let_go) {
      letGoLocked(it);
    } else {
      if (it->second.busy) --busy_;
      it->second.busy = false;
      it->second.done = true;
      --alive_;
      ++ended_;
    }
  }
  changed.notify_all();
}

void OwnedThreads::TakeEndedLocked(std::vector<std::thread>& out) {
  if (ended_ == 0) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.done) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->second.thread));
    it = entries_.erase(it);
  }
  ended_ = 0;
}

void OwnedThreads::letGoLocked(std::map<std::uint64_t, Entry>::iterator it) {
  if (it->second.busy) --busy_;
  if (it->second.done) {
    --ended_;
  } else {
    --alive_;
  }
  it->second.thread.detach();
  entries_.erase(it);
}

bool OwnedThreads::Join(Deadline deadline, const std::function<std::size_t()>& pending) {
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> ended;
  bool all = true;
  {
    MutexLock lock(mu);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.thread.get_id() == self) {
        // Called from inside: this thread finishes by itself after the join.
        letGoLocked(it);
        break;
      }
    }
    auto none = [&]() CORVANE_REQUIRES(mu) { return pending() == 0; };
    if (deadline) {
      all = changed.wait_until(lock, *deadline, none);
    } else {
      changed.wait(lock, none);
    }
    TakeEndedLocked(ended);
  }
  JoinAll(ended);
  return all;
}

void OwnedThreads::Abandon() {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu);
    TakeEndedLocked(ended);
    while (!entries_.empty()) letGoLocked(entries_.begin());
  }
  changed.notify_all();
  JoinAll(ended);
}

void OwnedThreads::JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace corvane::base
