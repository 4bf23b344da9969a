#include "WebSrv/session_counters.h"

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

}  // namespace OrvixWebSrv
