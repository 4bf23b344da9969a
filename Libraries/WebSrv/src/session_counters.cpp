#include "WebSrv/session_counters.h"

#include <utility>

namespace OrvixWebSrv {

SessionCounters& session_counters() {
    static SessionCounters counters;
    return counters;
}

uint64_t open_session_count() {
    SessionCounters& counters = session_counters();
    OrvixSrv::MutexLock const lock(counters.mutex);
    return counters.open_sessions;
}

SessionSlot::~SessionSlot() { release(); }

SessionSlot::SessionSlot(SessionSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}

SessionSlot& SessionSlot::operator=(SessionSlot&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

SessionSlot SessionSlot::take(uint64_t limit) {
    SessionSlot slot;
    SessionCounters& counters = session_counters();
    OrvixSrv::MutexLock const lock(counters.mutex);
    if (counters.open_sessions < limit) {
        ++counters.open_sessions;
        slot.held_ = true;
    }
    return slot;
}

void SessionSlot::release() noexcept {
    if (!std::exchange(held_, false)) return;
    SessionCounters& counters = session_counters();
    OrvixSrv::MutexLock const lock(counters.mutex);
    --counters.open_sessions;
}

}  // namespace OrvixWebSrv
