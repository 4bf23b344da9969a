#pragma once

// The UPnP/SSDP discovery service. The host creates it on demand from the DISCOVERY setting; the ports and
// the announcements come with the network services.

namespace OrvixSrv {

class DiscoveryProvider {
public:
    DiscoveryProvider() = default;
    DiscoveryProvider(DiscoveryProvider const&) = delete;
    DiscoveryProvider& operator=(DiscoveryProvider const&) = delete;
};

}  // namespace OrvixSrv
