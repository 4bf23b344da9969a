/*
 * Puts the web server's plain and TLS listener classes behind the one IEndpointListener interface.
 * WebEndpointFactory::create picks the class at run time, and a template wrapper then passes each
 * call straight to the server it holds. Listeners from one factory share its codec, while the
 * io_context serves only the probe.
 */
#include "web_endpoint_factory.h"

#include <utility>

#include "WebSrv/endpoint_probe.h"
#include "WebSrv/server.h"
#include "requests/json_request_codec.h"

namespace OrvixSrv {

namespace {

template <class Server>
class WebEndpointListener final : public IEndpointListener {
public:
    explicit WebEndpointListener(std::shared_ptr<Server> server) : server_(std::move(server)) {}

    void start() override { server_->start(); }
    void stop_accepting() override { server_->stop_accepting(); }
    void stop(int64_t timeout_ms) override { server_->stop(timeout_ms); }
    std::size_t mark_sessions_for_closing(int32_t kind) override {
        // The interface carries the kind as a bare number and the cast checks nothing, so callers
        // must pass the value of a SessionKind.
        return server_->mark_sessions_for_closing(static_cast<OrvixWebSrv::SessionKind>(kind));
    }
    void set_oauth_origins(std::vector<std::string> const& origins) override { server_->set_oauth_origins(origins); }

private:
    std::shared_ptr<Server> server_;
};

template <class Server>
std::shared_ptr<IEndpointListener> make_listener(IOrvixSrvExtHost* host, std::string const& address,
                                                 std::string const& port,
                                                 std::shared_ptr<IRequestCodec const> const& codec) {
    // The wrapper's shared pointer keeps the server alive at least as long as the listener; the
    // host is a raw pointer that nothing here owns.
    return std::make_shared<WebEndpointListener<Server>>(std::make_shared<Server>(host, address, port, codec));
}

}  // namespace

WebEndpointFactory::WebEndpointFactory(IOrvixSrvExtHost* host, std::shared_ptr<boost::asio::io_context> io)
    : host_(host), io_(std::move(io)), codec_(std::make_shared<JsonRequestCodec const>()) {}

OrvixWebSrv::EndpointStatus WebEndpointFactory::probe(std::string const& address, std::string const& port) {
    // Dereferenced without a check, so the factory needs a non-null io_context.
    return OrvixWebSrv::probe_endpoint(address, port, *io_);
}

std::shared_ptr<IEndpointListener> WebEndpointFactory::create(bool tls, std::string const& address,
                                                              std::string const& port) {
    if (tls) return make_listener<OrvixWebSrv::TlsServer>(host_, address, port, codec_);
    return make_listener<OrvixWebSrv::PlainServer>(host_, address, port, codec_);
}

}  // namespace OrvixSrv
