#pragma once

// What the two web benchmarks share: their one option, the host behind our listener (the tests' fake host,
// which admits everyone and keeps its log entries to itself) with the limits of a deployed server, and the
// printing of the closing ratio line, and the accepting side of the bare peer servers.

#include <boost/asio.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_command_host.h"

namespace web_bench {

// Server threads on each side: our host's pool runs our listener and connections, the peer runs its own
// io_context on as many threads, so neither side has more cores to itself.
constexpr unsigned kServerThreads = 2;

// "--seconds N" (default 10); every other argument is refused. False when the command line is wrong.
inline bool parse_seconds(int argc, char** argv, int& seconds) {
    seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long const value = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 1 || value > 3600) return false;
            seconds = static_cast<int>(value);
        } else {
            return false;
        }
    }
    return true;
}

// The server configuration our listener reads: the limits a deployed server runs with, long waits so that no
// time-out ends a connection under load, and otherwise the keys' own defaults (no cache, no gzip, no entity
// tags), which is what the peer does too.
inline void configure(OrvixWebSrv::testing::FakeCommandHost& host) {
    host.set_number("MAXHTTPHEADERSIZE", 8192);
    host.set_number("MAXREQUESTSIZE", 1 << 20);
    host.set_number("MAXSESSIONS", -1);
    host.set_duration_ms("KEEP_ALIVE", 60000);
    host.set_duration_ms("SOCKET_TIMEOUT", 60000);
    host.advance_timestamp();
}

// One measured figure: ours or the peer's in one case; `valid` is false when the run did not do the work it
// should have (a wrong answer, errors), and `note` says why.
struct Figure {
    std::string case_name;
    double ours = 0.0;
    double peer = 0.0;
    bool valid = true;
    std::string note;
};

// The closing line: the smallest ratio ours/peer over the cases, or why there is none.
inline void print_ratio(std::vector<Figure> const& figures, char const* label = "ratio") {
    double smallest = std::numeric_limits<double>::infinity();
    for (Figure const& figure : figures) {
        if (!figure.valid || figure.peer <= 0.0) {
            std::printf("%s unavailable: %s: %s\n", label, figure.case_name.c_str(), figure.note.c_str());
            std::fflush(stdout);
            return;
        }
        smallest = std::min(smallest, figure.ours / figure.peer);
    }
    if (figures.empty()) {
        std::printf("%s unavailable: nothing ran\n", label);
    } else {
        std::printf("%s %.2f\n", label, smallest);
    }
    std::fflush(stdout);
}

// The peer's listener on a free loopback port, running its io_context on `threads` threads. Each connection
// gets a strand of its own, as Beast's servers do, and sends without waiting for acknowledgements (a body that
// goes out in several writes would be held back by Nagle's rule); `serve` takes it from there.
class PeerServer {
public:
    using tcp = boost::asio::ip::tcp;

    PeerServer(unsigned threads, std::function<void(tcp::socket)> serve)
        : serve_(std::move(serve)), acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        accept();
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~PeerServer() {
        io_.stop();
        for (std::thread& thread : threads_) thread.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept(boost::asio::make_strand(io_),
                               [this](boost::system::error_code error, tcp::socket socket) {
                                   if (!error) {
                                       socket.set_option(tcp::no_delay(true), error);
                                       serve_(std::move(socket));
                                   }
                                   accept();
                               });
    }

    std::function<void(tcp::socket)> serve_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

}  // namespace web_bench
