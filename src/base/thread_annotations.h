// Clang's thread-safety attributes under names of our own. Clang's -Wthread-safety checks them at
// compile time (scripts/thread-safety-check); other compilers see nothing. Members written to under
// a lock carry CORVANE_GUARDED_BY(lock), functions that expect a lock held CORVANE_REQUIRES(lock); the locks
// are base::Mutex and base::SharedMutex (base/mutex.h), whose scoped holders say what they acquire.
#pragma once

#ifndef CORVANE_THREAD_ANNOTATION
#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif
#endif

// A type that is a lock.
#ifndef CORVANE_CAPABILITY
#define CORVANE_CAPABILITY(name) CORVANE_THREAD_ANNOTATION(capability(name))
#endif
// A type whose objects hold a lock from construction to destruction (RAII).
#ifndef CORVANE_SCOPED_CAPABILITY
#define CORVANE_SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)
#endif
// The member is read and written only with `lock` held.
#ifndef CORVANE_GUARDED_BY
#define CORVANE_GUARDED_BY(lock) CORVANE_THREAD_ANNOTATION(guarded_by(lock))
#endif
// What the pointer member points to is read and written only with `lock` held.
#ifndef CORVANE_PT_GUARDED_BY
#define CORVANE_PT_GUARDED_BY(lock) CORVANE_THREAD_ANNOTATION(pt_guarded_by(lock))
#endif
// The caller holds the locks (exclusively; _SHARED: at least shared).
#ifndef CORVANE_REQUIRES
#define CORVANE_REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef CORVANE_REQUIRES_SHARED
#define CORVANE_REQUIRES_SHARED(...) CORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif
// The caller does not hold the locks (the function takes them).
#ifndef CORVANE_EXCLUDES
#define CORVANE_EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
// The function acquires or releases the locks (none named: the object itself).
#ifndef CORVANE_ACQUIRE
#define CORVANE_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef CORVANE_ACQUIRE_SHARED
#define CORVANE_ACQUIRE_SHARED(...) CORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef CORVANE_RELEASE
#define CORVANE_RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef CORVANE_RELEASE_SHARED
#define CORVANE_RELEASE_SHARED(...) CORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif
#ifndef CORVANE_RELEASE_GENERIC
#define CORVANE_RELEASE_GENERIC(...) CORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#endif
// Acquires the locks when it returns `result`.
#ifndef CORVANE_TRY_ACQUIRE
#define CORVANE_TRY_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
// Checks at run time that the lock is held; afterwards the analysis takes it as held.
#ifndef CORVANE_ASSERT_CAPABILITY
#define CORVANE_ASSERT_CAPABILITY(lock) CORVANE_THREAD_ANNOTATION(assert_capability(lock))
#endif
// The function is not checked (for what the analysis cannot follow; say why beside it).
#ifndef CORVANE_NO_THREAD_SAFETY_ANALYSIS
#define CORVANE_NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
