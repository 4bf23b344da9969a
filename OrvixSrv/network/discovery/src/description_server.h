#pragma once

// The minimal HTTP server of the description documents: one per endpoint URL of the server, listening on
// that URL's host at a port the system chooses, answering every request from the two texts it was made
// with. Built on the web library's minimal listener (WebSrv/http_server.h), which reads one request per
// connection and writes the answer.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "WebSrv/http_server.h"
#include "WebSrv/http_server_settings.h"
#include "WebSrv/tcp_connection.h"

namespace OrvixSrv::Discovery {

class DiscoveryTcpConnection : public OrvixWebSrv::TcpConnection {
public:
    DiscoveryTcpConnection(boost::asio::io_context& io_context, OrvixWebSrv::HttpServerSettings settings);
    ~DiscoveryTcpConnection() override;

    // The server's two texts, copied into the connection before it is started.
    void set_documents(std::string const& device_description, std::string const& service_description);

    // A request whose text holds "device_description" gets the device description, else one holding "scpd"
    // the service description, both as text/xml; any other gets the 500 answer with "Unexpected".
    void handle_request(OrvixWebSrv::RequestAnswer& answer, std::string const& request) override;
    // "Velmar HMI Server".
    std::string server_name() const override;

private:
    std::string device_description_;
    std::string service_description_;
};

class DiscoveryHttpServer : public OrvixWebSrv::HttpServer<DiscoveryTcpConnection> {
public:
    // Listens from construction (port 0: the system's choice) and accepts after start; throws the
    // listener's boost::system::system_error when the host cannot be bound.
    DiscoveryHttpServer(std::shared_ptr<boost::asio::io_context> io_context, OrvixWebSrv::HttpServerSettings settings,
                        std::string device_description, std::string service_description);
    ~DiscoveryHttpServer() override;

    // A server for the host (an IP literal without brackets) whose answers may be kept 1800 s.
    static std::shared_ptr<DiscoveryHttpServer> create(std::shared_ptr<boost::asio::io_context> io_context,
                                                       std::string const& host, uint16_t port,
                                                       std::string device_description, std::string service_description);

protected:
    void prepare_connection(std::shared_ptr<DiscoveryTcpConnection> const& connection) override;

private:
    std::string const device_description_;
    std::string const service_description_;
};

}  // namespace OrvixSrv::Discovery
