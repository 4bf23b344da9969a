// SIGTRAP stops the process in the attached tracer.

#include "debugger.h"

#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "Helper/debugger_check.h"

namespace OrvixSrv {

bool is_debugger_present() { return debugger_attached(static_cast<uint64_t>(::getpid())); }

void break_into_debugger() { std::raise(SIGTRAP); }

}  // namespace OrvixSrv
