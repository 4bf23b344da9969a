#pragma once

// The two UDP sockets of an SSDP endpoint on one interface address, opened the way Linux delivers group
// traffic. A socket bound to a unicast address never sees datagrams sent to a group, so the listener binds
// the group address itself and takes only the traffic of the interface it joined on; the loopback of the
// host's own group datagrams is a property of the sending socket here, so it is set on the sender.
//
// Every failing step throws boost::system::system_error naming it ("open", "set_option", "bind").

#include <cstdint>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace OrvixSrv::Discovery {

// Bound to (address, port), its group datagrams leaving through the interface of `address`, looped back to
// this host's own group members when `loopback`.
void open_interface_sender(boost::asio::ip::udp::socket& socket, boost::asio::ip::address_v4 const& address,
                           uint16_t port, bool loopback);
// Bound to (group, port) beside other listeners of the same group and port, a member of the group on the
// interface of `interface_address` and on no other: a datagram that arrives on another interface is not
// delivered to it, even when another socket of the host joined the group there.
void open_group_listener(boost::asio::ip::udp::socket& socket, boost::asio::ip::address_v4 const& group, uint16_t port,
                         boost::asio::ip::address_v4 const& interface_address);

}  // namespace OrvixSrv::Discovery
