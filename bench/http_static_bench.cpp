// Static files over keep-alive HTTP/1.1: our listener with its real request handling over the directory file
// host, against a bare Boost.Beast file server written here (asynchronous, keep-alive, the file sent through
// Beast's file body, as its own users serve files). Both listen on free 127.0.0.1 ports in this process, each
// on the same number of threads, over one directory holding a 1 KB and a 64 KB file. Debian's wrk drives each
// with the same settings for --seconds N (default 10) per run. Before a run, one request checks that the
// server answers 200 with the file's exact bytes; a run with errors or non-2xx answers gives no ratio.
//
//   http_static_bench [--seconds N]
//
// Prints requests/s per file and server, then `ratio <smallest ours/peer>`.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WebSrv/server.h"
#include "fake_command_host.h"
#include "files/directory_file_host.h"
#include "web_bench_support.h"
#include "wrk_support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- The peer: a bare Beast file server over one directory

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    PeerConnection(tcp::socket socket, std::string const& root) : stream_(std::move(socket)), root_(root) {}

    void start() { read(); }

private:
    void read() {
        request_ = {};
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (!error) self->answer();
        });
    }

    void answer() {
        std::string const target(request_.target());
        bool const keep_alive = request_.keep_alive();
        // Enough of a path rule for a benchmark directory: absolute, nothing that climbs out.
        if (request_.method() != http::verb::get || target.empty() || target[0] != '/' ||
            target.find("..") != std::string::npos) {
            send_status(http::status::bad_request, keep_alive);
            return;
        }
        http::file_body::value_type body;
        beast::error_code error;
        body.open((root_ + target).c_str(), beast::file_mode::scan, error);
        if (error) {
            send_status(http::status::not_found, keep_alive);
            return;
        }
        auto const response = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(body)),
            std::make_tuple(http::status::ok, request_.version()));
        response->set(http::field::server, "peer");
        response->set(http::field::content_type, "application/octet-stream");
        response->keep_alive(keep_alive);
        response->prepare_payload();
        write(response);
    }

    void send_status(http::status status, bool keep_alive) {
        auto const response = std::make_shared<http::response<http::string_body>>(status, request_.version());
        response->keep_alive(keep_alive);
        response->prepare_payload();
        write(response);
    }

    template <class Response>
    void write(std::shared_ptr<Response> const& response) {
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                              if (error) return;
                              if (response->need_eof()) {
                                  beast::error_code ignored;
                                  self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                                  return;
                              }
                              self->read();
                          });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    std::string const& root_;
};

std::string random_bytes(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    if (!web_bench::parse_seconds(argc, argv, seconds)) {
        std::fprintf(stderr, "usage: http_static_bench [--seconds N]\n");
        return 2;
    }
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "http_static_bench: wrk is not installed (Debian package wrk)\n");
        return 1;
    }

    std::filesystem::path const root =
        std::filesystem::temp_directory_path() / ("http_static_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    struct File {
        char const* case_name;
        std::string target;
        std::string bytes;
    };
    std::vector<File> const files = {{"1 KB", "/file_1k.bin", random_bytes(1024)},
                                     {"64 KB", "/file_64k.bin", random_bytes(64 * 1024)}};
    for (File const& file : files) {
        std::ofstream(root / file.target.substr(1), std::ios::binary) << file.bytes;
    }

    std::vector<web_bench::Figure> figures;
    {
        OrvixWebSrv::testing::FakeCommandHost host(web_bench::kServerThreads);
        OrvixSrv::initialize_api(&host);
        web_bench::configure(host);
        OrvixSrv::DirectoryFileHost file_host(root.string(), 0);
        host.file_host_ = &file_host;
        auto const ours = std::make_shared<OrvixWebSrv::PlainServer>(&host, "127.0.0.1", "0",
                                                                     OrvixSrv::Testing::make_json_request_codec());
        ours->start();
        std::string const peer_root = root.string();
        web_bench::PeerServer peer(web_bench::kServerThreads, [&peer_root](tcp::socket socket) {
            std::make_shared<PeerConnection>(std::move(socket), peer_root)->start();
        });
        unsigned short const our_port = static_cast<unsigned short>(std::stoi(ours->port()));

        std::printf("http_static_bench: wrk -t%d -c%d for %d s per run; each server on %u threads\n",
                    web_bench::kWrkThreads, web_bench::kWrkConnections, seconds, web_bench::kServerThreads);
        for (File const& file : files) {
            web_bench::Figure figure;
            figure.case_name = file.case_name;
            struct Side {
                char const* name;
                unsigned short port;
                double* figure;
            };
            for (Side const side : {Side{"ours", our_port, &figure.ours}, Side{"peer", peer.port(), &figure.peer}}) {
                std::string problem = web_bench::check_answer(side.port, file.target, file.bytes);
                if (problem.empty()) {
                    web_bench::WrkRun const run = web_bench::run_wrk(side.port, file.target, seconds);
                    *side.figure = run.requests_per_second;
                    problem = run.problem;
                }
                std::printf("%-6s %-4s %12.0f requests/s%s%s\n", file.case_name, side.name, *side.figure,
                            problem.empty() ? "" : "  INVALID: ", problem.c_str());
                std::fflush(stdout);
                if (!problem.empty() && figure.valid) {
                    figure.valid = false;
                    figure.note = std::string(side.name) + ": " + problem;
                }
            }
            figures.push_back(figure);
        }
        ours->stop(5000);
        host.file_host_ = nullptr;
    }
    std::filesystem::remove_all(root);
    web_bench::print_ratio(figures);
    return 0;
}
