#pragma once

// Notifications from the storage extension to the host. The notifications join with the configuration
// access of the host.

namespace OrvixSrv {

class IStorageHost {
public:
    IStorageHost() = default;
    IStorageHost(IStorageHost const&) = delete;
    IStorageHost& operator=(IStorageHost const&) = delete;
    virtual ~IStorageHost() = default;
};

}  // namespace OrvixSrv
