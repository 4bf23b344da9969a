#pragma once

// A mutex and its scoped lock that clang's thread-safety analysis understands (thread_annotations.h).
// Concurrent code of the server locks through these, so that the members a lock guards are checked at
// every access in the clang build.

#include <mutex>

#include "Helper/thread_annotations.h"

namespace OrvixSrv {

// Not recursive. Constructed at compile time, so it can guard process-wide state without an order of
// initialisation.
class CAPABILITY("mutex") Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(Mutex const&) = delete;
    Mutex& operator=(Mutex const&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Recursive: the thread that holds it may lock it again and must unlock it as often. Clang's analysis
// knows no re-entry, so take it through `RecursiveMutexLock` and leave the depth to the code that needs it.
class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(RecursiveMutex const&) = delete;
    RecursiveMutex& operator=(RecursiveMutex const&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds the mutex for its own lifetime.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }

    MutexLock(MutexLock const&) = delete;
    MutexLock& operator=(MutexLock const&) = delete;

private:
    Mutex& mutex_;
};

// Holds the recursive mutex for its own lifetime.
class SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~RecursiveMutexLock() RELEASE() { mutex_.unlock(); }

    RecursiveMutexLock(RecursiveMutexLock const&) = delete;
    RecursiveMutexLock& operator=(RecursiveMutexLock const&) = delete;

private:
    RecursiveMutex& mutex_;
};

}  // namespace OrvixSrv
