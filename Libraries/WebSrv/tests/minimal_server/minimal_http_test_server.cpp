// A minimal HTTP server for tests, on 127.0.0.1:
//
//   minimal_http_test_server [--port N] [--max-connections N] [--timeout-ms N]
//
// It writes "listening http://127.0.0.1:<port>" to stdout once it accepts, answers every request with status
// 200 and the text "ok <method> <target>" (Server "Velmar HMI Server"), except the target "/fail", whose
// handler gives no answer but the error text «say "no"», a line feed, a tab and «now», so that the client
// sees the connection's JSON error answer. SIGTERM or SIGINT stops the listener and ends with 0.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WebSrv/http_server.h"

namespace {

using OrvixWebSrv::HttpServer;
using OrvixWebSrv::HttpServerSettings;
using OrvixWebSrv::RequestAnswer;
using OrvixWebSrv::TcpConnection;

constexpr char kFailTarget[] = "/fail";
constexpr char kFailText[] = "say \"no\"\n\tnow";
constexpr unsigned kThreads = 4;

class EchoConnection final : public TcpConnection {
public:
    using TcpConnection::TcpConnection;

    void handle_request(RequestAnswer& answer, std::string const& request) override {
        std::string const line = request.substr(0, request.find("\r\n"));
        std::size_t const first = line.find(' ');
        std::size_t const second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
        std::string const method = line.substr(0, first);
        std::string const target =
            first == std::string::npos ? std::string() : line.substr(first + 1, second - first - 1);
        if (target == kFailTarget) {
            answer.error = kFailText;
            return;
        }
        std::string const body = "ok " + method + " " + target;
        std::string head;
        make_response_header(head, "text/plain", body.size(), "utf-8", {}, 200);
        answer.response.assign(head.begin(), head.end());
        answer.response.insert(answer.response.end(), body.begin(), body.end());
    }

    std::string server_name() const override { return "Velmar HMI Server"; }
};

bool read_number(char const* text, int64_t& out) {
    char* end = nullptr;
    long long const value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0') return false;
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    HttpServerSettings settings("127.0.0.1", 0);
    for (int i = 1; i < argc; ++i) {
        std::string const option = argv[i];
        int64_t value = 0;
        if (i + 1 >= argc || !read_number(argv[i + 1], value)) {
            std::cerr << "usage: minimal_http_test_server [--port N] [--max-connections N] [--timeout-ms N]\n";
            return 2;
        }
        ++i;
        if (option == "--port") {
            settings.port = static_cast<uint16_t>(value);
        } else if (option == "--max-connections") {
            settings.max_connections = value;
        } else if (option == "--timeout-ms") {
            settings.timeout_ms = value;
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }

    auto const io_context = std::make_shared<boost::asio::io_context>();
    std::shared_ptr<HttpServer<EchoConnection>> server;
    try {
        server = std::make_shared<HttpServer<EchoConnection>>(io_context, settings);
    } catch (std::exception const& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    boost::asio::signal_set signals(*io_context, SIGTERM, SIGINT);
    signals.async_wait([&](boost::system::error_code const&, int) {
        server->stop();
        io_context->stop();
    });
    server->start();
    std::cout << "listening " << server->base_url() << std::endl;

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < kThreads; ++i) threads.emplace_back([&] { io_context->run(); });
    io_context->run();
    for (std::thread& thread : threads) thread.join();
    return 0;
}
