// The event log of a service instance is the system log, where the service manager's entries go too.

#include "event_log.h"

#include <syslog.h>

namespace OrvixSrv {

void write_event_log(std::string const& text, int severity) {
    int const priority = severity >= 3 ? LOG_ERR : LOG_INFO;
    syslog(LOG_DAEMON | priority, "%s", text.c_str());
}

}  // namespace OrvixSrv
