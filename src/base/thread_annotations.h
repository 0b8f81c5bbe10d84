// Clang's thread-safety attributes under names of our own. Clang's -Wthread-safety checks them at
// compile time (scripts/thread-safety-check); other compilers see nothing. Members written to under
// a lock carry GUARDED_BY(lock), functions that expect a lock held REQUIRES(lock); the locks are
// base::Mutex and base::SharedMutex (base/mutex.h), whose scoped holders say what they acquire.
#pragma once

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) CORVANE_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction (RAII).
#define SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with `lock` held.
#define GUARDED_BY(lock) CORVANE_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer member points to is read and written only with `lock` held.
#define PT_GUARDED_BY(lock) CORVANE_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the locks (exclusively; _SHARED: at least shared).
#define REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the locks (the function takes them).
#define EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function acquires or releases the locks (none named: the object itself).
#define ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) CORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Acquires the locks when it returns `result`.
#define TRY_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Checks at run time that the lock is held; afterwards the analysis takes it as held.
#define ASSERT_CAPABILITY(lock) CORVANE_THREAD_ANNOTATION(assert_capability(lock))
// The function is not checked (for what the analysis cannot follow; say why beside it).
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
