#pragma once

// The service manager's local web interface on 127.0.0.1 at the manager's web port, over the minimal HTTP
// listener of the web server library. It admits a browser by a token: the console token drawn at its start
// (which the manager prints on a terminal), or a one-time token of the token pipe ("OrvixServicePipe"), good
// once and for 300 seconds after its issue. Every request is answered 404 until the pages exist.
//
// For the pages: `SystemServiceHttpServer::check_token` is the token check, `service_manager` the manager the
// pages call (its state list, copy of the records and instance operations), and a connection reaches its server
// through `SystemServiceTcpConnection::server` (held weakly: the server may stop while an answer is written).

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "WebSrv/http_server.h"
#include "WebSrv/tcp_connection.h"

namespace OrvixSrv {

class ServiceNamedPipe;
class SystemService;
class SystemServiceHttpServer;

class SystemServiceTcpConnection : public OrvixWebSrv::TcpConnection {
public:
    static constexpr char kServerName[] = "Velmar HMI Server";

    using TcpConnection::TcpConnection;

    void handle_request(OrvixWebSrv::RequestAnswer& answer, std::string const& request) override;
    std::string server_name() const override { return kServerName; }

    // Set by the server before the connection is accepted.
    void attach(std::weak_ptr<SystemServiceHttpServer> server) { server_ = std::move(server); }
    // Empty once the server is gone.
    std::shared_ptr<SystemServiceHttpServer> server() const { return server_.lock(); }

private:
    std::weak_ptr<SystemServiceHttpServer> server_;
};

class SystemServiceHttpServer final : public OrvixWebSrv::HttpServer<SystemServiceTcpConnection> {
public:
    // Connections live at most this long.
    static constexpr int64_t kConnectionTimeoutMs = 30000;

    // Binds and listens on the address and port (a failure throws, naming the step); not started. With
    // `console_token` the server draws its own token (128 lower-case hexadecimal characters).
    static std::shared_ptr<SystemServiceHttpServer> create(std::string const& address, uint16_t port,
                                                           std::shared_ptr<boost::asio::io_context> io_context,
                                                           std::shared_ptr<ServiceNamedPipe> token_pipe,
                                                           SystemService* manager, bool console_token);

    SystemServiceHttpServer(std::shared_ptr<boost::asio::io_context> io_context,
                            OrvixWebSrv::HttpServerSettings settings, std::shared_ptr<ServiceNamedPipe> token_pipe,
                            SystemService* manager, bool console_token);

    // The console token, or a token of the token pipe issued no more than 300 seconds ago, which is used up.
    bool check_token(std::string const& token);
    // Empty when none was asked for.
    std::string const& console_token() const noexcept { return console_token_; }
    // Outlives the server.
    SystemService* service_manager() const noexcept { return manager_; }

protected:
    void prepare_connection(std::shared_ptr<SystemServiceTcpConnection> const& connection) override;

private:
    std::shared_ptr<ServiceNamedPipe> const token_pipe_;
    SystemService* const manager_;
    std::string console_token_;
};

}  // namespace OrvixSrv
