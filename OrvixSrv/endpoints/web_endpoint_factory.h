#pragma once

// The real listeners of the server's endpoints: the configuration's endpoint interfaces over the web
// server's plain and TLS listeners and its trial bind. The host hands one to its configuration.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "OrvixSrv/Host.h"
#include "WebSrv/request_codec.h"
#include "config/endpoint_listeners.h"

namespace OrvixSrv {

class WebEndpointFactory final : public IEndpointFactory {
public:
    // `host` is what every listener and its connections work for; the probe runs on `io`.
    WebEndpointFactory(IOrvixSrvExtHost* host, std::shared_ptr<boost::asio::io_context> io);

    OrvixWebSrv::EndpointStatus probe(std::string const& address, std::string const& port) override;
    std::shared_ptr<IEndpointListener> create(bool tls, std::string const& address, std::string const& port) override;

private:
    IOrvixSrvExtHost* host_;
    std::shared_ptr<boost::asio::io_context> io_;
    // The request form of every listener this factory makes.
    std::shared_ptr<IRequestCodec const> codec_;
};

}  // namespace OrvixSrv
