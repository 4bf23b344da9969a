/*
 * Tells whether a process is being traced, by fetching the text of its /proc status file and
 * looking there for a non-zero tracer ID.
 */
#include "Helper/debugger_check.h"

#include <fstream>
#include <sstream>
#include <string_view>

namespace OrvixSrv {

bool tracer_in_status(std::string const& status_text) {
    constexpr std::string_view kKey = "TracerPid:";
    std::istringstream lines(status_text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, kKey.size(), kKey) != 0) continue;
        std::string_view value(line);
        value.remove_prefix(kKey.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        // The kernel writes the ID in plain decimal, so "TracerPid:\t0" gives false and
        // "TracerPid:\t812" gives true.
        return !value.empty() && value.front() >= '1' && value.front() <= '9';
    }
    return false;
}

bool debugger_attached(uint64_t process_id) {
    if (process_id == 0) return false;
    std::ifstream status("/proc/" + std::to_string(process_id) + "/status");
    // A process that has already ended has no status file and counts as not traced.
    if (!status) return false;
    std::ostringstream text;
    text << status.rdbuf();
    return tracer_in_status(text.str());
}

}  // namespace OrvixSrv
