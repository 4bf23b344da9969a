#include "pyx_ports.h"

#include "Helper/mutex.h"
#include "ZtPyxDll.h"

namespace OrvixPyx {

namespace {

// Held around every PyxPortOpenEx and PyxPortCloseEx of the extension, and around nothing else.
OrvixSrv::Mutex g_port_mutex;

}  // namespace

int32_t open_pyx_port() {
    OrvixSrv::MutexLock lock(g_port_mutex);
    return PyxPortOpenEx();
}

void close_pyx_port(int32_t port) {
    if (port == 0) return;
    OrvixSrv::MutexLock lock(g_port_mutex);
    PyxPortCloseEx(port);
}

int32_t set_pyx_timeout(int32_t port, uint32_t milliseconds) { return PyxSyncSetTimeoutEx(port, milliseconds); }

TemporaryPort open_temporary_port() { return TemporaryPort(open_pyx_port()); }

}  // namespace OrvixPyx
