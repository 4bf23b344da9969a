#pragma once

// Clang's thread-safety attributes, so that a lock states in code what it guards and the compiler checks
// every access (`-Wthread-safety`). Other compilers see nothing. Use them with the annotated `Mutex` and
// `MutexLock` of mutex.h: std::mutex carries no capability attribute in libstdc++.
//
//   Mutex timers_mutex_;
//   std::map<uint64_t, Timer> timers_ GUARDED_BY(timers_mutex_);
//   void arm_locked(Timer& timer) REQUIRES(timers_mutex_);

#if defined(__clang__)
#define ORVIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVIX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability, in clang's words).
#define CAPABILITY(name) ORVIX_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY ORVIX_THREAD_ANNOTATION(scoped_lockable)
// A member that may be read or written only with the lock held.
#define GUARDED_BY(lock) ORVIX_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose pointee may be touched only with the lock held.
#define PT_GUARDED_BY(lock) ORVIX_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function that the caller must call with the locks held.
#define REQUIRES(...) ORVIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that the caller must call with the locks held at least shared.
#define REQUIRES_SHARED(...) ORVIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes the locks itself, so the caller must not hold them.
#define EXCLUDES(...) ORVIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns with the locks held that it did not hold on entry.
#define ACQUIRE(...) ORVIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// As ACQUIRE, but the lock is held shared (a reader of a reader-writer lock).
#define ACQUIRE_SHARED(...) ORVIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// A function that releases locks held on entry.
#define RELEASE(...) ORVIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that releases shared locks held on entry.
#define RELEASE_SHARED(...) ORVIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// A function that takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) ORVIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The lock itself, for a function that hands it out.
#define RETURN_CAPABILITY(lock) ORVIX_THREAD_ANNOTATION(lock_returned(lock))
// Turns the analysis off for one function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS ORVIX_THREAD_ANNOTATION(no_thread_safety_analysis)
