#pragma once

// What every domain object shares: its state, the typed pointers that tell the kinds of domain apart, and the
// call gate through which the host enters the domain's code.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "Helper/mutex.h"
#include "Helper/ssl/tls.h"
#include "Helper/thread_annotations.h"

namespace OrvixSrv {

class ExtensionConfig;
class RemoteDomain;
class IExtensionProcess;

enum class DomainState : uint8_t {
    NotLoaded = 0,
    Loaded = 1,
    Initialized = 2,
    Invalid = 3,
    Disabled = 4,
    Unloading = 5,
    NotRunning = 6,
};

// "Unknown" for a value above NotRunning.
inline char const* domain_state_text(DomainState state) noexcept {
    static constexpr char const* kTexts[] = {"NotLoaded", "Loaded",    "Initialized", "Invalid",
                                             "Disabled",  "Unloading", "NotRunning"};
    auto const index = static_cast<uint8_t>(state);
    return index < sizeof kTexts / sizeof kTexts[0] ? kTexts[index] : "Unknown";
}

// A shared/exclusive lock with a deadline for the exclusive side and a closed flag. Ordinary calls into the
// domain hold it shared; an unload (and a shutdown call) takes it exclusively to wait until every call inside
// the domain has left. A waiting exclusive taker keeps new shared takers out, so an unload is not starved by
// a stream of calls; when its deadline passes it withdraws and lets them in again.
class CallGate {
public:
    CallGate() = default;
    CallGate(CallGate const&) = delete;
    CallGate& operator=(CallGate const&) = delete;

    // The waits are written as loops rather than with a predicate: the analysis takes a lambda for a
    // function of its own and would not see that the gate's state is read under mutex_.
    void lock_shared() EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        while (writer_) changed_.wait(mutex_);
        ++shared_;
    }
    void unlock_shared() EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        if (--shared_ == 0 && writer_) changed_.notify_all();
    }

    // False when the deadline passed before every shared holder (and any other exclusive holder) had left.
    // A limit beyond the clock's range waits as long as the clock allows.
    bool try_lock_for(std::chrono::milliseconds limit) EXCLUDES(mutex_) {
        auto const deadline = deadline_after(limit);
        MutexLock const lock(mutex_);
        while (writer_) {
            if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout && writer_) return false;
        }
        writer_ = true;
        while (shared_ != 0) {
            if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout && shared_ != 0) {
                writer_ = false;
                changed_.notify_all();
                return false;
            }
        }
        return true;
    }
    void unlock() EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        writer_ = false;
        changed_.notify_all();
    }

    // Written only while the gate is held exclusively, read while it is held (either way); never cleared.
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
    void set_closed() noexcept { closed_.store(true, std::memory_order_release); }

private:
    // now + limit without overflowing the clock's count: SHUTDOWNTIMEOUT comes from the configuration, and
    // an overflowing sum would lie in the past and fail the take at once.
    static std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
        using Clock = std::chrono::steady_clock;
        auto const now = Clock::now();
        if (limit <= std::chrono::milliseconds::zero()) return now;
        auto const room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        if (limit >= room) return Clock::time_point::max();
        return now + limit;
    }

    // Guards the count of shared holders and the exclusive taker's mark; changed_ wakes the waiters on them.
    Mutex mutex_;
    std::condition_variable_any changed_;
    int64_t shared_ GUARDED_BY(mutex_) = 0;
    // An exclusive taker holds the gate or waits for the shared holders to leave.
    bool writer_ GUARDED_BY(mutex_) = false;
    std::atomic<bool> closed_{false};
};

// The interface of every domain object: the server's own domain, configured extensions and the domains of
// remote servers.
class IDomain {
public:
    IDomain(IDomain const&) = delete;
    IDomain& operator=(IDomain const&) = delete;
    virtual ~IDomain() = default;

    // Whether the domain is enabled (ENABLED of its EXTENSIONS entry; always true for a remote domain).
    virtual bool is_valid() const = 0;
    virtual bool is_remote() const = 0;
    virtual bool is_host_extension() const = 0;
    virtual char const* name() const = 0;
    virtual bool is_auth_extension() const = 0;
    virtual void set_auth_extension(bool value) = 0;
    virtual std::string friendly_name() const = 0;
    virtual void set_friendly_name(char const* name) = 0;
    virtual void set_state(DomainState state) { state_.exchange(static_cast<uint8_t>(state)); }
    // The stored state; a configured domain answers Invalid while its last load result is an error.
    virtual DomainState state() const { return stored_state(); }

    // The state as stored, without the Invalid rule of state().
    DomainState stored_state() const noexcept { return static_cast<DomainState>(state_.load()); }

    ExtensionConfig* config_owner() const noexcept { return config_owner_; }
    RemoteDomain* remote_owner() const noexcept { return remote_owner_; }
    IExtensionProcess* process() const noexcept { return process_; }
    CallGate& call_gate() const noexcept { return call_gate_; }
    bool closed() const noexcept { return call_gate_.closed(); }

protected:
    // Throws what the TLS library's initialisation throws.
    IDomain(ExtensionConfig* config_owner, RemoteDomain* remote_owner, IExtensionProcess* process, DomainState initial)
        : state_(static_cast<uint8_t>(initial)), config_owner_(config_owner), remote_owner_(remote_owner),
          process_(process), tls_library_(SSL::OpenSslInit::instance()) {}

    void set_process(IExtensionProcess* process) noexcept { process_ = process; }

private:
    std::atomic<uint8_t> state_;
    ExtensionConfig* config_owner_;
    RemoteDomain* remote_owner_;
    IExtensionProcess* process_;
    mutable CallGate call_gate_;
    std::shared_ptr<SSL::OpenSslInit> tls_library_;
};

}  // namespace OrvixSrv
