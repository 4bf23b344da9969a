#pragma once

// The UPnP/SSDP discovery service. The host creates it on demand from the DISCOVERY setting. So far the
// service keeps only its running state and its port; the announcements come with the network services.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

namespace OrvixSrv {

class ICommandHost;

class DiscoveryProvider {
public:
    static constexpr uint16_t kStandardPort = 1900;
    static constexpr uint16_t kAlternatePort = 1910;

    DiscoveryProvider() = default;
    // On the standard port at first.
    DiscoveryProvider(ICommandHost& /*host*/, std::string product_version,
                      std::shared_ptr<boost::asio::io_context> context)
        : product_version_(std::move(product_version)), context_(std::move(context)) {}
    DiscoveryProvider(DiscoveryProvider const&) = delete;
    DiscoveryProvider& operator=(DiscoveryProvider const&) = delete;

    void start() { running_.store(true); }
    void stop() { running_.store(false); }
    bool is_running() const noexcept { return running_.load(); }
    bool uses_alternate_port() const noexcept { return port_.load() != kStandardPort; }
    uint16_t port() const noexcept { return port_.load(); }
    // Moves the service to the alternate or the standard port; a stopped service starts again on it.
    void set_discovery_mode(bool alternate) {
        port_.store(alternate ? kAlternatePort : kStandardPort);
        if (!is_running()) start();
    }

private:
    std::string product_version_;
    std::shared_ptr<boost::asio::io_context> context_;
    std::atomic<bool> running_{false};
    std::atomic<uint16_t> port_{kStandardPort};
};

}  // namespace OrvixSrv
