// The event log of a service instance and of the service manager is the system log. Its entries can be sent to
// a socket of the caller's choice instead, in the system log's own datagram form.

#include "event_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Helper/environment.h"

namespace OrvixSrv {

namespace {

constexpr char kLogName[] = "OrvixSrv";
constexpr std::size_t kReportLength = 255;

// One datagram to the socket at `path`; dropped when it cannot be sent, like an entry of a log that is not there.
void send_to_socket(char const* path, int priority, std::string const& text) {
    sockaddr_un address{};
    if (std::strlen(path) >= sizeof address.sun_path) return;
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    int const channel = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (channel < 0) return;
    std::string const entry =
        "<" + std::to_string(priority) + ">" + kLogName + "[" + std::to_string(::getpid()) + "]: " + text;
    (void)::sendto(channel, entry.data(), entry.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr const*>(&address),
                   sizeof address);
    ::close(channel);
}

}  // namespace

void write_event_log(std::string const& text, int severity) {
    int const priority = LOG_DAEMON | (severity >= 3 ? LOG_ERR : LOG_INFO);
    if (std::string const moved = Environment::get(kEventLogSocketVariable); !moved.empty()) {
        send_to_socket(moved.c_str(), priority, text);
        return;
    }
    syslog(priority, "%s", text.c_str());
}

void report_service_error(std::string const& operation, uint32_t code) {
    char buffer[kReportLength + 1];
    std::snprintf(buffer, sizeof buffer, "%s failed with error 0x%x", operation.c_str(), code);
    write_event_log(buffer, 3);
}

}  // namespace OrvixSrv
