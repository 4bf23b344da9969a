/*
 * Asks the Net helpers for the machine's name and IPv4 addresses and replaces a failed query by a
 * fixed fallback, so callers need no error path.
 */
#include "discovery_host.h"

#include <exception>

#include "Helper/host_name.h"
#include "Helper/log.h"
#include "Helper/net_address.h"
#include "Helper/server_names.h"
#include "discovery_texts.h"

namespace OrvixSrv::Discovery {

std::string host_name() {
    try {
        std::string name = Net::host_name();
        return name.empty() ? std::string(kNoHostName) : name;
    } catch (std::exception const&) {
        return kNoHostName;
    }
}

std::set<std::string> local_ipv4_addresses() {
    std::set<std::string> addresses;
    try {
        addresses = Net::local_addresses(Net::kAddressIPv4);
    } catch (std::exception const&) {
        Log(Severity::Diagnostics, kLogHostNameResolveError, kServerDomain);
        addresses.clear();
    }
    addresses.insert(kIPv4Loopback);
    return addresses;
}

}  // namespace OrvixSrv::Discovery
