#pragma once

// The pool of device-library ports of one extension object. Ports are opened when nobody has a free one and
// kept for reuse. The pool has a generation: renewing it makes every port handed out before stale, and a stale
// port is closed when it comes back; invalidating it ends its use for good. Opening, closing and timing ports
// run outside the pool's mutex, which guards only the free map.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "pyx_ports.h"

namespace OrvixPyx {

// A port as the pool hands it out: 0 for none, and the generation it belongs to.
struct PortRecord {
    int32_t port = 0;
    uint64_t generation = 0;
};

template <typename Implementation>
class BasicPortPool {
public:
    // A generation at or above this (compared unsigned) means the pool is invalidated.
    static constexpr uint64_t kInvalidated = 0x7FFFFFFFFFFFFFFFull;

    BasicPortPool() = default;
    explicit BasicPortPool(Implementation implementation) : implementation_(std::move(implementation)) {}
    BasicPortPool(BasicPortPool const&) = delete;
    BasicPortPool& operator=(BasicPortPool const&) = delete;

    // A free port of the current generation (lowest number first), or a new one; port 0 when the pool is
    // invalidated or no port could be opened. A timeout other than 0 is set unless the port has it already.
    PortRecord acquire(uint32_t timeout_ms) EXCLUDES(mutex_) {
        uint64_t const generation = generation_.load();
        if (generation >= kInvalidated) return {};
        std::pair<int32_t, FreePort> taken{0, {}};
        {
            OrvixSrv::MutexLock lock(mutex_);
            if (!free_.empty()) {
                taken = *free_.begin();
                free_.erase(free_.begin());
            }
        }
        if (taken.first != 0) {
            if (taken.second.generation == generation) {
                if (timeout_ms != 0 && timeout_ms != taken.second.timeout_ms) {
                    implementation_.set_pyx_timeout(taken.first, timeout_ms);
                }
                return {taken.first, generation};
            }
            // Stale: closed, and replaced by a new port rather than by another free one.
            implementation_.close_pyx_port(taken.first);
        }
        uint64_t const current = generation_.load();
        if (current >= kInvalidated) return {};
        int32_t const port = implementation_.open_pyx_port();
        if (port != 0 && timeout_ms != 0) implementation_.set_pyx_timeout(port, timeout_ms);
        return {port, current};
    }

    // Hands a port back with the timeout now set on it; a stale port, or any port of an invalidated pool, is
    // closed.
    void release(PortRecord record, uint32_t timeout_ms) EXCLUDES(mutex_) {
        uint64_t const generation = generation_.load();
        if (generation >= kInvalidated || generation != record.generation) {
            implementation_.close_pyx_port(record.port);
            return;
        }
        if (record.port == 0) return;
        OrvixSrv::MutexLock lock(mutex_);
        auto const [entry, inserted] = free_.try_emplace(record.port, FreePort{record.generation, timeout_ms});
        if (!inserted) entry->second.timeout_ms = timeout_ms;
    }

    void renew() EXCLUDES(mutex_) {
        generation_.fetch_add(1);
        close_free_ports();
    }

    void invalidate() EXCLUDES(mutex_) {
        if (generation_.exchange(kInvalidated) < kInvalidated) close_free_ports();
    }

    void close_free_ports() EXCLUDES(mutex_) {
        for (;;) {
            int32_t port = 0;
            {
                OrvixSrv::MutexLock lock(mutex_);
                if (free_.empty()) return;
                port = free_.begin()->first;
                free_.erase(free_.begin());
            }
            implementation_.close_pyx_port(port);
        }
    }

    uint64_t generation() const { return generation_.load(); }
    Implementation& implementation() { return implementation_; }

private:
    struct FreePort {
        uint64_t generation = 0;
        // The timeout last set on the port; 0 when none was.
        uint32_t timeout_ms = 0;
    };

    Implementation implementation_;
    OrvixSrv::Mutex mutex_;
    std::map<int32_t, FreePort> free_ GUARDED_BY(mutex_);
    std::atomic<uint64_t> generation_{1};
};

// A port taken from the pool for one scope and given back, with the timeout last set on it, at its end.
template <typename Implementation>
class BasicPooledPort {
public:
    using Pool = BasicPortPool<Implementation>;

    BasicPooledPort(std::shared_ptr<Pool> pool, uint32_t timeout_ms)
        : pool_(std::move(pool)), record_(pool_->acquire(timeout_ms)), timeout_ms_(timeout_ms) {}
    ~BasicPooledPort() { give_back(); }
    BasicPooledPort(BasicPooledPort const&) = delete;
    BasicPooledPort& operator=(BasicPooledPort const&) = delete;

    int32_t port() const { return record_.port; }
    PortRecord const& record() const { return record_; }
    uint32_t timeout_ms() const { return timeout_ms_; }

    // Sets another timeout on the port and records it.
    void set_timeout(uint32_t timeout_ms) {
        if (record_.port != 0) pool_->implementation().set_pyx_timeout(record_.port, timeout_ms);
        timeout_ms_ = timeout_ms;
    }

    // Gives the port back (a stale one is closed) and takes another one with `timeout_ms`.
    void replace(uint32_t timeout_ms) {
        give_back();
        record_ = pool_->acquire(timeout_ms);
        timeout_ms_ = timeout_ms;
    }

private:
    void give_back() {
        if (record_.port != 0) pool_->release(record_, timeout_ms_);
        record_ = {};
    }

    std::shared_ptr<Pool> pool_;
    PortRecord record_;
    uint32_t timeout_ms_;
};

using PortPool = BasicPortPool<PortPoolImplementation>;
using PooledPort = BasicPooledPort<PortPoolImplementation>;
extern template class BasicPortPool<PortPoolImplementation>;
extern template class BasicPooledPort<PortPoolImplementation>;

}  // namespace OrvixPyx
