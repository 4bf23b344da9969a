// The trial bind of an endpoint before its listener is built.

#include "WebSrv/endpoint_probe.h"

#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "Helper/net_address.h"
#include "socket_errors.h"

namespace OrvixWebSrv {

namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;

// Decimal digits only and below 65536, else 0.
uint16_t port_number(std::string const& text) {
    // Five digits give at most 99999, so the sum below cannot overflow; 65536 to 99999 are turned
    // away at the end.
    if (text.empty() || text.size() > 5) return 0;
    uint32_t value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value < 65536 ? static_cast<uint16_t>(value) : 0;
}

std::optional<ip::tcp::endpoint> endpoint_of(std::string const& address, std::string const& port, bool ipv6_text,
                                             boost::asio::io_context& io, error_code& error) {
    std::string bare = address;
    // Brackets are removed for the literal parse only; the resolver further down gets the address
    // as it was given.
    if (ipv6_text) OrvixSrv::Net::strip_brackets(bare);
    error_code parse_error;
    ip::address const literal = ip::make_address(bare, parse_error);
    // A literal address needs no name lookup, and parse_error stays apart from `error` so that a
    // host name is not reported as a failure.
    if (!parse_error) return ip::tcp::endpoint(literal, port_number(port));

    ip::tcp::resolver resolver(io);
    ip::tcp::resolver::results_type const results =
        resolver.resolve(address, port, ip::tcp::resolver::address_configured, error);
    if (error) return std::nullopt;
    if (results.empty()) {
        // An empty result comes without an error of its own. Unless one is set here, the caller
        // would see no error and report the endpoint as usable.
        error = boost::asio::error::host_not_found;
        return std::nullopt;
    }
    // Only the first resolved address is tried.
    return results.begin()->endpoint();
}

// Every step a listener takes up to listening, each stopping at its first error.
void try_listen(ip::tcp::endpoint const& endpoint, bool ipv6_text, boost::asio::io_context& io, error_code& error) {
    ip::tcp::acceptor acceptor(io);
    if (acceptor.open(endpoint.protocol(), error)) return;
    if (acceptor.set_option(ip::tcp::acceptor::reuse_address(true), error)) return;
    // Lets an IPv6 socket take IPv4 connections too. The option has to be set before the bind.
    if (ipv6_text && acceptor.set_option(ip::v6_only(false), error)) return;
    if (acceptor.set_option(ip::tcp::acceptor::keep_alive(true), error)) return;
    if (acceptor.set_option(ip::tcp::no_delay(true), error)) return;
    if (acceptor.bind(endpoint, error)) return;
    if (acceptor.listen(ip::tcp::acceptor::max_listen_connections, error)) return;
    // The close releases the port for the real listener, and its own error must not turn a
    // successful trial into a failure. On the early returns the acceptor's destructor closes the
    // socket.
    error_code ignored;
    acceptor.close(ignored);
}

EndpointState state_of(error_code const& error, std::string const& address) {
    switch (socket_fault(error)) {
    case SocketFault::AccessDenied: return EndpointState::AccessDenied;
    case SocketFault::AddressInUse: return EndpointState::AddressInUse;
    default: break;
    }
    // On the loopback address every failure is taken for another program holding the port.
    if (address == "127.0.0.1") return EndpointState::AddressInUse;
    if (socket_fault(error) == SocketFault::AddressFamilyUnsupported) return EndpointState::AddressFamilyUnsupported;
    return EndpointState::SocketError;
}

}  // namespace

EndpointStatus probe_endpoint(std::string const& address, std::string const& port, boost::asio::io_context& io) {
    EndpointStatus status;
    bool const ipv6_text = OrvixSrv::Net::address_family(address) == OrvixSrv::Net::kAddressIPv6;
    error_code error;
    // When the address cannot be resolved, `error` is already set and the trial is skipped, so
    // both kinds of failure meet in the check below.
    if (std::optional<ip::tcp::endpoint> const endpoint = endpoint_of(address, port, ipv6_text, io, error))
        try_listen(*endpoint, ipv6_text, io, error);
    if (!error) return status;
    status.state = state_of(error, address);
    // The numeric code is kept only for the general state; the other states already name the
    // cause.
    if (status.state == EndpointState::SocketError) status.error = error.value();
    return status;
}

}  // namespace OrvixWebSrv
