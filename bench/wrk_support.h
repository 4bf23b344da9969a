#pragma once

// What the HTTP benchmarks share around Debian's wrk: the check request before a run, which must answer 200
// with exactly the expected bytes, and one wrk run with its rate and whatever made it unclean.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace web_bench {

// wrk's settings, the same for every server a benchmark compares.
constexpr int kWrkThreads = 2;
constexpr int kWrkConnections = 32;

// Empty when GET `target` on that port of 127.0.0.1 answers 200 with exactly `expected`; otherwise what it
// answered.
inline std::string check_answer(unsigned short port, std::string const& target, std::string const& expected) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = asio::ip::tcp;
    try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        http::request<http::empty_body> request(http::verb::get, target, 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(16 << 20);
        http::read(socket, buffer, parser);
        http::response<http::string_body> const& response = parser.get();
        if (response.result_int() != 200 || response.body() != expected) {
            return "status " + std::to_string(response.result_int()) + " with " +
                   std::to_string(response.body().size()) + " body bytes instead of the expected " +
                   std::to_string(expected.size());
        }
        return {};
    } catch (std::exception const& error) {
        return std::string("no answer: ") + error.what();
    }
}

struct WrkRun {
    double requests_per_second = 0.0;
    std::string problem;  // empty when the run was clean
};

// The number after `label` in wrk's report, or -1 when the line is not there.
inline double number_after(std::string const& report, std::string const& label) {
    std::size_t const at = report.find(label);
    if (at == std::string::npos) return -1.0;
    return std::strtod(report.c_str() + at + label.size(), nullptr);
}

// `target` is a path of the benchmark's own, never outside input: it becomes part of wrk's command line.
inline WrkRun run_wrk(unsigned short port, std::string const& target, int seconds) {
    std::string const command = "wrk -t" + std::to_string(kWrkThreads) + " -c" + std::to_string(kWrkConnections) +
                                " -d" + std::to_string(seconds) +
                                "s --timeout 5s http://127.0.0.1:" + std::to_string(port) + target + " 2>&1";
    WrkRun run;
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        run.problem = "cannot start wrk";
        return run;
    }
    std::string report;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) report.append(block, n);
    int const status = pclose(pipe);
    run.requests_per_second = number_after(report, "Requests/sec:");
    if (status != 0 || run.requests_per_second < 0.0) {
        run.problem = "wrk failed: " + report;
    } else if (report.find("Non-2xx or 3xx responses:") != std::string::npos) {
        run.problem = "non-2xx answers";
    } else if (report.find("Socket errors:") != std::string::npos) {
        std::size_t const at = report.find("Socket errors:");
        run.problem = report.substr(at, report.find('\n', at) - at);
    }
    return run;
}

}  // namespace web_bench
