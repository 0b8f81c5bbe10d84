// Locks the thread-safety analysis can follow (base/thread_annotations.h): libstdc++'s std::mutex
// and its holders carry no annotations. Same costs and semantics as the standard types they wrap.
//
//   base::Mutex mu_;
//   int count_ CORVANE_GUARDED_BY(mu_) = 0;
//   base::CondVar changed_;
//   ...
//   base::MutexLock lock(mu_);
//   changed_.wait(lock, [&]() CORVANE_REQUIRES(mu_) { return count_ > 0; });
//
// A predicate reads guarded members from a lambda, which the analysis checks on its own: it says
// CORVANE_REQUIRES(the lock) so that it is checked as if the lock were held (which the wait guarantees).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace corvane::base {

class CORVANE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() CORVANE_ACQUIRE() { mu_.lock(); }
  void unlock() CORVANE_RELEASE() { mu_.unlock(); }
  bool try_lock() CORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Readers share it, a writer holds it alone.
class CORVANE_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() CORVANE_ACQUIRE() { mu_.lock(); }
  void unlock() CORVANE_RELEASE() { mu_.unlock(); }
  bool try_lock() CORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() CORVANE_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() CORVANE_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() CORVANE_TRY_ACQUIRE(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to destruction, as std::unique_lock does; unlock() and lock()
// let it go and take it again in between (the destructor releases only what is held).
class CORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) CORVANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() CORVANE_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() CORVANE_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() CORVANE_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex alone from construction to destruction.
class CORVANE_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) CORVANE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() CORVANE_RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void lock() CORVANE_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() CORVANE_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Shares a SharedMutex from construction to destruction.
class CORVANE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) CORVANE_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() CORVANE_RELEASE() {
    if (held_) mu_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void lock() CORVANE_ACQUIRE_SHARED() {
    mu_.lock_shared();
    held_ = true;
  }
  void unlock() CORVANE_RELEASE() {
    held_ = false;
    mu_.unlock_shared();
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// std::condition_variable over a MutexLock. A wait releases the lock while it sleeps and holds it
// again when it returns, so to the analysis the lock stays held throughout.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Not checked: the analysis cannot see the standard lock take the caller's hold and give it back.
  void wait(MutexLock& lock) CORVANE_NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    cv_.wait(held.lock);
  }
  template <class Predicate>
  void wait(MutexLock& lock, Predicate done) CORVANE_NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    cv_.wait(held.lock, std::move(done));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline)
      CORVANE_NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    return cv_.wait_until(held.lock, deadline);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate done) CORVANE_NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    return cv_.wait_until(held.lock, deadline, std::move(done));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout)
      CORVANE_NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    return cv_.wait_for(held.lock, timeout);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate done) CORVANE_NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    return cv_.wait_for(held.lock, timeout, std::move(done));
  }

 private:
  // The caller's hold as the std::unique_lock the standard wait takes, handed back on return
  // (also when the wait throws).
  struct Adopted {
    explicit Adopted(MutexLock& held) : lock(held.mu_.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace corvane::base
