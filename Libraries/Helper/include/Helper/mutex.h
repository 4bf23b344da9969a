#pragma once

// A mutex and its scoped lock that clang's thread-safety analysis understands (thread_annotations.h).
// Concurrent code of the server locks through these, so that the members a lock guards are checked at
// every access in the clang build.

#include <mutex>
#include <shared_mutex>

#include "Helper/thread_annotations.h"

namespace OrvixSrv {

// A standard mutex with the capability attribute that libstdc++ leaves off; `Mutex` and `RecursiveMutex`
// below are the two in use.
template <typename StdMutex>
class CAPABILITY("mutex") BasicMutex {
public:
    // Constant-initialised where the standard mutex is (std::mutex), so a `Mutex` can guard process-wide
    // state without an order of initialisation.
    constexpr BasicMutex() = default;
    BasicMutex(BasicMutex const&) = delete;
    BasicMutex& operator=(BasicMutex const&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    StdMutex mutex_;
};

// Holds the mutex for its own lifetime.
template <typename LockedMutex>
class SCOPED_CAPABILITY BasicMutexLock {
public:
    explicit BasicMutexLock(LockedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~BasicMutexLock() RELEASE() { mutex_.unlock(); }

    BasicMutexLock(BasicMutexLock const&) = delete;
    BasicMutexLock& operator=(BasicMutexLock const&) = delete;

private:
    LockedMutex& mutex_;
};

// Not recursive.
using Mutex = BasicMutex<std::mutex>;
using MutexLock = BasicMutexLock<Mutex>;

// Recursive: the thread that holds it may lock it again and must unlock it as often. Clang's analysis
// knows no re-entry, so take it through `RecursiveMutexLock` and leave the depth to the code that needs it.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

// A reader-writer lock, for state that many threads read and few change: `WriterLock` holds it
// exclusively, `ReaderLock` shared.
class CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(SharedMutex const&) = delete;
    SharedMutex& operator=(SharedMutex const&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

using WriterLock = BasicMutexLock<SharedMutex>;

// Holds the mutex shared for its own lifetime.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    // A scoped capability releases through the generic attribute, whichever way it was taken.
    ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }

    ReaderLock(ReaderLock const&) = delete;
    ReaderLock& operator=(ReaderLock const&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace OrvixSrv
