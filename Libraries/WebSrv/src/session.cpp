/*
 * Extracts the host name to send as SNI from a URL, and instantiates the session templates for
 * both socket kinds.
 */
#include "session_impl.h"

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace OrvixWebSrv {

std::string sni_host_name(std::string_view url) {
    std::string_view host = url;
    if (auto const scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    // Cut before the '@' search, so that an '@' in the path or query is not taken for the end of
    // user information.
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto const at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.starts_with("[")) return std::string();  // an IPv6 address
    if (auto const colon = host.find(':'); colon != std::string_view::npos) {
        // More than one colon is a bare IPv6 address, one a port.
        if (host.find(':', colon + 1) != std::string_view::npos) return std::string();
        host = host.substr(0, colon);
    }
    boost::system::error_code error;
    boost::asio::ip::make_address(std::string(host), error);
    return error ? std::string(host) : std::string();
}

template class Session<PlainSocket>;
template class Session<TlsSocket>;
template class HttpSession<PlainSocket>;
template class HttpSession<TlsSocket>;
template class WebSocketSession<PlainSocket>;
template class WebSocketSession<TlsSocket>;

}  // namespace OrvixWebSrv
