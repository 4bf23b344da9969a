#pragma once

// The server-to-server service: the connections to remote servers whose domains this server serves. The
// host holds one by value; the connections come with the network services.

namespace OrvixSrv::s2s {

class S2S {
public:
    S2S() = default;
    S2S(S2S const&) = delete;
    S2S& operator=(S2S const&) = delete;
};

}  // namespace OrvixSrv::s2s
