#pragma once

// The process-wide table of failed login attempts that slows down password guessing. Every attempt names two
// keys (the user, and the client's address); a key that failed four times in a row blocks its logins for 4
// seconds, one second more with each further failure up to 30, and lets exactly one attempt through each
// block. A successful login clears its user's key; the address's key stays until the address has failed no
// login for kAddressMemorySeconds. The table lives in memory only.
//
// One mutex guards the records; every operation holds it only for its own work, so the caller never asks the
// authentication extension with the table locked.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"

namespace OrvixSrv {

struct LockoutRecord {
    // Consecutive failed logins of the key.
    int32_t failures = 0;
    // Set when failures reaches four; lets exactly one attempt through the block.
    bool marked = false;
    // Whole seconds of the monotonic clock before which the key's logins wait.
    int64_t blocked_until = 0;
    // Whole seconds of the monotonic clock of the last attempt that touched the record.
    int64_t last_seen = 0;
    // Whole seconds of the monotonic clock of the key's last failure.
    int64_t last_failure = 0;
};

// What an attempt may do: allowed when none of its keys is blocked; marked when a blocked key let this
// attempt through once.
struct LockoutCheck {
    bool allowed = true;
    bool marked = false;
};

class LoginLockoutTable {
public:
    // A new key arriving at a full table first drops the records idle for longer than kMaxIdleSeconds, then
    // the least recently seen ones until there is room: failures from many addresses cannot grow it further.
    static constexpr std::size_t kMaxRecords = 1000;
    static constexpr int64_t kMaxIdleSeconds = 3600;
    // The failure that starts blocking, and the longest block.
    static constexpr int32_t kBlockingFailures = 4;
    static constexpr int32_t kLongestBlockSeconds = 30;
    // How long an address keeps its failures after its last one. A success does not clear them: an address
    // that owns one account would lift its own block with that account's login between guesses. Fifteen
    // minutes is thirty times the longest block, so waiting for an address to be forgotten (then four
    // guesses and the marked one) is slower than guessing on at the blocked pace of one guess in 30 s; and
    // an address that many honest users share (a plant's gateway) does not carry a typo for hours.
    static constexpr int64_t kAddressMemorySeconds = 15 * 60;

    // Whole seconds of a monotonic clock.
    using Clock = std::function<int64_t()>;

    // On the steady clock.
    LoginLockoutTable();
    // On another clock (tests move it).
    explicit LoginLockoutTable(Clock clock);
    LoginLockoutTable(LoginLockoutTable const&) = delete;
    LoginLockoutTable& operator=(LoginLockoutTable const&) = delete;

    // Marks every record of the keys seen now; an attempt is allowed while no record is blocked, and one that
    // carries a mark takes it (so the next one does not).
    LockoutCheck check(std::vector<std::string> const& keys) EXCLUDES(mutex_);
    // One more failure for each key.
    void count_failure(std::vector<std::string> const& keys) EXCLUDES(mutex_);
    // After a successful login: forgets the user keys among the keys; an address key keeps its failures.
    void clear_after_login(std::vector<std::string> const& keys) EXCLUDES(mutex_);

    // A copy of the key's record; none when the key has no record.
    std::optional<LockoutRecord> find(std::string const& key) const EXCLUDES(mutex_);
    std::size_t size() const EXCLUDES(mutex_);

private:
    // The key's record, made (after eviction, when the table is full) when missing or when an address's
    // failures have faded; last_seen is now.
    LockoutRecord& record_for(std::string const& key, int64_t now) REQUIRES(mutex_);
    int64_t now() const { return clock_(); }

    Clock const clock_;
    mutable Mutex mutex_;
    std::map<std::string, LockoutRecord, std::less<>> records_ GUARDED_BY(mutex_);
};

// The byte length of the first `count` characters (code points) of a UTF-8 text: where to cut it.
std::size_t utf8_prefix_length(std::string_view text, std::size_t count);

// The longest user key, in characters (code points of its UTF-8 text), "user:" included.
inline constexpr std::size_t kLockoutUserKeyLength = 256;

// The keys of one attempt, in this order: "user:" + auth domain + "::" + name, cut to its first 256
// characters (a longer name is still one user); and, when the client's address is not empty, "ip:" + the
// address, uncut.
std::vector<std::string> make_lockout_keys(std::pair<std::string, std::string> const& user,
                                           std::string_view client_address);

}  // namespace OrvixSrv
