// Round trips to one node child, in one run: ours are requests through ExtensionContainerNode::on_request (the
// request encoded, sent over the local endpoint, answered by our own extension side with Echo, the answer
// decoded and copied back into the group); the peer is a bare Boost.Beast WebSocket client that sends the very
// JSON text our container sent to an echo socket the same child opens, which sends it straight back. The echo
// is the floor of a round trip to that process: the same connection kind, the same loopback, the same node.
//
//   extension_roundtrip_bench [--requests N]
//
// Both send one request at a time at 500 requests per second (below the endpoint's 1000 per second), in
// alternating blocks, N each (default 2000). Prints the median round trip of each and, last,
// `ratio <bare/ours>`. A run where an answer is missing, wrong or an error gives no ratio.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Helper/json_text.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "null_host.h"
#include "scratch_directory.h"
#include "scriptext/extension_container_node.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace OrvixSrv;

constexpr char kDomain[] = "BenchNode";
constexpr char kSdk[] = ORVIX_NODE_SDK_DIR;
constexpr auto kPace = 2ms;
constexpr int kBlock = 250;
constexpr int kWarmUp = 100;

// The child: our extension side with Echo, which also writes the first Echo request it is sent into
// "request.json", and an echo socket on a free 127.0.0.1 port, written into "echo.port" once it listens
// (both in the child's working directory).
std::string child_script() {
    return std::string(R"("use strict";
const fs = require("fs");
const net = require("net");
const { Extension } = require(")") +
           kSdk + R"(/index.js");
const ws = require(")" +
           kSdk + R"(/websocket.js");
const extension = new Extension();
extension.command("Echo", (command) => (command.writeValue === undefined ? null : command.writeValue));
const receive = extension.receive.bind(extension);
let saved = false;
extension.receive = (text) => {
  if (!saved && /"symbol":"([^"]*\.)?Echo"/.test(text)) {
    saved = true;
    fs.writeFileSync("request.json", text);
  }
  receive(text);
};
const echo = net.createServer((socket) => {
  socket.setNoDelay(true);
  let head = Buffer.alloc(0);
  let reader = null;
  socket.on("data", (chunk) => {
    if (reader === null) {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      const key = /sec-websocket-key:\s*(\S+)/i.exec(head.subarray(0, end).toString("latin1"));
      socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                   "Sec-WebSocket-Accept: " + ws.acceptKey(key ? key[1] : "") + "\r\n\r\n");
      reader = new ws.FrameReader();
      chunk = head.subarray(end + 4);
      if (chunk.length === 0) return;
    }
    for (const message of reader.push(chunk)) {
      if (message.opcode === ws.OP_TEXT) socket.write(ws.encodeFrame(ws.OP_TEXT, message.payload, false));
      else if (message.opcode === ws.OP_PING) socket.write(ws.encodeFrame(ws.OP_PONG, message.payload, false));
      else if (message.opcode === ws.OP_CLOSE) socket.end(ws.encodeFrame(ws.OP_CLOSE, message.payload, false));
    }
  });
  socket.on("error", () => {});
});
echo.listen(0, "127.0.0.1", () => fs.writeFileSync("echo.port", String(echo.address().port)));
extension.start();
)";
}

[[noreturn]] void fail(std::string const& text) {
    std::fprintf(stderr, "extension_roundtrip_bench: %s\n", text.c_str());
    std::exit(1);
}

Value json_of(std::string const& text) {
    Value parsed;
    if (parsed.parse_json(text.c_str(), text.size()).result() != ErrorValue::SUCCESS) fail("unreadable: " + text);
    return parsed;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 60s) {
    auto const deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string read_file(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The host's request object: one answer awaited at a time.
class Answer final : public IAsyncRequestResponse {
public:
    ResultPair command_done(Context const&, CommandGroup*, Command*) override { return ResultPair(ErrorValue::IGNORE); }
    ResultPair done(Context const&, CommandGroup*) override {
        std::lock_guard const lock(mutex_);
        answered_ = true;
        changed_.notify_all();
        return ResultPair();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        bool const answered = changed_.wait_for(lock, 10s, [this] { return answered_; });
        answered_ = false;
        return answered;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool answered_ = false;
};

class Ours {
public:
    explicit Ours(ExtensionContainerNode& container) : container_(container) {}

    // One Echo through the container; its time in microseconds.
    double round_trip(int number) {
        CommandGroup group(kDomain);
        Command& command = group.emplace("Echo");
        command.mapper()->set_mapping("Echo");
        std::string const value = R"({"sequence": )" + std::to_string(number) + R"(, "text": "a value to echo"})";
        Value const written = json_of(value);
        command.set_write_value(written);
        auto const began = Clock::now();
        ResultPair const sent = container_.on_request(Context(kDomain), &answer_, &group);
        if (sent.result() != ErrorValue::SUCCESS) fail("a request was not sent: " + std::to_string(int(sent.result())));
        if (!answer_.wait()) fail("a request was not answered");
        auto const ended = Clock::now();
        if (command.server_result() != ErrorValue::SUCCESS ||
            Json::to_string(command.read_value()) != Json::to_string(written)) {
            fail("Echo answered " + Json::to_string(command.read_value()));
        }
        return std::chrono::duration<double, std::micro>(ended - began).count();
    }

private:
    ExtensionContainerNode& container_;
    Answer answer_;
};

class Bare {
public:
    Bare(unsigned short port, std::string request) : stream_(context_), request_(std::move(request)) {
        tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), port);
        beast::get_lowest_layer(stream_).connect(endpoint);
        beast::get_lowest_layer(stream_).set_option(tcp::no_delay(true));
        stream_.handshake("127.0.0.1:" + std::to_string(port), "/");
        stream_.text(true);
    }

    double round_trip() {
        auto const began = Clock::now();
        stream_.write(asio::buffer(request_));
        buffer_.clear();
        stream_.read(buffer_);
        auto const ended = Clock::now();
        if (beast::buffers_to_string(buffer_.data()) != request_) fail("the echo socket answered otherwise");
        return std::chrono::duration<double, std::micro>(ended - began).count();
    }

private:
    asio::io_context context_;
    websocket::stream<tcp::socket> stream_;
    beast::flat_buffer buffer_;
    std::string request_;
};

// Runs `count` round trips at the pace, appending their times.
template <typename RoundTrip>
void paced(int count, std::vector<double>& times, RoundTrip round_trip) {
    auto next = Clock::now();
    for (int index = 0; index < count; ++index) {
        std::this_thread::sleep_until(next);
        next += kPace;
        times.push_back(round_trip());
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// Logs of the container go nowhere; the host pointer is process-wide.
Testing::NullHost& quiet_host() {
    static Testing::NullHost* const host = new Testing::NullHost;
    return *host;
}

}  // namespace

int main(int argc, char** argv) {
    int requests = 2000;
    for (int index = 1; index + 1 < argc; ++index) {
        if (std::string(argv[index]) == "--requests") requests = std::max(kBlock, std::atoi(argv[index + 1]));
    }

    File::testing::ScratchWorkingDirectory work;
    if (!work.valid()) fail("no scratch directory");
    std::string const directory = work / "extension";
    std::filesystem::create_directories(directory + "/dist");
    std::filesystem::create_directories(directory + "/node_modules");
    std::ofstream(directory + "/dist/main.js") << child_script();

    ExtHost host{&Testing::no_signing_key};
    Testing::seed_domain_or_abort(host, kServerDomain, server_schema_key("orvix:server"), Testing::kOpenSchema,
                                  R"({"MAXHTTPHEADERSIZE": 16384})");
    Testing::seed_domain_or_abort(host, kDomain, server_schema_key("orvix:benchnode"), Testing::kOpenSchema,
                                  R"({"extensionHostReloadAutomatically": false})");
    initialize_api(&quiet_host());
    Value entry = json_of(R"({"NAME": "BenchNode", "ENABLED": true})");
    entry.get_object().insert("PATH", Value(directory));
    auto const container = std::make_shared<ExtensionContainerNode>(GuardedDomainData(kDomain, entry), &host);
    Testing::add_online_domain(host, kDomain, container);
    if (container->load(&host, directory).result() != ErrorValue::SUCCESS) fail("the container did not load");
    if (container->init(Context(kDomain), json_of(R"({"absolutePath": "x"})")).result() != ErrorValue::SUCCESS) {
        fail("the container did not start");
    }
    if (!eventually([&] {
            return container->connection_state() == ExtensionContainerBase::kReady &&
                   container->state() == DomainState::Initialized;
        })) {
        fail("the node child did not get ready");
    }
    std::string const child_directory = work / kDomain;
    if (!eventually([&] { return !read_file(child_directory + "/echo.port").empty(); })) fail("no echo socket");

    Ours ours(*container);
    std::vector<double> ours_times;
    std::vector<double> bare_times;
    int sequence = 0;
    paced(kWarmUp, ours_times, [&] { return ours.round_trip(++sequence); });
    ours_times.clear();
    std::string const request = read_file(child_directory + "/request.json");
    if (request.empty()) fail("the child kept no request");
    Bare bare(static_cast<unsigned short>(std::stoi(read_file(child_directory + "/echo.port"))), request);
    paced(kWarmUp, bare_times, [&] { return bare.round_trip(); });
    bare_times.clear();

    for (int done = 0; done < requests; done += kBlock) {
        int const count = std::min(kBlock, requests - done);
        paced(count, ours_times, [&] { return ours.round_trip(++sequence); });
        paced(count, bare_times, [&] { return bare.round_trip(); });
    }
    double const ours_median = median(ours_times);
    double const bare_median = median(bare_times);
    std::printf("request bytes: %zu, requests: %d each at %lld per second\n", request.size(), requests,
                static_cast<long long>(1s / kPace));
    std::printf("ours (ExtensionContainerNode::on_request) median round trip: %.1f us\n", ours_median);
    std::printf("bare (Beast client to the child's echo socket) median round trip: %.1f us\n", bare_median);

    container->shutdown(Context(kDomain));
    host.threading().stop(5000, false);
    std::printf("ratio %.3f\n", bare_median / ours_median);
    return 0;
}
