#pragma once

// The socket errors the endpoint start tells apart, read from the errors the sockets library reports.

#include <boost/system/error_code.hpp>

namespace OrvixWebSrv {

enum class SocketFault {
    // Any other error, those of name resolution included.
    Other,
    AccessDenied,
    AddressInUse,
    AddressFamilyUnsupported,
};

SocketFault socket_fault(boost::system::error_code const& error);

}  // namespace OrvixWebSrv
