/*
 * Converts net ids between six bytes and dotted text, and fills in the local router's address
 * where the first four bytes are zero. Parsing reports failure as six zeros, which the resolving
 * functions then treat as local. The overloads for whole addresses go through the net id
 * functions, so both forms follow the same rules.
 */
#include "device_addresses.h"

#include <algorithm>

#include "pyx_ports.h"

namespace OrvixPyx {

NetId parse_qel_net_id(std::string_view text) {
    NetId net_id{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < 6; ++part) {
        std::size_t const end = std::min(text.find('.', at), text.size());
        // Also catches the empty part after a final '.': in '1.2.3.4.5.' the sixth part starts at
        // the text's end.
        if (end == at) return {};
        unsigned value = 0;
        for (std::size_t i = at; i < end; ++i) {
            char const c = text[i];
            if (c < '0' || c > '9') return {};
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Tested after each digit, so value never exceeds 2559 and a long run of digits cannot
            // overflow it.
            if (value > 255) return {};
        }
        net_id[part] = static_cast<uint8_t>(value);
        // Fewer than six numbers.
        if (end == text.size() && part < 5) return {};
        at = end + 1;
    }
    return net_id;
}

void parse_qel_net_id(std::string_view text, QelAddr& address) {
    NetId const net_id = parse_qel_net_id(text);
    std::copy(net_id.begin(), net_id.end(), address.netId);
}

std::string qel_addr_text(NetId const& net_id, bool first_four_only) {
    std::string text;
    std::size_t const count = first_four_only ? 4 : 6;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(net_id[i]);
    }
    return text;
}

std::string qel_addr_text(QelAddr const& address, bool first_four_only) {
    return qel_addr_text(net_id_of(address), first_four_only);
}

NetId resolve_local_net_id(NetId const& net_id) {
    if (net_id[0] != 0 || net_id[1] != 0 || net_id[2] != 0 || net_id[3] != 0) return net_id;
    TemporaryPort const port = open_temporary_port();
    if (port.port() == 0) return net_id;
    QelAddr local{};
    if (PyxGetLocalAddressEx(port.port(), &local) != 0) return net_id;
    NetId resolved = net_id;
    std::copy(local.netId, local.netId + 4, resolved.begin());
    return resolved;
}

QelAddr resolve_local_address(QelAddr const& address) {
    return make_qel_addr(resolve_local_net_id(net_id_of(address)), address.port);
}

void add_route_net_id(std::set<std::string>& net_ids, std::string text, std::string const& local_text) {
    if (std::count(text.begin(), text.end(), '.') == 3) text += ".1.1";
    for (std::string_view const prefix : {std::string_view("127.0.0.1"), std::string_view("0.0.0.0")}) {
        if (text.compare(0, prefix.size(), prefix) == 0) {
            text.replace(0, prefix.size(), local_text);
            break;
        }
    }
    net_ids.insert(std::move(text));
}

}  // namespace OrvixPyx
