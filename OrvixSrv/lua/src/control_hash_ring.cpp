/*
 * Finds and records hashes by a linear scan of a fixed array under one lock. A drawn hash is not
 * recorded, only a reported one. new_hash must not hold the lock, because contains takes it.
 */
#include "control_hash_ring.h"

#include <algorithm>

#include "Helper/random_source.h"

namespace OrvixSrv {

ControlHashRing& ControlHashRing::instance() {
    static ControlHashRing ring;
    return ring;
}

void ControlHashRing::ensure_slots() {
    if (slots_.size() < kSlots) {
        slots_.assign(kSlots, 0);
        index_ = 0;
    }
}

bool ControlHashRing::holds(int32_t hash) const {
    return std::find(slots_.begin(), slots_.end(), hash) != slots_.end();
}

bool ControlHashRing::contains(int32_t hash) {
    std::lock_guard<std::mutex> const hold(lock_);
    ensure_slots();
    return holds(hash);
}

bool ControlHashRing::exists_or_record(int32_t hash) {
    std::lock_guard<std::mutex> const hold(lock_);
    ensure_slots();
    if (holds(hash)) return true;
    // The first hash goes into slot 1; after slot 99 the index wraps to 0.
    index_ = (index_ + 1) % kSlots;
    slots_[index_] = hash;
    return false;
}

uint32_t ControlHashRing::new_hash() {
    for (;;) {
        uint32_t const drawn = RandomSource::instance().next_uint32();
        if (!contains(static_cast<int32_t>(drawn))) return drawn;
    }
}

}  // namespace OrvixSrv
