#include "receive_budget.h"

#include <malloc.h>

#include <utility>

namespace OrvixWebSrv {

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ReceiveBudget::ReceiveBudget() {
#if defined(__GLIBC__)
    // Fixing the threshold also stops glibc from moving its trim threshold with it.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
#endif
}

bool ReceiveBudget::try_reserve(std::size_t bytes, int64_t limit) noexcept {
    std::size_t current = used_.load();
    while (true) {
        if (limit >= 0 && (bytes > static_cast<uint64_t>(limit) || current > static_cast<uint64_t>(limit) - bytes)) {
            return false;
        }
        if (used_.compare_exchange_weak(current, current + bytes)) return true;
    }
}

ReceiveGrant ReceiveBudget::reserve(std::size_t bytes, int64_t limit, std::function<void()> const& waker) {
    if (bytes == 0 || try_reserve(bytes, limit)) return ReceiveGrant::Granted;
    if (limit >= 0 && bytes > static_cast<uint64_t>(limit)) return ReceiveGrant::Refused;
    OrvixSrv::MutexLock const lock(waiters_mutex_);
    waiting_.fetch_add(1);
    if (try_reserve(bytes, limit)) {
        waiting_.fetch_sub(1);
        return ReceiveGrant::Granted;
    }
    waiters_.push_back(waker);
    return ReceiveGrant::Waiting;
}

void ReceiveBudget::release(std::size_t bytes) {
    if (bytes == 0) return;
    std::size_t const left = used_.fetch_sub(bytes) - bytes;
    if (waiting_.load() > 0) wake_all();
    trim_if_due(left, untrimmed_.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

void ReceiveBudget::wake_all() {
    std::vector<std::function<void()>> woken;
    {
        OrvixSrv::MutexLock const lock(waiters_mutex_);
        woken.swap(waiters_);
        waiting_.fetch_sub(woken.size());
    }
    // Each waker only posts a retry to its connection's strand; a retry without room waits again.
    for (auto const& waker : woken) waker();
}

void ReceiveBudget::trim_if_due(std::size_t left, std::size_t released) {
    if (released < kTrimAfter && !(left == 0 && released >= kTrimWhenIdle)) return;
    int64_t const now = steady_ms();
    int64_t last = last_trim_ms_.load(std::memory_order_relaxed);
    if (released < kTrimAfter && now - last < kTrimInterval.count()) return;
    // One thread trims; the others go on.
    if (!last_trim_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    untrimmed_.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

ReceiveBudget& receive_budget() {
    // Never destroyed: a connection that ends during the exit still gives its bytes back.
    static ReceiveBudget* const budget = new ReceiveBudget();
    return *budget;
}

}  // namespace OrvixWebSrv
