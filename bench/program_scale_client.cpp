// The load client of bench/program_scale.sh, and the bare Boost.Beast WebSocket echo server it compares the
// real program with. One program, three modes:
//
//   program_scale_client echo-server [--threads N]
//       The peer: a Beast WebSocket echo server on a free port of 127.0.0.1 (asynchronous, a strand per
//       connection, permessage-deflate off, as its users write one) on N threads (default 2). Prints
//       "port P" and serves until its standard input closes.
//   program_scale_client websocket --port P --connections N --seconds S [--sources K] [--threads T] [--echo]
//       N WebSocket connections, spread over K loopback source addresses (127.0.0.2 ... ; default 8), each
//       sending a read of OrvixSrv.Config::PROJECTNAME, awaiting its answer and sending the next for S seconds
//       after all are open. The first answer of every connection is checked: it must carry the request's id
//       and a readValue and no error (with --echo: be the request itself). Prints one line:
//       "round_trips R rate X p50_us A p99_us B" or "INVALID: why".
//   program_scale_client hold --port P --connections N --pid PID [--sources K] [--echo]
//       Opens N connections, each through one checked round trip, then leaves them idle and reads the
//       resident memory of process PID before and after: "held N before_kib A after_kib B per_connection_kib C".
//
// Every connection sets TCP_NODELAY; the client's own threads (T, default 2) each run an I/O context of their
// own, so that a connection's handlers always run on one thread and the latency histogram needs no atomics.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "beast_echo_peer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr char kPath[] = "/";
constexpr char kSymbol[] = "OrvixSrv.Config::PROJECTNAME";
// Connections whose opening is in flight at once: a burst of thousands would overflow the listen queue.
constexpr std::size_t kOpeningAtOnce = 128;

// ---- The peer: a bare Beast WebSocket echo server

using bench_peer::BeastEchoConnection;

int run_echo_server(unsigned threads) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    tcp::endpoint const endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::function<void()> accept = [&] {
        acceptor.async_accept(asio::make_strand(io), [&](boost::system::error_code error, tcp::socket socket) {
            if (!error) {
                socket.set_option(tcp::no_delay(true), error);
                std::make_shared<BeastEchoConnection>(std::move(socket))->start();
            }
            accept();
        });
    };
    accept();
    std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    // Serves until the script closes our standard input.
    std::string line;
    while (std::getline(std::cin, line)) {}
    io.stop();
    for (std::thread& thread : pool) thread.join();
    return 0;
}

// ---- The load client

// Round-trip times in microseconds: exact below 1024, then 64 steps per power of two.
class Histogram {
public:
    void add(uint64_t micros) { ++counts_[index_of(micros)]; }
    void merge(Histogram const& other) {
        for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    }
    uint64_t total() const {
        uint64_t sum = 0;
        for (uint64_t count : counts_) sum += count;
        return sum;
    }
    // The smallest value at or above the given share of the samples.
    uint64_t percentile(double share) const {
        uint64_t const wanted = static_cast<uint64_t>(share * static_cast<double>(total()));
        uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen > wanted) return value_of(i);
        }
        return 0;
    }

private:
    static constexpr std::size_t kLinear = 1024;
    static std::size_t index_of(uint64_t v) {
        if (v < kLinear) return static_cast<std::size_t>(v);
        int const bits = 63 - __builtin_clzll(v);  // >= 10
        std::size_t const step = static_cast<std::size_t>((v >> (bits - 6)) & 63);
        return std::min(kLinear + static_cast<std::size_t>(bits - 10) * 64 + step, kSize - 1);
    }
    static uint64_t value_of(std::size_t index) {
        if (index < kLinear) return index;
        std::size_t const bits = (index - kLinear) / 64 + 10;
        std::size_t const step = (index - kLinear) % 64;
        return (uint64_t{1} << bits) + (static_cast<uint64_t>(step) << (bits - 6));
    }
    static constexpr std::size_t kSize = kLinear + 64 * 30;
    std::array<uint64_t, kSize> counts_{};
};

struct Options {
    unsigned short port = 0;
    std::size_t connections = 1;
    int seconds = 10;
    unsigned sources = 8;
    unsigned threads = 2;
    bool echo = false;
    long pid = 0;
};

class Run;

// One client connection: the opening handshake, then request, answer, request... while the run lasts.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::io_context& io, Run& run, Histogram& histogram, std::size_t index)
        : stream_(io), run_(run), histogram_(histogram), index_(index) {}

    void open(tcp::endpoint const& source, unsigned short port);
    void go() { send(); }
    asio::any_io_executor stream_executor() { return stream_.get_executor(); }
    void close() {
        boost::system::error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.next_layer().close(ignored);
    }

private:
    void send();
    void on_answer();
    void fail(std::string const& why);

    websocket::stream<tcp::socket> stream_;
    Run& run_;
    Histogram& histogram_;
    std::size_t index_;
    std::string request_;
    beast::flat_buffer answer_;
    uint64_t next_id_ = 1;
    bool checked_ = false;
    Clock::time_point sent_at_{};
};

class Run {
public:
    explicit Run(Options const& options) : options_(options), histograms_(options.threads) {
        for (unsigned i = 0; i < options.threads; ++i) ios_.push_back(std::make_unique<asio::io_context>(1));
    }

    // Opens every connection through one checked round trip; false (with the problem set) when one fails.
    bool open_all() {
        for (auto& io : ios_) guards_.emplace_back(asio::make_work_guard(*io));
        for (auto& io : ios_) threads_.emplace_back([&io] { io->run(); });
        for (std::size_t i = 0; i < options_.connections; ++i) {
            asio::io_context& io = *ios_[i % ios_.size()];
            connections_.push_back(std::make_shared<Connection>(io, *this, histograms_[i % ios_.size()], i));
        }
        std::size_t next = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        auto const limit = Clock::now() + std::chrono::seconds(60 + options_.connections / 100);
        while (next < connections_.size() || ready_ < connections_.size()) {
            while (next < connections_.size() && next - ready_ < kOpeningAtOnce && problem_.empty()) {
                // 127.0.0.2 onwards: a source address of its own per group, so that ten thousand
                // connections do not run out of the ephemeral ports of one address.
                uint32_t const address = (127u << 24) + 2 + static_cast<uint32_t>(next % options_.sources);
                tcp::endpoint const source(asio::ip::address_v4(address), 0);
                auto connection = connections_[next++];
                asio::post(connection->stream_executor(),
                           [connection, source, port = options_.port] { connection->open(source, port); });
            }
            if (!problem_.empty()) return false;
            if (!changed_.wait_until(lock, limit, [&] {
                    return !problem_.empty() || ready_ == connections_.size() ||
                           (next < connections_.size() && next - ready_ < kOpeningAtOnce);
                })) {
                problem_ = std::to_string(connections_.size() - ready_) + " connections not open in time";
                return false;
            }
        }
        return problem_.empty();
    }

    // Drives every open connection for the run's seconds; the round trips are counted after all opened.
    void drive() {
        deadline_ = Clock::now() + std::chrono::seconds(options_.seconds);
        started_ = Clock::now();
        for (auto const& connection : connections_) {
            asio::post(connection->stream_executor(), [connection] { connection->go(); });
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline_ + std::chrono::seconds(10),
                                 [&] { return !problem_.empty() || finished_ == connections_.size(); })) {
            problem_ = std::to_string(connections_.size() - finished_) + " connections without an answer at the end";
        }
        elapsed_ = std::chrono::duration<double>(Clock::now() - started_).count();
    }

    void stop() {
        for (auto const& connection : connections_) {
            asio::post(connection->stream_executor(), [connection] { connection->close(); });
        }
        guards_.clear();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

    Options const& options() const { return options_; }
    bool measuring() const { return measuring_.load(std::memory_order_relaxed); }
    void set_measuring(bool on) { measuring_.store(on); }
    Clock::time_point deadline() const { return deadline_; }
    void ready() { step(ready_); }
    void finished() { step(finished_); }
    void fail(std::string const& why) {
        {
            std::lock_guard<std::mutex> const lock(mutex_);
            if (problem_.empty()) problem_ = why;
        }
        changed_.notify_all();
    }
    std::string problem() {
        std::lock_guard<std::mutex> const lock(mutex_);
        return problem_;
    }
    Histogram merged() const {
        Histogram all;
        for (Histogram const& histogram : histograms_) all.merge(histogram);
        return all;
    }
    double elapsed() const { return elapsed_; }

private:
    void step(std::size_t& counter) {
        {
            std::lock_guard<std::mutex> const lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    }

    Options options_;
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::vector<Histogram> histograms_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::atomic<bool> measuring_{false};
    Clock::time_point deadline_{};
    Clock::time_point started_{};
    double elapsed_ = 0.0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t ready_ = 0;
    std::size_t finished_ = 0;
    std::string problem_;

    friend class Connection;
};

void Connection::fail(std::string const& why) { run_.fail("connection " + std::to_string(index_) + ": " + why); }

void Connection::open(tcp::endpoint const& source, unsigned short port) {
    tcp::socket& socket = stream_.next_layer();
    boost::system::error_code error;
    socket.open(tcp::v4(), error);
    if (!error) socket.bind(source, error);
    if (error) return fail("bind " + source.address().to_string() + ": " + error.message());
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [self = shared_from_this(), port](boost::system::error_code connected) {
                             if (connected) return self->fail("connect: " + connected.message());
                             boost::system::error_code ignored;
                             self->stream_.next_layer().set_option(tcp::no_delay(true), ignored);
                             // No compression asked of either server: the browsers' panel reads small texts.
                             websocket::permessage_deflate off;
                             off.client_enable = false;
                             self->stream_.set_option(off);
                             self->stream_.async_handshake(
                                 "127.0.0.1:" + std::to_string(port), kPath, [self](beast::error_code handshake) {
                                     if (handshake) return self->fail("handshake: " + handshake.message());
                                     self->send();
                                 });
                         });
}

void Connection::send() {
    request_ = R"({"requestType":"ReadWrite","id":)" + std::to_string(next_id_) + R"(,"commands":[{"symbol":")" +
               kSymbol + R"("}]})";
    stream_.text(true);
    sent_at_ = Clock::now();
    stream_.async_write(asio::buffer(request_), [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (error) return self->fail("write: " + error.message());
        self->stream_.async_read(self->answer_, [self](beast::error_code read, std::size_t) {
            if (read) return self->fail("read: " + read.message());
            self->on_answer();
        });
    });
}

// The answer to the request in flight: the first one of each connection is checked, and it makes the
// connection ready; later ones are counted while the run measures.
void Connection::on_answer() {
    Clock::time_point const now = Clock::now();
    std::string const text = beast::buffers_to_string(answer_.data());
    answer_.consume(answer_.size());
    if (!checked_) {
        if (run_.options().echo) {
            if (text != request_) return fail("the echo differs: " + text.substr(0, 200));
        } else {
            std::string const id = "\"id\":" + std::to_string(next_id_);
            if (text.find(id) == std::string::npos || text.find("\"readValue\"") == std::string::npos ||
                text.find("\"error\"") != std::string::npos) {
                return fail("the first answer is not the read's: " + text.substr(0, 300));
            }
        }
        checked_ = true;
        ++next_id_;
        run_.ready();
        return;
    }
    if (now > run_.deadline()) return run_.finished();
    histogram_.add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at_).count()));
    ++next_id_;
    send();
}

// The resident set of a process in KiB, from /proc; 0 when it cannot be read.
long resident_kib(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

bool parse(int argc, char** argv, int first, Options& options) {
    for (int i = first; i < argc; ++i) {
        std::string const name = argv[i];
        if (name == "--echo") {
            options.echo = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        char* end = nullptr;
        long const value = std::strtol(argv[++i], &end, 10);
        if (end == argv[i] || *end != '\0' || value < 0) return false;
        if (name == "--port" && value > 0 && value < 65536) {
            options.port = static_cast<unsigned short>(value);
        } else if (name == "--connections" && value >= 1 && value <= 100000) {
            options.connections = static_cast<std::size_t>(value);
        } else if (name == "--seconds" && value >= 1 && value <= 3600) {
            options.seconds = static_cast<int>(value);
        } else if (name == "--sources" && value >= 1 && value <= 250) {
            options.sources = static_cast<unsigned>(value);
        } else if (name == "--threads" && value >= 1 && value <= 64) {
            options.threads = static_cast<unsigned>(value);
        } else if (name == "--pid" && value > 0) {
            options.pid = value;
        } else {
            return false;
        }
    }
    return options.port != 0;
}

int run_websocket(Options const& options) {
    Run run(options);
    if (!run.open_all()) {
        std::printf("INVALID: %s\n", run.problem().c_str());
        run.stop();
        return 1;
    }
    run.drive();
    run.stop();
    std::string const problem = run.problem();
    if (!problem.empty()) {
        std::printf("INVALID: %s\n", problem.c_str());
        return 1;
    }
    Histogram const all = run.merged();
    std::printf("round_trips %llu rate %.0f p50_us %llu p99_us %llu\n", static_cast<unsigned long long>(all.total()),
                static_cast<double>(all.total()) / run.elapsed(), static_cast<unsigned long long>(all.percentile(0.5)),
                static_cast<unsigned long long>(all.percentile(0.99)));
    return 0;
}

// Waits until the resident set stops growing (three readings 200 ms apart within 1%), at most 10 s.
long settled_kib(long pid) {
    long last = resident_kib(pid);
    int steady = 0;
    for (int i = 0; i < 50 && steady < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        long const now = resident_kib(pid);
        steady = std::labs(now - last) * 100 <= last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

int run_hold(Options const& options) {
    if (options.pid == 0) return 2;
    long const before = settled_kib(options.pid);
    Run run(options);
    bool const opened = run.open_all();
    long const after = opened ? settled_kib(options.pid) : 0;
    std::string const problem = run.problem();
    run.stop();
    if (!opened || !problem.empty() || before == 0 || after == 0) {
        std::printf("INVALID: %s\n", problem.empty() ? "the resident set could not be read" : problem.c_str());
        return 1;
    }
    std::printf("held %zu before_kib %ld after_kib %ld per_connection_kib %.1f\n", options.connections, before, after,
                static_cast<double>(after - before) / static_cast<double>(options.connections));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode == "echo-server") {
        unsigned threads = 2;
        if (argc == 4 && std::strcmp(argv[2], "--threads") == 0) threads = static_cast<unsigned>(std::atoi(argv[3]));
        if (threads < 1 || threads > 64 || (argc != 2 && argc != 4)) return 2;
        return run_echo_server(threads);
    }
    Options options;
    if ((mode == "websocket" || mode == "hold") && parse(argc, argv, 2, options)) {
        return mode == "websocket" ? run_websocket(options) : run_hold(options);
    }
    std::fprintf(stderr,
                 "usage: program_scale_client echo-server [--threads N]\n"
                 "       program_scale_client websocket --port P --connections N --seconds S [--sources K] "
                 "[--threads T] [--echo]\n"
                 "       program_scale_client hold --port P --connections N --pid PID [--sources K] [--echo]\n");
    return 2;
}
