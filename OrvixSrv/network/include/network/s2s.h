#pragma once

// The server-to-server service: the connections to remote servers whose domains this server serves. The
// host holds one by value and starts and stops it with the server; the connections come with the network
// services, so until then there is nothing to start or stop.

#include <memory>

#include <boost/asio/io_context.hpp>

namespace OrvixSrv {
class IOrvixSrvExtHost;
class ISymbolStorage;
}  // namespace OrvixSrv

namespace OrvixSrv::s2s {

class S2S {
public:
    S2S() = default;
    S2S(S2S const&) = delete;
    S2S& operator=(S2S const&) = delete;

    void start(IOrvixSrvExtHost& /*host*/, ISymbolStorage& /*symbols*/,
               std::shared_ptr<boost::asio::io_context> const& /*context*/) {}
    void stop() {}
};

}  // namespace OrvixSrv::s2s
