#pragma once

// Device addresses (a six-byte net id and a port) and their text forms, the request ranges that carry index
// group and offset, and the completion of a local net id by the local router's address.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "ZtPyxDll.h"

namespace OrvixPyx {

using NetId = std::array<uint8_t, 6>;

inline QelAddr make_qel_addr(NetId const& net_id, uint16_t port) {
    QelAddr address{};
    for (std::size_t i = 0; i < 6; ++i) address.netId[i] = net_id[i];
    address.port = port;
    return address;
}

inline NetId net_id_of(QelAddr const& address) {
    NetId net_id{};
    for (std::size_t i = 0; i < 6; ++i) net_id[i] = address.netId[i];
    return net_id;
}

// Six decimal numbers up to 255 joined by '.'; reading stops at a '.' after the sixth. Anything else (a
// leading '.', an empty part, another character, a number above 255, fewer than six numbers) gives six
// zeros, which callers take as "the local system".
NetId parse_qel_net_id(std::string_view text);
// The same into an address, whose port stays.
void parse_qel_net_id(std::string_view text, QelAddr& address);
// "192.168.1.5.1.1", or only the first four numbers ("192.168.1.5"); never the port.
std::string qel_addr_text(NetId const& net_id, bool first_four_only = false);
std::string qel_addr_text(QelAddr const& address, bool first_four_only = false);

// A net id whose first four bytes are all zero gets those of the local router's address (asked over a
// temporary port); bytes five and six stay. Without a router the net id stays as it is.
NetId resolve_local_net_id(NetId const& net_id);
// The same on a whole address, whose port stays: every request to a runtime goes to this address.
QelAddr resolve_local_address(QelAddr const& address);

// Inserts a normalised net-id text: an IPv4-style text (three '.') gets ".1.1"; a text that starts with
// "127.0.0.1" or "0.0.0.0" has that first occurrence replaced by `local_text`.
void add_route_net_id(std::set<std::string>& net_ids, std::string text, std::string const& local_text);

// The address of a read: three little-endian 32-bit words, the form of one sub-request of a sum read.
struct IndexRange {
    uint32_t index_group = 0;
    uint32_t index_offset = 0;
    uint32_t length = 0;
};

// The address of a read-write: four little-endian 32-bit words.
struct ReadWriteRange {
    uint32_t index_group = 0;
    uint32_t index_offset = 0;
    uint32_t read_length = 0;
    uint32_t write_length = 0;
};

}  // namespace OrvixPyx
