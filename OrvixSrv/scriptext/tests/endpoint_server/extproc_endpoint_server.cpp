// The extension-process endpoint as a program of its own, for the tests that drive it with real clients. It
// opens one endpoint on 127.0.0.1 with a free port and prints, as its first line,
//
//   listening ws://127.0.0.1:PORT token TOKEN
//
// then one line per callback of the endpoint: "connect", "message TEXT", "disconnect REASON", "error TEXT". It
// sends every message back to the client. It runs until its standard input ends.
//
//   extproc_endpoint_server [--max-messages N] [--max-header-size N]
//
// --max-messages sets the endpoint's limit of messages per second (default 1000); --max-header-size its
// largest upgrade-request header (default 8192, the server's MAXHTTPHEADERSIZE).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "scriptext/websocket_server.h"

namespace {

std::mutex output_mutex;

void say(std::string const& line) {
    std::lock_guard const lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class EchoConnection final : public OrvixSrv::IExtensionProcessConnection,
                             public std::enable_shared_from_this<EchoConnection> {
public:
    void on_message(std::string const& text) override {
        say("message " + text);
        if (auto const server = server_.lock()) server->send(text);
    }
    void on_disconnect(std::string const& reason) override { say("disconnect " + reason); }
    void on_connect() override { say("connect"); }
    void on_error(std::string const& text) override { say("error " + text); }
    std::shared_ptr<OrvixSrv::IExtensionProcessConnection> connection() override { return shared_from_this(); }

    std::weak_ptr<OrvixSrv::WebsocketServer> server_;
};

bool number_option(int argc, char** argv, int& at, char const* name, uint64_t& value) {
    if (std::strcmp(argv[at], name) != 0 || at + 1 >= argc) return false;
    char* end = nullptr;
    unsigned long long const parsed = std::strtoull(argv[at + 1], &end, 10);
    if (end == argv[at + 1] || *end != '\0') return false;
    value = parsed;
    ++at;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t max_messages = OrvixSrv::WebsocketServer::kMaxMessagesPerSecond;
    uint64_t max_header_size = 8192;
    for (int at = 1; at < argc; ++at) {
        if (!number_option(argc, argv, at, "--max-messages", max_messages) &&
            !number_option(argc, argv, at, "--max-header-size", max_header_size)) {
            std::fprintf(stderr, "usage: extproc_endpoint_server [--max-messages N] [--max-header-size N]\n");
            return 2;
        }
    }
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    auto const strand = boost::asio::make_strand(io);
    auto const connection = std::make_shared<EchoConnection>();
    std::shared_ptr<OrvixSrv::WebsocketServer> server;
    try {
        server = std::make_shared<OrvixSrv::WebsocketServer>(
            strand, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), connection.get(),
            static_cast<std::size_t>(max_header_size), max_messages);
    } catch (std::exception const& failure) {
        std::fprintf(stderr, "extproc_endpoint_server: %s\n", failure.what());
        work.reset();
        io.stop();
        runner.join();
        return 1;
    }
    connection->server_ = server;
    server->start();
    say("listening ws://127.0.0.1:" + std::to_string(server->port()) + " token " + server->token());

    std::string ignored;
    while (std::getline(std::cin, ignored)) {}
    server->stop();
    work.reset();
    // What the stop posted runs before the context runs dry.
    io.stop();
    runner.join();
    return 0;
}
