/*
 * Numbers connections from a mutex-guarded shared counter, starting above its current value, and
 * instantiates the plain and TLS streams.
 */
#include "WebSrv/connection_stream.h"

#include "WebSrv/session_counters.h"

namespace OrvixWebSrv {

uint32_t next_socket_id() {
    SessionCounters& counters = session_counters();
    OrvixSrv::MutexLock const lock(counters.mutex);
    return ++counters.connections;
}

template class ConnectionStream<PlainSocket>;
template class ConnectionStream<TlsSocket>;

}  // namespace OrvixWebSrv
