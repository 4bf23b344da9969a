/*
 * Counts failed logins per user and per client address and blocks a key for a while once it has
 * failed too often. A caller builds the keys with make_lockout_keys, asks check before a login,
 * then reports the outcome through count_failure or clear_after_login. The records live in one map
 * under one mutex, with a size limit that record_for enforces when it adds a key. Times are
 * seconds of a steady clock, which tests or callers can replace through the constructor.
 */
#include "auth/login_lockout_table.h"

#include <algorithm>
#include <iterator>

#include "OrvixSrv/Time.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kUserKeyPrefix = "user:";
constexpr std::string_view kAddressKeyPrefix = "ip:";

int64_t steady_seconds() { return Timestamp::steady_now().seconds(); }

// An address that has failed no login for kAddressMemorySeconds starts afresh; a user's failures stay until
// its next successful login.
bool faded(std::string_view key, LockoutRecord const& record, int64_t now) {
    return key.starts_with(kAddressKeyPrefix) && now - record.last_failure > LoginLockoutTable::kAddressMemorySeconds;
}

}  // namespace

// A continuation byte never starts a character, so a cut never splits one.
std::size_t utf8_prefix_length(std::string_view text, std::size_t count) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        // The cut falls at the start of the first character beyond the count. For "aéb" (four
        // bytes) and a count of 2, the byte after "é" is skipped and "b" at offset 3 ends the
        // prefix, so 3 is returned.
        if (characters == count) return at;
        ++characters;
    }
    return text.size();
}

LoginLockoutTable::LoginLockoutTable() : clock_(&steady_seconds) {}

LoginLockoutTable::LoginLockoutTable(Clock clock) : clock_(clock ? std::move(clock) : Clock(&steady_seconds)) {}

LockoutCheck LoginLockoutTable::check(std::vector<std::string> const& keys) {
    LockoutCheck result;
    int64_t const at = now();
    MutexLock const lock(mutex_);
    for (std::string const& key : keys) {
        auto const found = records_.find(key);
        if (found == records_.end()) continue;
        if (faded(key, found->second, at)) {
            records_.erase(found);
            continue;
        }
        LockoutRecord& record = found->second;
        // Asking keeps a record from counting as idle, but it does not touch last_failure, so an
        // address still fades on time.
        record.last_seen = at;
        if (at < record.blocked_until) result.allowed = false;
        if (record.marked) result.marked = true;
        // The mark is handed out once: the first check that sees it also clears it. The loop runs
        // on after a blocked key so that the marks of the remaining keys are collected too.
        record.marked = false;
    }
    return result;
}

void LoginLockoutTable::count_failure(std::vector<std::string> const& keys) {
    int64_t const at = now();
    MutexLock const lock(mutex_);
    for (std::string const& key : keys) {
        LockoutRecord& record = record_for(key, at);
        ++record.failures;
        record.last_failure = at;
        if (record.failures >= kBlockingFailures) {
            // The block lasts as many seconds as there are failures, up to the cap. If 20 failures
            // are past the threshold and below the cap, the 20th at second 1000 blocks until 1020,
            // and at 1020 itself check allows the key again.
            record.blocked_until = at + std::min(record.failures, kLongestBlockSeconds);
        }
        // Equality, not "at least", sets the mark only on the failure that reaches the threshold
        // and not on the later ones.
        if (record.failures == kBlockingFailures) record.marked = true;
    }
}

void LoginLockoutTable::clear_after_login(std::vector<std::string> const& keys) {
    MutexLock const lock(mutex_);
    for (std::string const& key : keys) {
        // Address records stay, so one successful login does not wipe out the failures counted for
        // other users from the same address.
        if (key.starts_with(kUserKeyPrefix)) records_.erase(key);
    }
}

std::optional<LockoutRecord> LoginLockoutTable::find(std::string const& key) const {
    MutexLock const lock(mutex_);
    auto const found = records_.find(key);
    if (found == records_.end()) return std::nullopt;
    return found->second;
}

std::size_t LoginLockoutTable::size() const {
    MutexLock const lock(mutex_);
    return records_.size();
}

// Takes no lock itself: the caller must hold mutex_ and keep holding it while it uses the returned
// reference.
LockoutRecord& LoginLockoutTable::record_for(std::string const& key, int64_t now) {
    if (auto const found = records_.find(key); found != records_.end()) {
        if (faded(key, found->second, now)) found->second = LockoutRecord();
        found->second.last_seen = now;
        return found->second;
    }
    // Room is made only when a new key meets a full table. Idle records go first in one sweep, and
    // only if that is not enough are the least recently seen removed one by one.
    if (records_.size() >= kMaxRecords) {
        std::erase_if(records_, [now](auto const& entry) { return now - entry.second.last_seen > kMaxIdleSeconds; });
        while (records_.size() >= kMaxRecords) {
            // The first of the least recently seen, in key order among equals.
            auto const oldest = std::min_element(records_.begin(), records_.end(), [](auto const& a, auto const& b) {
                return a.second.last_seen < b.second.last_seen;
            });
            records_.erase(oldest);
        }
    }
    LockoutRecord& made = records_[key];
    made.last_seen = now;
    return made;
}

std::vector<std::string> make_lockout_keys(std::pair<std::string, std::string> const& user,
                                           std::string_view client_address) {
    // The user pair "corp" and "ann" gives "user:corp::ann". The length limit counts characters
    // and includes the prefix, so very long names that agree up to the cut share one record.
    std::string user_key = std::string(kUserKeyPrefix) + user.first + "::" + user.second;
    user_key.resize(utf8_prefix_length(user_key, kLockoutUserKeyLength));
    std::vector<std::string> keys;
    keys.push_back(std::move(user_key));
    if (!client_address.empty()) keys.push_back(std::string(kAddressKeyPrefix) + std::string(client_address));
    return keys;
}

}  // namespace OrvixSrv
