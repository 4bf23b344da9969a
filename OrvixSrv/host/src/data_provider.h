#pragma once

// How the server's own code reads configuration values through the host. The lookup itself joins with the
// configuration access of the host.

namespace OrvixSrv {

class IDataProvider {
public:
    IDataProvider() = default;
    IDataProvider(IDataProvider const&) = delete;
    IDataProvider& operator=(IDataProvider const&) = delete;
    virtual ~IDataProvider() = default;
};

}  // namespace OrvixSrv
