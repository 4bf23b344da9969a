// Static files over keep-alive HTTP/1.1: our listener with its real request handling over the file handler
// (virtual directory, file rules, default document, delivery in pieces), against two peers: a bare
// Boost.Beast file server written here (asynchronous, keep-alive, the file sent through Beast's file body,
// as its own users serve files) and Debian's nginx with a configuration of its own. Ours and Beast listen on
// free 127.0.0.1 ports in this process, each on the same number of threads; nginx runs as a child process
// with as many workers, on a free port too. All serve one directory holding a 1 KB and a 64 KB file, and
// Debian's wrk drives each with the same settings for --seconds N (default 10) per run, one after the other.
// Before a run, one request checks that the server answers 200 with the file's exact bytes; a run with errors
// or non-2xx answers gives no ratio.
//
//   http_static_bench [--seconds N]
//
// Prints requests/s per file and server, then `ratio nginx <smallest ours/nginx>` and last
// `ratio <smallest ours/Beast>`.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "file_handler_test_host.h"
#include "files/file_handler.h"
#include "web_bench_support.h"
#include "wrk_support.h"

extern char** environ;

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

// ---- The second peer: Debian's nginx over the same directory

// nginx as a child process with a configuration of its own in `work`: Debian's shipped settings for serving
// files (sendfile, tcp_nopush, its keep-alive defaults), `workers` worker processes, no access log. Stopped
// when the object goes.
class NginxPeer {
public:
    NginxPeer(std::filesystem::path const& work, std::string const& root, unsigned workers) {
        char const* const binary = std::getenv("ORVIX_NGINX");
        binary_ = binary != nullptr ? binary : "/usr/sbin/nginx";
        port_ = free_port();
        std::filesystem::create_directories(work);
        std::string const dir = work.string();
        std::ofstream config(work / "nginx.conf");
        // Started by root, nginx would hand its workers to another user; they stay with the user who runs us.
        if (::getuid() == 0) config << "user root;\n";
        config << "worker_processes " << workers << ";\ndaemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
               << "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n  sendfile on;\n  tcp_nopush on;\n"
               << "  default_type application/octet-stream;\n  access_log off;\n  client_body_temp_path " << dir
               << "/body;\n  proxy_temp_path " << dir << "/proxy;\n  fastcgi_temp_path " << dir
               << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n  scgi_temp_path " << dir
               << "/scgi;\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root << ";\n  }\n}\n";
        config.close();
        std::vector<std::string> arguments = {binary_, "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"};
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // Ready once it accepts; a generous ceiling for a loaded machine.
        for (int i = 0; pid_ > 0 && !accepting_ && i < 300; ++i) {
            accepting_ = accepts();
            if (!accepting_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~NginxPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NginxPeer(NginxPeer const&) = delete;
    NginxPeer& operator=(NginxPeer const&) = delete;

    bool started() const { return pid_ > 0 && accepting_; }
    unsigned short port() const { return port_; }

private:
    bool accepts() const {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), error);
        return !error;
    }
    static unsigned short free_port() {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        return probe.local_endpoint().port();
    }

    std::string binary_;
    pid_t pid_ = 0;
    unsigned short port_ = 0;
    bool accepting_ = false;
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
    std::vector<File> const files_to_serve = {{"1 KB", "/file_1k.bin", random_bytes(1024)},
                                              {"64 KB", "/file_64k.bin", random_bytes(64 * 1024)}};
    for (File const& file : files_to_serve) {
        std::ofstream(root / file.target.substr(1), std::ios::binary) << file.bytes;
    }

    std::vector<web_bench::Figure> figures;
    std::vector<web_bench::Figure> nginx_figures;
    {
        OrvixWebSrv::testing::FakeCommandHost host(web_bench::kServerThreads);
        OrvixSrv::initialize_api(&host);
        web_bench::configure(host);
        // The file handler over the directory as the server's one virtual directory, every other setting as
        // shipped.
        auto const state = std::make_shared<OrvixSrv::Testing::FileHandlerTestHost::State>();
        state->set_json("VIRTUALDIRECTORIES", "{\"/\": \"" + root.string() + "\"}");
        state->set_json("DEFAULTDOCUMENT", R"(["index.html"])");
        state->set_json("CHUNKSIZE", "1048576");
        state->set_json("VIDEOSEGMENTSIZE", "4194304");
        std::shared_ptr<OrvixSrv::FileHandler> const files =
            OrvixSrv::Testing::make_test_file_handler(state, root.string());
        host.file_host_ = files.get();
        auto const ours = std::make_shared<OrvixWebSrv::PlainServer>(&host, "127.0.0.1", "0",
                                                                     OrvixSrv::Testing::make_json_request_codec());
        ours->start();
        std::string const peer_root = root.string();
        web_bench::PeerServer peer(web_bench::kServerThreads, [&peer_root](tcp::socket socket) {
            std::make_shared<PeerConnection>(std::move(socket), peer_root)->start();
        });
        NginxPeer const nginx(root / "nginx-work", root.string(), web_bench::kServerThreads);
        unsigned short const our_port = static_cast<unsigned short>(std::stoi(ours->port()));

        std::printf("http_static_bench: wrk -t%d -c%d for %d s per run; each server on %u threads\n",
                    web_bench::kWrkThreads, web_bench::kWrkConnections, seconds, web_bench::kServerThreads);
        for (File const& file : files_to_serve) {
            web_bench::Figure figure;
            figure.case_name = file.case_name;
            web_bench::Figure nginx_figure;
            nginx_figure.case_name = file.case_name;
            struct Side {
                char const* name;
                unsigned short port;
                double* rate;
                web_bench::Figure* figure;
            };
            double ours_rate = 0.0;
            for (Side const side :
                 {Side{"ours", our_port, &ours_rate, nullptr}, Side{"beast", peer.port(), &figure.peer, &figure},
                  Side{"nginx", nginx.port(), &nginx_figure.peer, &nginx_figure}}) {
                std::string problem = side.name == std::string("nginx") && !nginx.started()
                                          ? std::string("nginx did not start")
                                          : web_bench::check_answer(side.port, file.target, file.bytes);
                if (problem.empty()) {
                    web_bench::WrkRun const run = web_bench::run_wrk(side.port, file.target, seconds);
                    *side.rate = run.requests_per_second;
                    problem = run.problem;
                }
                std::printf("%-6s %-5s %12.0f requests/s%s%s\n", file.case_name, side.name, *side.rate,
                            problem.empty() ? "" : "  INVALID: ", problem.c_str());
                std::fflush(stdout);
                // A problem of ours spoils both ratios, a peer's only its own.
                for (web_bench::Figure* spoiled : {&figure, &nginx_figure}) {
                    if (problem.empty() || !spoiled->valid) continue;
                    if (side.figure == nullptr || side.figure == spoiled) {
                        spoiled->valid = false;
                        spoiled->note = std::string(side.name) + ": " + problem;
                    }
                }
            }
            figure.ours = ours_rate;
            nginx_figure.ours = ours_rate;
            figures.push_back(figure);
            nginx_figures.push_back(nginx_figure);
        }
        ours->stop(5000);
        host.file_host_ = nullptr;
    }
    std::filesystem::remove_all(root);
    web_bench::print_ratio(nginx_figures, "ratio nginx");
    web_bench::print_ratio(figures);
    return 0;
}
