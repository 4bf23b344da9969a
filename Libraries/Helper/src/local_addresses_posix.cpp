// The machine's own addresses from the interface list of the system.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <memory>
#include <string_view>

#include "Helper/net_address.h"

namespace OrvixSrv::Net {

namespace {

// Teredo tunnel addresses are not reachable as the server's own.
constexpr std::string_view kTeredoPrefix = "2001:0:";

// Up and with a working link, the state that an adapter's "operational status up" corresponds to.
constexpr unsigned kInterfaceUsable = IFF_UP | IFF_RUNNING;

}  // namespace

std::set<std::string> local_addresses(int kind) {
    std::set<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> const owner(list, &::freeifaddrs);

    std::array<char, INET6_ADDRSTRLEN> text{};
    for (ifaddrs const* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & kInterfaceUsable) != kInterfaceUsable ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        int const family = entry->ifa_addr->sa_family;
        if (family == AF_INET && kind != kAddressIPv6) {
            auto const* address = reinterpret_cast<sockaddr_in const*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size()) != nullptr) {
                addresses.emplace(text.data());
            }
        } else if (family == AF_INET6 && kind != kAddressIPv4) {
            auto const* address = reinterpret_cast<sockaddr_in6 const*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET6, &address->sin6_addr, text.data(), text.size()) != nullptr &&
                !std::string_view(text.data()).starts_with(kTeredoPrefix)) {
                addresses.emplace(text.data());
            }
        }
    }
    return addresses;
}

}  // namespace OrvixSrv::Net
