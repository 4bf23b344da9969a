#pragma once

// The SSDP message layer of one discovery instance: one UDP endpoint per announced interface address and one
// description server per endpoint URL of the server; NOTIFY ssdp:alive and ssdp:byebye announcements; every
// received M-SEARCH handed to the owner's handler, and the unicast replies the owner asks for; the data of
// the device and service description documents.
//
// Messages are HTTP-over-UDP texts: lines end with CR LF, a message with an empty line.
//
// Lock order: the owner's lock (the provider's), then the state lock. The handler is fixed at construction
// and runs with no lock of the Protocol held.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Helper/mutex.h"
#include "udp_endpoint.h"

namespace OrvixSrv::Discovery {

class DiscoveryHttpServer;

// (message, local address, sender address, sender port), as the endpoint's datagram handler.
using MSearchHandler = DatagramHandler;

// One state variable of the service description.
struct StateVariable {
    std::string name;
    std::string data_type;
    std::string default_value;
};

class Protocol : public std::enable_shared_from_this<Protocol> {
public:
    // Made only by std::make_shared. The device UUID derives from the working directory.
    explicit Protocol(MSearchHandler handler);
    Protocol(Protocol const&) = delete;
    Protocol& operator=(Protocol const&) = delete;

    // Opens the description servers and the UDP endpoints; announces nothing. Throws std::runtime_error
    // "the service type contains invalid characters" before changing anything, and the failure of a server
    // or an endpoint, after which those made before it stay open until stop.
    void start(std::vector<std::string> urls, std::shared_ptr<boost::asio::io_context> const& io_context,
               std::string const& service_type, std::string const& presentation, bool loopback, uint16_t ssdp_port)
        EXCLUDES(state_mutex_);
    // The byebye announcement, then every endpoint closed and every server stopped. The handler stays: a
    // stopped Protocol has no endpoint that could pass a datagram on, and a restarted one must answer again
    // (the owner's handler looks at the owner's own state).
    void stop() EXCLUDES(state_mutex_);

    // The four ssdp:alive messages on every endpoint; announced from then on.
    void send_alive() EXCLUDES(state_mutex_);
    // The four ssdp:byebye messages on every endpoint, only when announced.
    void send_byebye() EXCLUDES(state_mutex_);
    // The four unicast replies through the endpoint of `local_address` (none when no endpoint has it).
    void send_search_reply(std::string const& local_address, std::string const& sender_address, uint16_t sender_port,
                           std::string const& search_target) EXCLUDES(state_mutex_);
    // The endpoints' datagram handler: passes M-SEARCH datagrams to the owner's handler.
    void on_datagram(std::string const& message, std::string const& local_address, std::string const& sender_address,
                     uint16_t sender_port) const;

    // Take effect with the next start, which builds the documents.
    void add_state_variable(std::string const& name, std::string const& value, std::string const& data_type)
        EXCLUDES(state_mutex_);
    void clear_state_variables() EXCLUDES(state_mutex_);

    // "upnp:rootdevice", the device type URN and the service type URN, in this order.
    std::vector<std::string> notification_types() const EXCLUDES(state_mutex_);
    std::string const& uuid() const noexcept { return uuid_; }
    uint64_t version() const EXCLUDES(state_mutex_);
    std::string service_type() const EXCLUDES(state_mutex_);

    // The documents (description_documents.cpp).
    std::string device_description(std::string const& base_url) const EXCLUDES(state_mutex_);
    std::string service_description() const EXCLUDES(state_mutex_);
    std::string presentation_url(std::string const& base_url) const EXCLUDES(state_mutex_);
    static std::string const& device_description_path();

    // What start opened, in order.
    std::vector<std::shared_ptr<UdpEndpoint>> endpoints() const EXCLUDES(state_mutex_);
    std::vector<std::shared_ptr<DiscoveryHttpServer>> description_servers() const EXCLUDES(state_mutex_);
    // The base URL of the description server on the endpoint's address (the last one when several are);
    // empty when none is.
    std::string description_url_base(UdpEndpoint const& endpoint) const EXCLUDES(state_mutex_);

private:
    std::vector<std::string> notification_types_locked() const REQUIRES(state_mutex_);
    std::string device_description_locked(std::string const& base_url) const REQUIRES(state_mutex_);
    std::string service_description_locked() const REQUIRES(state_mutex_);
    std::string presentation_url_locked(std::string const& base_url) const REQUIRES(state_mutex_);
    std::string description_url_base_locked(UdpEndpoint const& endpoint) const REQUIRES(state_mutex_);
    void send_alive_on(UdpEndpoint& endpoint) REQUIRES(state_mutex_);
    // The four messages of one set, each with `head` before and `tail` after its NT and USN lines.
    void send_notify_set(UdpEndpoint& endpoint, std::string const& head, std::string const& middle,
                         std::string const& tail) REQUIRES(state_mutex_);

    mutable Mutex state_mutex_;
    std::vector<std::shared_ptr<UdpEndpoint>> endpoints_ GUARDED_BY(state_mutex_);
    std::vector<std::shared_ptr<DiscoveryHttpServer>> servers_ GUARDED_BY(state_mutex_);
    MSearchHandler const handler_;
    std::vector<StateVariable> state_variables_ GUARDED_BY(state_mutex_);
    std::string service_type_ GUARDED_BY(state_mutex_);
    std::string presentation_ GUARDED_BY(state_mutex_);
    uint64_t version_ GUARDED_BY(state_mutex_) = 0;
    std::string const uuid_;
    bool announced_ GUARDED_BY(state_mutex_) = false;
    uint16_t ssdp_port_ GUARDED_BY(state_mutex_) = 0;
};

}  // namespace OrvixSrv::Discovery
