// A service instance writes its endpoint entries to the system log, where the service manager's own
// entries go, as information entries of the daemon facility.

#include "service_log.h"

#include <syslog.h>

#include <string>

namespace OrvixSrv {

void write_service_log(std::string_view text) {
    std::string const entry(text);
    syslog(LOG_DAEMON | LOG_INFO, "%s", entry.c_str());
}

}  // namespace OrvixSrv
