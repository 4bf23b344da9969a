#pragma once

// Whether a listener could bind an endpoint: the endpoint start tries it before it builds the listener and
// reports the outcome in the endpoint's start record.

#include <string>

#include <boost/asio/io_context.hpp>

#include "WebSrv/endpoint_status.h"

namespace OrvixWebSrv {

// Opens, configures, binds and closes a listening socket for the endpoint on `io`, as a listener would (with
// reuse-address on, so that a port whose last connections are still in TIME_WAIT counts as free; a port that
// another socket listens on still fails). An address text that is an IP address (IPv6 with or without
// brackets) is taken as it is, with a port text that is no decimal number below 65536 read as port 0; any
// other text is resolved together with the port. Never throws: every failure becomes a state.
EndpointStatus probe_endpoint(std::string const& address, std::string const& port, boost::asio::io_context& io);

}  // namespace OrvixWebSrv
