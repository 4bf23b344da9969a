#include "WebSrv/session_counters.h"

#include <utility>

namespace OrvixWebSrv {

struct SessionCounters::Place {
    enum class Where : uint8_t {
        Table,
        Beside,
        // Given back, refused or evicted: counted nowhere.
        Gone,
    };
    Where where = Where::Gone;
    // Serves a request or a WebSocket: in no wait list, and no one takes its place.
    bool busy = false;
    Place* previous = nullptr;
    Place* next = nullptr;
    SessionSlot::Evict evict;
};

namespace {

using Place = SessionCounters::Place;
using WaitList = SessionCounters::WaitList;

void push_back(WaitList& list, Place* place) noexcept {
    place->previous = list.last;
    place->next = nullptr;
    (list.last != nullptr ? list.last->next : list.first) = place;
    list.last = place;
    ++list.size;
}

void unlink(WaitList& list, Place* place) noexcept {
    (place->previous != nullptr ? place->previous->next : list.first) = place->next;
    (place->next != nullptr ? place->next->previous : list.last) = place->previous;
    place->previous = nullptr;
    place->next = nullptr;
    --list.size;
}

// The place that has waited longest leaves the table's count for good; its holder is told once the mutex is
// released, as its end takes the mutex too.
SessionSlot::Evict take_longest_waiting(WaitList& list) noexcept {
    Place* const victim = list.first;
    unlink(list, victim);
    victim->where = Place::Where::Gone;
    return std::exchange(victim->evict, nullptr);
}

}  // namespace

SessionCounters& session_counters() {
    static SessionCounters counters;
    return counters;
}

uint64_t open_session_count() {
    SessionCounters& counters = session_counters();
    OrvixSrv::MutexLock const lock(counters.mutex);
    return counters.seated + counters.beside.size;
}

SessionSlot::SessionSlot() noexcept = default;

SessionSlot::~SessionSlot() { release(); }

SessionSlot::SessionSlot(SessionSlot&& other) noexcept
    : place_(std::move(other.place_)), serving_(std::exchange(other.serving_, false)) {}

SessionSlot& SessionSlot::operator=(SessionSlot&& other) noexcept {
    if (this != &other) {
        release();
        place_ = std::move(other.place_);
        serving_ = std::exchange(other.serving_, false);
    }
    return *this;
}

SessionSlot SessionSlot::take(uint64_t limit, Evict evict) {
    auto place = std::make_unique<Place>();
    place->evict = std::move(evict);
    Evict victim;
    SessionCounters& counters = session_counters();
    {
        OrvixSrv::MutexLock const lock(counters.mutex);
        if (counters.seated < limit) {
            ++counters.seated;
            place->where = Place::Where::Table;
            push_back(counters.idle, place.get());
        } else if (counters.idle.size > 0 && limit > 0) {
            // A request that becomes whole here may take a place that serves nothing: the connection waits
            // beside the table for its head, and the longest waiting there gives way.
            if (counters.beside.size >= limit) victim = take_longest_waiting(counters.beside);
            place->where = Place::Where::Beside;
            push_back(counters.beside, place.get());
        } else {
            return SessionSlot();
        }
    }
    SessionSlot slot;
    slot.place_ = std::move(place);
    if (victim) victim();
    return slot;
}

bool SessionSlot::held() const noexcept {
    if (!place_) return false;
    SessionCounters& counters = session_counters();
    OrvixSrv::MutexLock const lock(counters.mutex);
    return place_->where != Place::Where::Gone;
}

SessionSlot::Serve SessionSlot::serve(uint64_t limit) {
    // A connection that is not counted (an extension process's) always serves.
    if (!place_ || serving_) return Serve::Seated;
    Evict victim;
    Serve result = Serve::Seated;
    SessionCounters& counters = session_counters();
    {
        OrvixSrv::MutexLock const lock(counters.mutex);
        Place* const place = place_.get();
        switch (place->where) {
        case Place::Where::Gone: return Serve::Evicted;
        case Place::Where::Table: unlink(counters.idle, place); break;
        case Place::Where::Beside:
            unlink(counters.beside, place);
            if (counters.seated < limit) {
                ++counters.seated;
            } else if (counters.idle.size > 0 && limit > 0) {
                victim = take_longest_waiting(counters.idle);
            } else {
                place->where = Place::Where::Gone;
                result = Serve::Refused;
            }
            if (result == Serve::Seated) place->where = Place::Where::Table;
            break;
        }
        place->busy = result == Serve::Seated;
    }
    serving_ = result == Serve::Seated;
    if (victim) victim();
    return result;
}

void SessionSlot::idle() {
    if (!place_ || !serving_) return;
    serving_ = false;
    SessionCounters& counters = session_counters();
    OrvixSrv::MutexLock const lock(counters.mutex);
    if (place_->where != Place::Where::Table) return;
    place_->busy = false;
    push_back(counters.idle, place_.get());
}

void SessionSlot::release() noexcept {
    if (!place_) return;
    {
        SessionCounters& counters = session_counters();
        OrvixSrv::MutexLock const lock(counters.mutex);
        Place* const place = place_.get();
        switch (place->where) {
        case Place::Where::Table:
            if (!place->busy) unlink(counters.idle, place);
            --counters.seated;
            break;
        case Place::Where::Beside: unlink(counters.beside, place); break;
        case Place::Where::Gone: break;
        }
        place->where = Place::Where::Gone;
    }
    // The eviction it holds (a weak reference to its connection) goes outside the mutex.
    place_.reset();
    serving_ = false;
}

}  // namespace OrvixWebSrv
