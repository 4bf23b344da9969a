// Socket errors on Linux: the system's errno values. Only errors of the system category are errno values; the
// resolver's categories number their errors on their own and would otherwise be taken for them.

#include "socket_errors.h"

#include <cerrno>

namespace OrvixWebSrv {

SocketFault socket_fault(boost::system::error_code const& error) {
    if (error.category() != boost::system::system_category() && error.category() != boost::system::generic_category())
        return SocketFault::Other;
    switch (error.value()) {
    case EACCES: return SocketFault::AccessDenied;
    case EADDRINUSE: return SocketFault::AddressInUse;
    case EOPNOTSUPP:
    case EAFNOSUPPORT: return SocketFault::AddressFamilyUnsupported;
    default: return SocketFault::Other;
    }
}

}  // namespace OrvixWebSrv
