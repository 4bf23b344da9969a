#pragma once

// The addresses the server listens on, given as endpoint URL texts such as "http://0.0.0.0:1010" or
// "https://[::]:443", and the machine's own addresses. Nothing here throws or keeps state: a text that
// cannot be used gives an empty text, kind 0, false or an empty set.

#include <set>
#include <string>
#include <vector>

namespace OrvixSrv::Net {

// Address kinds, as results and as filters (kAddressNone filters for both families).
inline constexpr int kAddressNone = 0;
inline constexpr int kAddressIPv4 = 1;
inline constexpr int kAddressIPv6 = 2;

// "127.0.0.1", "::1" and "localhost": the hosts by which a browser on this machine reaches the server,
// for the web server's Origin check. Built on first use and never changed.
std::set<std::string> const& loopback_names();

// The host of an "http://" or "https://" endpoint (exact case) without brackets. An IPv6 host must be in
// brackets; a port must be decimal digits. User information is not recognised: "http://u@h:80" has "u@h".
std::string endpoint_host(std::string const& endpoint);
// kAddressIPv4 for the host "0.0.0.0", kAddressIPv6 for "::", else kAddressNone.
int wildcard_kind(std::string const& endpoint);
// The endpoint with its wildcard host replaced by the loopback address of the same family, so that a
// local browser can open it; other endpoints come back unchanged.
std::string wildcard_to_loopback(std::string const& endpoint);

// The kind of an IP address text. An IPv6 address may be in brackets; an IPv4 address in brackets is none.
int address_family(std::string address);
// Removes a leading '[' and then a final ']'. True when the text had no '[' or the ']' was there; on false
// the text has lost its '[' only.
bool strip_brackets(std::string& text);
// The kind of the loopback address: exactly "127.0.0.1" (unbracketed), "::1" or "::ffff:127.0.0.1".
// Other spellings and other addresses of 127.0.0.0/8 are not recognised.
int is_loopback_address(std::string address);
int is_loopback_endpoint(std::string const& endpoint);

// Discovery announces one endpoint per IPv4 host: keeps, in input order, the first endpoint of every host
// that is an IPv4 address or the IPv6 wildcard; host names and other IPv6 hosts are left out.
std::vector<std::string> endpoints_per_ipv4_host(std::vector<std::string> const& endpoints);

// The unicast addresses of the network interfaces that are up, without the loopback interface and the
// Teredo prefix "2001:0:", sorted byte-wise. `kind` selects a family; kAddressNone gives both.
std::set<std::string> local_addresses(int kind);

}  // namespace OrvixSrv::Net
