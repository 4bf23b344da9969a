#include "service_web_server.h"

#include <stdexcept>
#include <utility>

#include "Helper/secure_random.h"
#include "service_pipes.h"

namespace OrvixSrv {

namespace {

constexpr char kNotFound[] = "Not Found";
constexpr OrvixWebSrv::HttpResult kNotFoundStatus = 404;

}  // namespace

void SystemServiceTcpConnection::handle_request(OrvixWebSrv::RequestAnswer& answer, std::string const&) {
    std::string head;
    make_response_header(head, "text/plain", sizeof kNotFound - 1, "utf-8", {}, kNotFoundStatus);
    answer.response.assign(head.begin(), head.end());
    answer.response.insert(answer.response.end(), kNotFound, kNotFound + sizeof kNotFound - 1);
}

std::shared_ptr<SystemServiceHttpServer> SystemServiceHttpServer::create(
    std::string const& address, uint16_t port, std::shared_ptr<boost::asio::io_context> io_context,
    std::shared_ptr<ServiceNamedPipe> token_pipe, SystemService* manager, bool console_token) {
    OrvixWebSrv::HttpServerSettings settings(address, port);
    settings.timeout_ms = kConnectionTimeoutMs;
    settings.max_age = 0;
    return std::make_shared<SystemServiceHttpServer>(std::move(io_context), std::move(settings), std::move(token_pipe),
                                                     manager, console_token);
}

SystemServiceHttpServer::SystemServiceHttpServer(std::shared_ptr<boost::asio::io_context> io_context,
                                                 OrvixWebSrv::HttpServerSettings settings,
                                                 std::shared_ptr<ServiceNamedPipe> token_pipe, SystemService* manager,
                                                 bool console_token)
    : HttpServer(std::move(io_context), std::move(settings)), token_pipe_(std::move(token_pipe)), manager_(manager) {
    if (console_token && SSL::generate_random_hex(console_token_) != ErrorValue::SUCCESS) {
        throw std::runtime_error("no random bytes for the console token");
    }
}

bool SystemServiceHttpServer::check_token(std::string const& token) {
    if (token.empty()) return false;
    if (!console_token_.empty() && token == console_token_) return true;
    return token_pipe_ != nullptr && token_pipe_->tokens().take(token, ServiceNamedPipe::steady_seconds());
}

void SystemServiceHttpServer::prepare_connection(std::shared_ptr<SystemServiceTcpConnection> const& connection) {
    connection->attach(std::static_pointer_cast<SystemServiceHttpServer>(shared_from_this()));
}

}  // namespace OrvixSrv
