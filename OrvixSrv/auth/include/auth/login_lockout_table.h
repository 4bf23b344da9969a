#pragma once

// The process-wide table of failed login attempts that slows down password guessing. The login code keeps
// one record per client key in it, guards it with a mutex of its own and keeps it within the two limits.

#include <cstdint>
#include <map>
#include <string>

namespace OrvixSrv {

struct LockoutRecord {
    // Consecutive failed logins of the key.
    int32_t failures = 0;
    // Lets exactly one attempt through a block.
    bool marked = false;
    // Seconds of the monotonic clock.
    int64_t blocked_until = 0;
    int64_t last_seen = 0;
};

struct LoginLockoutTable {
    std::map<std::string, LockoutRecord> records;
    // When the table is full and a new key arrives, records idle for longer than max_idle_seconds go first,
    // then the least recently used ones until there is room.
    uint64_t max_records = 1000;
    uint64_t max_idle_seconds = 3600;
};

}  // namespace OrvixSrv
