// The messages go through systemd's own notification call, which knows the socket forms NOTIFY_SOCKET may name.

#include <systemd/sd-daemon.h>

#include "Helper/environment.h"
#include "systemd_notify.h"

namespace OrvixSrv {

bool started_by_systemd() {
    return !Environment::get(kNotifySocketVariable).empty() && !Environment::get(kInvocationIdVariable).empty();
}

bool notify_systemd(std::string const& state) {
    // 0 keeps NOTIFY_SOCKET for the later messages; a result above 0 says the message was sent.
    return sd_notify(0, state.c_str()) > 0;
}

}  // namespace OrvixSrv
