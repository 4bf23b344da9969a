#pragma once

// What the discovery code asks of the machine: its name, its IPv4 addresses, and whether a sender of a search
// may be answered from one of them.

#include <set>
#include <string>

namespace OrvixSrv::Discovery {

// The host name the system reports; "NOHOSTNAME" when it gives none.
std::string host_name();
// The IPv4 addresses of the interfaces that are up (not the loopback interface), with "127.0.0.1" always
// among them; ordered byte-wise.
std::set<std::string> local_ipv4_addresses();

// Whether a search from `sender` that arrived on the interface address `local` may be answered: the sender
// is a loopback address (127.0.0.0/8), or it lies inside the subnet of an interface holding `local`. Texts
// that are no IPv4 addresses are never answered. Replies to any other address would let one datagram with
// a forged sender turn the server into a sender of traffic to hosts it has no business with.
bool is_local_sender(std::string const& local, std::string const& sender);

}  // namespace OrvixSrv::Discovery
