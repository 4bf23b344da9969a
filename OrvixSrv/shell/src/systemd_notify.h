#pragma once

// The service manager's messages to systemd, which starts it as a service of type notify: "READY=1" once it
// serves, "STOPPING=1" when it stops, "EXTEND_TIMEOUT_USEC=N" while a long stop goes on. systemd names its
// datagram socket in NOTIFY_SOCKET (a path, or an abstract name written with a leading '@') and sets
// INVOCATION_ID for every service it starts. The messages travel through systemd's library (libsystemd).

#include <string>

namespace OrvixSrv {

inline constexpr char kNotifySocketVariable[] = "NOTIFY_SOCKET";
inline constexpr char kInvocationIdVariable[] = "INVOCATION_ID";

// Both variables are set: the process runs as a systemd service.
bool started_by_systemd();

// One datagram with the text to the socket of NOTIFY_SOCKET; false when there is none or it could not be sent.
bool notify_systemd(std::string const& state);

}  // namespace OrvixSrv
