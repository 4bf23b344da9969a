/*
 * Asks the system for its own host name and the resolver for the canonical form of it; an empty
 * string or nullopt reports failure.
 */
#include "Helper/host_name.h"

#include <netdb.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace OrvixSrv::Net {

std::string host_name() {
    std::array<char, 256> name{};
    // One byte is held back from the call, so the zeroed array stays terminated even if the name
    // is cut short.
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    return std::string(name.data());
}

std::optional<std::string> fully_qualified_host_name() {
    std::string const name = host_name();
    if (name.empty()) {
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> canonical;
    // The name is copied out because freeaddrinfo releases it.
    if (found->ai_canonname != nullptr && found->ai_canonname[0] != '\0') {
        canonical = std::string(found->ai_canonname);
    }
    ::freeaddrinfo(found);
    return canonical;
}

}  // namespace OrvixSrv::Net
