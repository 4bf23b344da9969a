// A tracer attached to the process shows as a TracerPid other than 0 in /proc/self/status; SIGTRAP stops
// the process in it.

#include "debugger.h"

#include <csignal>
#include <fstream>
#include <string>

namespace OrvixSrv {

bool is_debugger_present() {
    std::ifstream status("/proc/self/status");
    constexpr char kKey[] = "TracerPid:";
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(kKey, 0) != 0) continue;
        std::size_t const digit = line.find_first_not_of(" \t", sizeof(kKey) - 1);
        return digit != std::string::npos && line[digit] >= '1' && line[digit] <= '9';
    }
    return false;
}

void break_into_debugger() { std::raise(SIGTRAP); }

}  // namespace OrvixSrv
