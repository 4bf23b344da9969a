#pragma once

// The last 100 one-time form hashes that pages reported back, process-wide, so that a second submission of
// the same form is recognised.

#include <cstdint>
#include <mutex>
#include <vector>

namespace OrvixSrv {

class ControlHashRing {
public:
    static constexpr std::size_t kSlots = 100;

    static ControlHashRing& instance();

    bool contains(int32_t hash);
    // True when the ring holds hash; otherwise records it in the next slot and answers false, under one
    // hold of the lock, so two callers reporting the same new hash cannot both get false.
    bool exists_or_record(int32_t hash);
    // A uniformly drawn number that the ring does not hold (compared as a signed 32-bit value).
    uint32_t new_hash();

private:
    ControlHashRing() = default;
    // A ring with fewer slots is reset to 100 zero slots, so on a fresh ring 0 counts as already seen.
    void ensure_slots();
    bool holds(int32_t hash) const;

    std::mutex lock_;  // guards slots_ and index_
    std::vector<int32_t> slots_;
    std::size_t index_ = 0;
};

}  // namespace OrvixSrv
