// The subnets of the machine's IPv4 interface addresses, read from the system's interface list for every
// question: an address may come or go while discovery runs.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "discovery_host.h"

namespace OrvixSrv::Discovery {

namespace {

// 127.0.0.0/8 in host byte order.
constexpr uint32_t kLoopbackNetwork = 0x7F000000u;
constexpr uint32_t kLoopbackMask = 0xFF000000u;

bool read_ipv4(std::string const& text, uint32_t& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
    return true;
}

uint32_t ipv4_of(sockaddr const* address) {
    return ntohl(reinterpret_cast<sockaddr_in const*>(address)->sin_addr.s_addr);
}

}  // namespace

bool is_local_sender(std::string const& local, std::string const& sender) {
    uint32_t local_address = 0;
    uint32_t sender_address = 0;
    if (!read_ipv4(local, local_address) || !read_ipv4(sender, sender_address)) return false;
    if ((sender_address & kLoopbackMask) == kLoopbackNetwork) return true;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> const owner(list, &::freeifaddrs);
    for (ifaddrs const* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if (ipv4_of(entry->ifa_addr) != local_address) continue;
        uint32_t const mask = ipv4_of(entry->ifa_netmask);
        if ((sender_address & mask) == (local_address & mask)) return true;
    }
    return false;
}

}  // namespace OrvixSrv::Discovery
