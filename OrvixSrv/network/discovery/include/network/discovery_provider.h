#pragma once

// The server's UPnP/SSDP discovery: it announces the endpoints of the running web server listeners on the
// local network and serves the device and service description documents. It follows the listeners through
// the web server's START_WEBSRV and STOP_WEBSRV log entries and restarts its announcements 3 seconds after
// their set changes. Two SSDP instances run: one for the loopback endpoints of the host itself, one for the
// endpoints other hosts reach.
//
// The host owns one while DISCOVERY is on: it makes it, starts it (the event subscription), switches it on
// with the SSDP port that DISCOVERY selects, stops it when DISCOVERY goes off or the port changes, and stops
// and releases it at shutdown while its pool still runs (stopping waits for sends that complete there).
// Every call may come from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace OrvixSrv {

class ICommandHost;

class DiscoveryProvider {
public:
    static constexpr uint16_t kStandardPort = 1900;
    static constexpr uint16_t kAlternatePort = 1910;

    class Impl;

    // On the standard port, not yet listening to the web server.
    DiscoveryProvider(ICommandHost& host, std::string product_version,
                      std::shared_ptr<boost::asio::io_context> context);
    // Stops and ends the event subscription.
    ~DiscoveryProvider();
    DiscoveryProvider(DiscoveryProvider const&) = delete;
    DiscoveryProvider& operator=(DiscoveryProvider const&) = delete;

    // Subscribes to the web server's events, once; throws HmiSrvException with the host's result when the
    // subscription fails.
    void start();
    // Switches discovery on with the standard or the alternate port, on the I/O context and after this call
    // has returned: the first announcement follows 3 seconds later. While it runs, the port only changes at
    // its next restart.
    void set_discovery_mode(bool alternate);
    // Withdraws the announcements and releases the SSDP instances; the listeners are still followed, so that
    // a later set_discovery_mode starts on the current ones. A mode change posted before the stop is void.
    void stop();
    // Announcing, or restarting after a change of the listeners.
    bool is_running() const;
    bool uses_alternate_port() const;
    uint16_t port() const;

    Impl& impl() const noexcept { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace OrvixSrv
