#pragma once

// A value kept in two copies so that reads take no mutex and never wait for a modification: readers use one copy
// while a writer changes the other, then the writer turns the readers over to the changed copy, waits
// until the last reader of the old one has left and applies the same change to it. Reads are frequent and
// come from many threads (every event, every command group, every configuration read); writes are rare and
// may be slow.
//
// A reader that stays inside while the writer drains its copy (preempted there on a busy core, say) would
// hold every commit back for as long as the scheduler leaves it waiting behind the other readers. So a
// writer that finds the drain slow holds newly arriving readers back until it is done: they wait at the
// door (yielding, at most kReaderHoldLimit each, so nothing can deadlock on it) and leave the core to the
// reader inside. The door is one for all locks, since a read of one lock often goes on into another (the
// domain table, then the domain's store), and only a thread outside every read section waits there, so
// nested reads go on as before.
//
// Two ways to write: write() runs one modification function on both copies; a WriteGuard holds the writer
// side for as long as it lives, so a caller can change the unread copy step by step, publish it and then
// bring the old copy up to date itself. Both turn the readers over in the same way.
//
// Two rules for callers:
// - Never write while the same thread is inside a read section of the same lock: the writer would wait
//   for its own reader. Copy out what is needed and leave the read section first.
// - A write entered again from inside a write on the same thread (a modification that ends up calling
//   code which writes the same lock) must not change anything: write() refuses it with RECURSION, and a
//   WriteGuard tells it by nested(), for its caller to refuse. The writer mutex is recursive so that such a
//   caller gets there instead of deadlocking.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/ErrorValue.h"

namespace OrvixSrv {

namespace left_right_detail {

// Each version's reader indicator is spread over this many counters, one cache line each, and every thread
// counts itself on its own one of them: readers on different threads then change different lines, instead
// of all of them taking turns at one. The writer waits until all of a version's counters are zero.
inline constexpr std::size_t kStripes = 16;

// What a thread keeps for every lock it reads: its stripe, handed out in turn to threads as they first read
// any lock, and how many read sections (of any lock) it is inside.
struct ReaderThread {
    std::size_t stripe = 0;
    int32_t depth = 0;
};

inline ReaderThread& reader_thread() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local ReaderThread self{next.fetch_add(1, std::memory_order_relaxed) % kStripes, 0};
    return self;
}

// The longest a reader waits at the door for the writers that hold readers back.
inline constexpr std::chrono::milliseconds kReaderHoldLimit{2};

// How many writers hold arriving readers back right now; readers load it on every outermost read.
inline std::atomic<int32_t> readers_held{0};

// Rare, so kept out of the readers' inline path. A reader at the door yields instead of sleeping: a sleeper
// woken later would be owed the time it slept and take the core from the writer before its write returns.
[[gnu::noinline]] inline void wait_at_the_door() {
    auto const limit = std::chrono::steady_clock::now() + kReaderHoldLimit;
    while (readers_held.load() != 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
}

inline void hold_readers() { readers_held.fetch_add(1); }
inline void release_readers() { readers_held.fetch_sub(1); }

}  // namespace left_right_detail

// Which of the two passes of a write a modification function is given: First is the copy readers are not
// using, Second the old copy after the readers have moved away from it.
enum class UpdateIndex : int32_t { First = 0, Second = 1 };

template <typename T>
class LeftRightLock {
public:
    class ReadGuard;
    class WriteGuard;

    LeftRightLock() = default;
    LeftRightLock(LeftRightLock const&) = delete;
    LeftRightLock& operator=(LeftRightLock const&) = delete;

    // Calls f(T const&) on the copy readers currently use and returns a copy of what f returns, so nothing
    // refers into the copy after the section. f must not write this lock (see above).
    template <typename F>
    auto read(F&& f) const {
        Reader const reader(*this);
        return std::forward<F>(f)(*reader.instance);
    }

    // Applies f(T*, UpdateIndex, args...) to both copies, one after the other, and answers the result of the
    // first pass; the result of the second is ignored, so f must decide the same way on both copies. Both
    // passes run even when the first answers a failure.
    //
    // When f throws, the copy it was changing is overwritten with the other one, so the copies stay equal
    // and a throw in the first pass leaves the value as it was; the exception then goes on to the caller.
    template <typename F, typename... Args>
    ErrorValue write(F&& f, Args&&... args) {
        static_assert(std::is_invocable_r_v<ErrorValue, F&, T*, UpdateIndex, Args&...>,
                      "a modification function takes (T*, UpdateIndex, its arguments) and returns ErrorValue");
        Writer writer(*this);
        if (writer.nested()) return ErrorValue::RECURSION;

        T& unread = *writer.data;
        T& read = &unread == &first_ ? second_ : first_;
        ErrorValue const result = apply_or_restore(f, unread, read, UpdateIndex::First, args...);
        writer.publish();
        apply_or_restore(f, read, unread, UpdateIndex::Second, args...);
        return result;
    }

    // The thread that holds the writer side; a default id when nobody writes.
    std::thread::id writer_thread() const noexcept { return writer_thread_.load(); }

    // The looks a writer takes at a drain before it holds arriving readers back.
    static constexpr int kDrainTurnsBeforeHold = 256;
    // How long a writer that holds readers back sleeps between looks at the drain.
    static constexpr std::chrono::microseconds kDrainPause{20};

private:
    // Cache lines apart: readers change their counter on every read, while `version_` and `read_side_` change
    // only on a write and stay shared in every reader's cache.
    static constexpr std::size_t kCacheLine = 64;
    static constexpr std::size_t kStripes = left_right_detail::kStripes;

    // A reader's entry and exit (the three steps of a read: count in under the version, pick the copy,
    // count out). It never retries; it waits only at the door, outside every read section, while a writer
    // holds arriving readers back.
    struct Reader {
        explicit Reader(LeftRightLock const& lock) : thread(left_right_detail::reader_thread()) {
            if (thread.depth == 0 && left_right_detail::readers_held.load(std::memory_order_relaxed) != 0) {
                left_right_detail::wait_at_the_door();
            }
            ++thread.depth;
            counter = &lock.readers_[lock.version_.load() - 1][thread.stripe].count;
            counter->fetch_add(1);
            instance = lock.read_side_.load() == 1 ? &lock.first_ : &lock.second_;
        }
        ~Reader() {
            counter->fetch_sub(1);
            --thread.depth;
        }
        Reader(Reader const&) = delete;
        Reader& operator=(Reader const&) = delete;

        left_right_detail::ReaderThread& thread;
        // The counter of the version under which this reader counted itself.
        std::atomic<int32_t>* counter = nullptr;
        T const* instance = nullptr;
    };

    // A writer's entry and exit: holds the writer mutex, counts itself into the writer depth and names its
    // thread; `data` is the copy readers do not use. Leaving gives the depth back and, with the last level,
    // the thread id.
    struct Writer {
        explicit Writer(LeftRightLock& owner) NO_THREAD_SAFETY_ANALYSIS : lock(owner) {
            lock.writer_mutex_.lock();
            depth = lock.writer_depth_.fetch_add(1) + 1;
            lock.writer_thread_.store(std::this_thread::get_id());
            data = lock.unread_copy();
        }
        ~Writer() NO_THREAD_SAFETY_ANALYSIS {
            if (lock.writer_depth_.fetch_sub(1) == 1) lock.writer_thread_.store(std::thread::id());
            lock.writer_mutex_.unlock();
        }
        Writer(Writer const&) = delete;
        Writer& operator=(Writer const&) = delete;

        // The writer side was entered again by the thread that already held it.
        bool nested() const noexcept { return depth >= 2; }
        // Readers move to `data`; once the last reader of the other copy has left, `data` is that copy.
        void publish() NO_THREAD_SAFETY_ANALYSIS {
            lock.turn_readers_over();
            data = lock.unread_copy();
        }

        LeftRightLock& lock;
        // The writer depth right after this entry.
        int64_t depth = 0;
        T* data = nullptr;
    };

    struct alignas(kCacheLine) ReaderCount {
        std::atomic<int32_t> count{0};
    };

    template <typename F, typename... Args>
    static ErrorValue apply_or_restore(F& f, T& target, T const& intact, UpdateIndex index, Args&... args) {
        try {
            return static_cast<ErrorValue>(f(&target, index, args...));
        } catch (...) {
            target = intact;
            throw;
        }
    }

    // Belongs to the writer; only the writer changes `read_side_`.
    T* unread_copy() noexcept { return read_side_.load() == 1 ? &second_ : &first_; }
    T const* other_copy(T const* copy) const noexcept { return copy == &first_ ? &second_ : &first_; }

    // New readers take the freshly written copy; then both version counters are drained in turn, so no
    // reader that could have picked the old copy before the switch is still inside it.
    void turn_readers_over() REQUIRES(writer_mutex_) {
        read_side_.store(read_side_.load() == 1 ? 2 : 1);
        int32_t const before = version_.load();
        int32_t const after = before == 1 ? 2 : 1;
        int turns = 0;
        wait_until_empty(readers_[after - 1], turns);
        version_.store(after);
        wait_until_empty(readers_[before - 1], turns);
        // Released before anything else runs: the writer's own thread reads on (a WriteGuard's holder, the
        // rest of a commit) and must not meet its own hold at the door.
        if (turns >= kDrainTurnsBeforeHold) left_right_detail::release_readers();
    }

    // Waits for the counters to drain. A reader running on another core leaves within a few looks; once
    // `turns` (shared by the two drains of one turn-over) reaches kDrainTurnsBeforeHold, arriving readers
    // are held back, which release_readers ends, and the writer sleeps between looks. It never yields: on a
    // core full of readers a yield gives each of them a whole time slice before the writer looks again,
    // and the reader it waits for may come last.
    static void wait_until_empty(ReaderCount const (&counters)[kStripes], int& turns) {
        for (ReaderCount const& counter : counters) {
            while (counter.count.load() != 0) {
                if (turns < kDrainTurnsBeforeHold) {
                    if (++turns == kDrainTurnsBeforeHold) left_right_detail::hold_readers();
                } else {
                    std::this_thread::sleep_for(kDrainPause);
                }
            }
        }
    }

    RecursiveMutex writer_mutex_;
    // How many writer entries the thread that holds `writer_mutex_` has made; 2 or more is a nested write.
    std::atomic<int64_t> writer_depth_{0};
    std::atomic<std::thread::id> writer_thread_{};
    // Readers inside the lock that arrived under version 1 and version 2; a read changes them, not the value.
    mutable ReaderCount readers_[2][kStripes];
    // The version under which arriving readers count themselves, 1 or 2.
    alignas(kCacheLine) std::atomic<int32_t> version_{1};
    // The copy readers use: 1 the first, 2 the second.
    std::atomic<int32_t> read_side_{2};

    // Equal outside a write. Readers touch them without the mutex, so they carry no GUARDED_BY; the copy
    // that `read_side_` does not name belongs to the writer.
    alignas(kCacheLine) T first_{};
    T second_{};
};

// A reader's hold on a lock that is itself held through a shared pointer (a per-domain store, say): it
// keeps the lock alive, enters it on construction and leaves it on destruction. While it lives, the same
// thread must not write the lock.
template <typename T>
class LeftRightLock<T>::ReadGuard {
public:
    // `lock` must not be null.
    explicit ReadGuard(std::shared_ptr<LeftRightLock const> lock) : lock_(std::move(lock)), reader_(*lock_) {}
    ReadGuard(ReadGuard const&) = delete;
    ReadGuard& operator=(ReadGuard const&) = delete;

    T const& operator*() const { return *reader_.instance; }
    T const* operator->() const { return reader_.instance; }
    T const* get() const { return reader_.instance; }

private:
    // Declared first so that it is released last, after the reader has left.
    std::shared_ptr<LeftRightLock const> lock_;
    Reader reader_;
};

// The writer's hold on a lock that is itself held through a shared pointer: it keeps the lock alive, takes
// the writer side on construction (waiting for another thread's writer) and gives it back on destruction.
// Its data is always the copy readers do not use: changed first, then published, then (being the old copy
// after the publish) brought up to date with the same change before the guard goes. Readers never see
// the copy the guard gives until it is published.
template <typename T>
class LeftRightLock<T>::WriteGuard {
public:
    // `lock` must not be null.
    explicit WriteGuard(std::shared_ptr<LeftRightLock> lock) : lock_(std::move(lock)), writer_(*lock_) {}
    WriteGuard(WriteGuard const&) = delete;
    WriteGuard& operator=(WriteGuard const&) = delete;

    T& operator*() const { return *writer_.data; }
    T* operator->() const { return writer_.data; }
    T* get() const { return writer_.data; }
    // The copy readers use, as it stands; a change that fails is undone by copying it back.
    T const& published() const { return *lock_->other_copy(writer_.data); }

    // The same thread held the writer side already when this guard was made; the caller must change nothing.
    bool nested() const noexcept { return writer_.nested(); }
    // The writer depth of the lock right after this guard entered.
    int64_t depth() const noexcept { return writer_.depth; }

    // Readers move to the guard's data; returns once no reader is left on the other copy, which is the
    // guard's data from then on.
    void publish() { writer_.publish(); }

private:
    // Declared first so that it is released last, after the writer side is given back.
    std::shared_ptr<LeftRightLock> lock_;
    Writer writer_;
};

}  // namespace OrvixSrv
