#pragma once

// Whether a listener could bind an endpoint: the endpoint start tries it before it builds the listener and
// reports the outcome in the endpoint's start record.

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>

namespace OrvixWebSrv {

enum class EndpointState : uint8_t {
    Started = 0,
    SocketError = 1,
    AddressFamilyUnsupported = 2,
    AddressInUse = 3,
    AccessDenied = 4,
    // Set by the endpoint start, never by the probe.
    Failed = 5,
};

// The start record of one endpoint.
struct EndpointStatus {
    EndpointState state = EndpointState::Started;
    // The socket error number, for SocketError only.
    int32_t error = 0;
    // Left empty and 0 by the probe; the endpoint start fills them where it needs to.
    std::string text;
    int32_t result = 0;
};

// Opens, configures, binds and closes a listening socket for the endpoint on `io`, as a listener would (with
// reuse-address on, so that a port whose last connections are still in TIME_WAIT counts as free; a port that
// another socket listens on still fails). An address text that is an IP address (IPv6 with or without
// brackets) is taken as it is, with a port text that is no decimal number below 65536 read as port 0; any
// other text is resolved together with the port. Never throws: every failure becomes a state.
EndpointStatus probe_endpoint(std::string const& address, std::string const& port, boost::asio::io_context& io);

}  // namespace OrvixWebSrv
