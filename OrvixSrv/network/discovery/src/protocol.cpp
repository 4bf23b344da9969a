// The SSDP messages of one discovery instance and the servers and endpoints they go out through. The
// documents the servers answer with are in description_documents.cpp.

#include "protocol.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "Helper/data_directories.h"
#include "Helper/log.h"
#include "Helper/net_address.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "Helper/time_text.h"
#include "Helper/url.h"
#include "OrvixSrv/Time.h"
#include "description_server.h"
#include "discovery_host.h"
#include "discovery_texts.h"

namespace OrvixSrv::Discovery {

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kIPv4Wildcard[] = "0.0.0.0";
constexpr char kIPv6Wildcard[] = "[::]";

std::string line(std::string_view text) {
    std::string result(text);
    result += kLineEnd;
    return result;
}

bool allowed_service_type(std::string const& type) {
    return type.find_first_not_of(kServiceTypeCharacters) == std::string::npos;
}

// The first line of a datagram: up to the first LF, a CR before it kept.
std::string_view first_line(std::string_view message) { return message.substr(0, message.find('\n')); }

// The (NT or ST value, USN) pairs of one message set: the bare device first, then each notification type.
std::vector<std::pair<std::string, std::string>> message_set(std::string const& uuid,
                                                             std::vector<std::string> const& types) {
    // The bare device uses one string as both values; a type T gives (T, device::T). With the
    // three types of notification_types_locked a set thus has four pairs, which is where the four
    // messages of each announcement and reply come from.
    std::string const device = std::string(kUuidPrefix) + uuid;
    std::vector<std::pair<std::string, std::string>> set{{device, device}};
    for (std::string const& type : types) set.emplace_back(type, device + "::" + type);
    return set;
}

int64_t boot_id() { return Timestamp::now().seconds(); }

}  // namespace

Protocol::Protocol(MSearchHandler handler) : handler_(std::move(handler)), uuid_(working_directory_uuid()) {}

// Runs under the state lock in three stages: settle the URL and host lists, open a description
// server per URL, open a UDP endpoint per host. A search arriving on a fresh endpoint waits for
// this lock before it is answered, so it sees the complete lists. Servers and endpoints are only
// appended, so a restart needs a stop first, which empties both lists.
void Protocol::start(std::vector<std::string> urls, std::shared_ptr<boost::asio::io_context> const& io_context,
                     std::string const& service_type, std::string const& presentation, bool loopback,
                     uint16_t ssdp_port) {
    MutexLock const lock(state_mutex_);
    if (!allowed_service_type(service_type)) throw std::runtime_error(kInvalidServiceType);
    ssdp_port_ = ssdp_port;
    service_type_ = service_type;
    version_ = 1;
    presentation_ = presentation;

    std::set<std::string> const addresses = local_ipv4_addresses();
    urls = Net::endpoints_per_ipv4_host(urls);
    std::vector<std::string> hosts;
    hosts.reserve(urls.size());
    // One host per URL. These become the addresses of the UDP endpoints unless a wildcard replaces
    // the list below.
    for (std::string const& url : urls) hosts.push_back(Http::bracketed_host(Http::parse_url(url)));

    // The first wildcard URL stands for every non-loopback address of the host.
    auto const wildcard = std::find_if(urls.begin(), urls.end(), [](std::string const& url) {
        std::string const host = Http::bracketed_host(Http::parse_url(url));
        return host == kIPv4Wildcard || host == kIPv6Wildcard;
    });
    // Example: with local addresses A, B and loopback, and the URLs {wildcard, B}, the hosts
    // become A and B. The URLs become B's own one followed by a copy of the wildcard URL with A in
    // place of the wildcard, so B keeps the port it was given explicitly.
    if (wildcard != urls.end()) {
        // Copied first, because erase invalidates the iterator.
        std::string const any = *wildcard;
        urls.erase(wildcard);
        // From here the hosts come from the interface addresses alone. An explicit loopback URL
        // stays in urls and still gets a description server, but no UDP endpoint.
        hosts.clear();
        for (std::string const& address : addresses) {
            if (Net::is_loopback_address(address) != Net::kAddressNone) continue;
            hosts.push_back(address);
            bool const listed = std::any_of(urls.begin(), urls.end(), [&](std::string const& url) {
                return Http::bracketed_host(Http::parse_url(url)) == address;
            });
            if (listed) continue;
            std::string copy = any;
            // The wildcard host has one of the two spellings, so trying both saves telling them
            // apart.
            Strings::replace_first(copy, kIPv4Wildcard, address);
            Strings::replace_first(copy, kIPv6Wildcard, address);
            urls.push_back(std::move(copy));
        }
    }

    // The service document is the same for every server and is built once; the device document
    // depends on the URL and is built inside the loop. Both are fixed when a server is created, so
    // later state variables do not reach a running server.
    std::string const service = service_description_locked();
    for (std::string const& url : urls) {
        std::shared_ptr<DiscoveryHttpServer> server = DiscoveryHttpServer::create(
            io_context, Http::parse_url(url).host, 0, device_description_locked(url), service);
        server->start();
        // Listed only after its start succeeded. If start throws, this server is not in the list,
        // while the earlier ones are and get closed by stop.
        servers_.push_back(std::move(server));
    }

    // Every endpoint's handler holds the Protocol, and the Protocol holds the endpoints. This
    // cycle keeps both alive until stop takes the endpoints out of the list, so dropping the last
    // outside pointer does not end a started Protocol.
    std::shared_ptr<Protocol> const self = shared_from_this();
    for (std::string const& host : hosts) {
        auto endpoint = std::make_shared<UdpEndpoint>(
            [self](std::string const& message, std::string const& local, std::string const& sender, uint16_t port) {
                self->on_datagram(message, local, sender, port);
            },
            io_context, host, 0, ssdp_port_, kMulticastGroup, loopback);
        endpoint->start();
        endpoints_.push_back(std::move(endpoint));
    }
}

void Protocol::stop() {
    // Comes first because the byebye needs the endpoints still listed and open. It takes the state
    // lock itself, so it stands outside the locked block. A second stop finds nothing announced
    // and empty lists, and does nothing.
    send_byebye();
    std::vector<std::shared_ptr<UdpEndpoint>> endpoints;
    std::vector<std::shared_ptr<DiscoveryHttpServer>> servers;
    {
        MutexLock const lock(state_mutex_);
        endpoints.swap(endpoints_);
        servers.swap(servers_);
    }
    // Closed without the state lock: closing waits for a handler call in progress, and that call may be a
    // search answer waiting for this lock. Emptied lists already give such a late reply no endpoint.
    for (std::shared_ptr<UdpEndpoint> const& endpoint : endpoints) endpoint->close();
    for (std::shared_ptr<DiscoveryHttpServer> const& server : servers) server->stop();
}

// Takes no lock, since it reads only handler_, which is const from construction. The handler takes
// the owner's lock and then the state lock, so calling it with the state lock held would reverse
// the lock order and could deadlock.
void Protocol::on_datagram(std::string const& message, std::string const& local_address,
                           std::string const& sender_address, uint16_t sender_port) const {
    if (message.empty()) return;
    std::string_view const first = first_line(message);
    // The method may stand anywhere in the first line, but a datagram that names it only in a
    // later line is dropped.
    if (first.empty() || first.find(kSearchMethod) == std::string_view::npos) return;
    if (handler_) handler_(message, local_address, sender_address, sender_port);
}

// ---- Announcements and replies

void Protocol::send_alive() {
    MutexLock const lock(state_mutex_);
    for (std::shared_ptr<UdpEndpoint> const& endpoint : endpoints_) {
        if (endpoint) send_alive_on(*endpoint);
    }
    // Allows one byebye set later. Renewals just leave it true.
    announced_ = true;
}

// Builds the parts shared by the four messages once; only the NT and USN lines differ. LOCATION
// names the description server on the endpoint's own address, so the head has to be built per
// endpoint.
void Protocol::send_alive_on(UdpEndpoint& endpoint) {
    Log(Severity::Diagnostics, kLogSendingAlive, kServerDomain)
        << endpoint.address() << std::to_string(endpoint.local_port());
    std::string const port = std::to_string(ssdp_port_);
    std::string const head = line("NOTIFY * HTTP/1.1") + line(std::string("HOST: ") + kMulticastGroup + ":" + port) +
                             line("CACHE-CONTROL: max-age=" + std::to_string(kMaxAge)) +
                             line("LOCATION: " + description_url_base_locked(endpoint) + kDeviceDescriptionPath);
    // The extra line end makes the empty line that closes the message. send_notify_set adds none,
    // so every tail must bring its own.
    std::string const tail = line(kServerHeader) + line("BOOTID.UPNP.ORG: " + std::to_string(boot_id())) +
                             line(std::string("CONFIGID.UPNP.ORG: ") + kConfigId) +
                             line("SEARCHPORT.UPNP.ORG: " + port) + kLineEnd;
    send_notify_set(endpoint, head, "NTS: ssdp:alive", tail);
}

void Protocol::send_byebye() {
    MutexLock const lock(state_mutex_);
    // Without a preceding alive there is nothing to take back. The flag is cleared at the end, so
    // repeated calls send one set.
    if (!announced_) return;
    std::string const port = std::to_string(ssdp_port_);
    for (std::shared_ptr<UdpEndpoint> const& endpoint : endpoints_) {
        if (!endpoint) continue;
        std::string const head = line("NOTIFY * HTTP/1.1") + line(std::string("HOST: ") + kMulticastGroup + ":" + port);
        std::string const tail = line("BOOTID.UPNP.ORG: " + std::to_string(boot_id())) +
                                 line(std::string("CONFIGID.UPNP.ORG: ") + kConfigId) + kLineEnd;
        send_notify_set(*endpoint, head, "NTS: ssdp:byebye", tail);
    }
    announced_ = false;
}

// Each message is head, NT, the NTS line passed as `middle`, USN, tail. `middle` comes without a
// line end and gets it here, while head and tail must already contain theirs.
void Protocol::send_notify_set(UdpEndpoint& endpoint, std::string const& head, std::string const& middle,
                               std::string const& tail) {
    for (auto const& [type, usn] : message_set(uuid_, notification_types_locked())) {
        endpoint.send(head + line("NT: " + type) + line(middle) + line("USN: " + usn) + tail);
    }
}

void Protocol::send_search_reply(std::string const& local_address, std::string const& sender_address,
                                 uint16_t sender_port, std::string const& search_target) {
    Log(Severity::Diagnostics, kLogSendingMSearchReply, kServerDomain)
        << sender_address << std::to_string(sender_port) << search_target;
    MutexLock const lock(state_mutex_);
    for (std::shared_ptr<UdpEndpoint> const& endpoint : endpoints_) {
        // Compared as text, so local_address must be spelled as the endpoint spells it. After a
        // stop the list is empty and the call sends nothing.
        if (!endpoint || endpoint->address() != local_address) continue;
        std::string const head = line("HTTP/1.1 200 OK") + line("CACHE-CONTROL: max-age=" + std::to_string(kMaxAge)) +
                                 line("EXT: ") +
                                 line("LOCATION: " + description_url_base_locked(*endpoint) + kDeviceDescriptionPath) +
                                 line(kServerHeader) + line("ST: " + search_target);
        std::string const tail = line("DATE: " + Http::format_date(Timestamp::now().seconds())) +
                                 line("BOOTID.UPNP.ORG: " + std::to_string(boot_id())) +
                                 line(std::string("CONFIGID.UPNP.ORG: ") + kConfigId) +
                                 line("SEARCHPORT.UPNP.ORG: " + std::to_string(ssdp_port_)) + kLineEnd;
        for (auto const& [type, usn] : message_set(uuid_, notification_types_locked())) {
            endpoint->send_to(head + line("USN: " + usn) + tail, sender_address, sender_port);
        }
    }
}

// ---- State variables and what the documents and the search rule read

void Protocol::add_state_variable(std::string const& name, std::string const& value, std::string const& data_type) {
    MutexLock const lock(state_mutex_);
    // The struct puts the data type before the value, the parameters the other way round; keep the
    // swap when changing either.
    state_variables_.push_back(StateVariable{name, data_type, value});
}

void Protocol::clear_state_variables() {
    MutexLock const lock(state_mutex_);
    state_variables_.clear();
}

std::vector<std::string> Protocol::notification_types() const {
    MutexLock const lock(state_mutex_);
    return notification_types_locked();
}

// For callers that already hold the state lock, as start and the senders do; the public form takes
// it. Version 1 and service type S give "urn:", the vendor domain and ":service:S:1". The version
// must stay the last part, because search_is_answered compares it with the text after the last
// colon.
std::vector<std::string> Protocol::notification_types_locked() const {
    std::string const version = std::to_string(version_);
    return {kRootDevice, std::string("urn:") + kVendorDomain + ":device:Basic:" + version,
            std::string("urn:") + kVendorDomain + ":service:" + service_type_ + ":" + version};
}

uint64_t Protocol::version() const {
    MutexLock const lock(state_mutex_);
    return version_;
}

std::string Protocol::service_type() const {
    MutexLock const lock(state_mutex_);
    return service_type_;
}

std::vector<std::shared_ptr<UdpEndpoint>> Protocol::endpoints() const {
    MutexLock const lock(state_mutex_);
    // A copy, so the caller can walk it without the lock while a stop empties the original. Its
    // pointers keep closed endpoints alive as objects.
    return endpoints_;
}

std::vector<std::shared_ptr<DiscoveryHttpServer>> Protocol::description_servers() const {
    MutexLock const lock(state_mutex_);
    return servers_;
}

std::string Protocol::description_url_base(UdpEndpoint const& endpoint) const {
    MutexLock const lock(state_mutex_);
    return description_url_base_locked(endpoint);
}

std::string Protocol::description_url_base_locked(UdpEndpoint const& endpoint) const {
    std::string base;
    for (std::shared_ptr<DiscoveryHttpServer> const& server : servers_) {
        // No early exit: a later server on the same address replaces an earlier match.
        if (server && server->address_text() == endpoint.address()) base = server->base_url();
    }
    return base;
}

}  // namespace OrvixSrv::Discovery
