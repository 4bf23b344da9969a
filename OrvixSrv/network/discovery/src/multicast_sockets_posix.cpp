/*
 * Opens two kinds of IPv4 UDP socket on a socket object of the caller: one bound to an interface
 * address, which sends its multicasts out through that interface, and one bound to a group
 * address, which receives the group's datagrams on one interface. Each failed step is thrown as a
 * boost::system::system_error naming that step. The socket then stays open if open had succeeded,
 * so closing it is up to the caller.
 */
#include "multicast_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ip/multicast.hpp>
#include <boost/system/system_error.hpp>

namespace OrvixSrv::Discovery {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

void check(boost::system::error_code const& error, char const* step) {
    if (error) throw boost::system::system_error(error, step);
}

}  // namespace

void open_interface_sender(udp::socket& socket, asio::ip::address_v4 const& address, uint16_t port, bool loopback) {
    boost::system::error_code error;
    udp::endpoint const local(address, port);
    socket.open(local.protocol(), error);
    check(error, "open");
    socket.set_option(asio::ip::multicast::outbound_interface(address), error);
    check(error, "set_option");
    socket.set_option(asio::ip::multicast::enable_loopback(loopback), error);
    check(error, "set_option");
    socket.bind(local, error);
    check(error, "bind");
}

void open_group_listener(udp::socket& socket, asio::ip::address_v4 const& group, uint16_t port,
                         asio::ip::address_v4 const& interface_address) {
    boost::system::error_code error;
    udp::endpoint const bound(group, port);
    socket.open(bound.protocol(), error);
    check(error, "open");
    // Must precede bind to have an effect; it lets listeners for several interfaces share one
    // group address and port.
    socket.set_option(asio::socket_base::reuse_address(true), error);
    check(error, "set_option");
    // Without this a socket receives the group's datagrams of every interface on which any socket of the
    // host is a member.
    int const only_own_memberships = 0;
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &only_own_memberships,
                     sizeof only_own_memberships) != 0) {
        check(boost::system::error_code(errno, boost::system::system_category()), "set_option");
    }
    // Bound to the group, not to the wildcard, so unicast datagrams to the same port are not
    // delivered here.
    socket.bind(bound, error);
    check(error, "bind");
    socket.set_option(asio::ip::multicast::join_group(group, interface_address), error);
    check(error, "set_option");
}

}  // namespace OrvixSrv::Discovery
