// An extension's HTTP listener answering through the server's bridge, against a static file of the same
// server: the real program (built beside this benchmark, Release) runs in a temporary data folder on a free
// port of 127.0.0.1 with the test extension TestHttpExtension loaded and its flood limits raised through
// --setConfig, as a user would raise them. Its project folder holds a 1 KiB file; the extension's "kib" route
// answers the same 1024 bytes in one part. Debian's wrk drives both targets with the same settings, keep-alive,
// for --seconds N (default 10) each. Before a run one request must answer 200 with exactly those bytes, and a
// run with errors or non-2xx answers gives no ratio.
//
//   http_listener_bridge_bench [--seconds N]
//
// Prints requests/s per target, then `ratio <bridge/static>`.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "web_bench_support.h"
#include "wrk_support.h"

namespace {

constexpr char kStaticTarget[] = "/file_1k.bin";
constexpr char kBridgeTarget[] = "/Config/ExtensionData/TestHttpExtension/kib";
constexpr std::size_t kAnswerSize = 1024;
// The ceiling of the wait for the server to answer after its start.
constexpr auto kStartCeiling = std::chrono::seconds(120);

// The bytes the extension's "kib" route answers.
std::string answer_bytes() {
    std::string bytes(kAnswerSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((7 * i + 3) & 0xFF);
    return bytes;
}

unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io,
                                            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// Runs the program with `arguments` in `folder`, its output into `log`; the child's pid, or -1.
pid_t spawn(std::filesystem::path const& folder, std::vector<std::string> const& arguments,
            std::filesystem::path const& log) {
    std::vector<char*> argv;
    std::string program = ORVIX_SERVER_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t const child = fork();
    if (child != 0) return child;
    if (chdir(folder.c_str()) != 0) _exit(126);
    FILE* const out = std::fopen(log.c_str(), "a");
    if (out != nullptr) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(out), STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

// The exit status of a one-shot run, or -1.
int run_once(std::filesystem::path const& folder, std::vector<std::string> const& arguments,
             std::filesystem::path const& log) {
    pid_t const child = spawn(folder, arguments, log);
    if (child < 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    if (!web_bench::parse_seconds(argc, argv, seconds)) {
        std::fprintf(stderr, "usage: http_listener_bridge_bench [--seconds N]\n");
        return 2;
    }
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "http_listener_bridge_bench: wrk is not installed (Debian package wrk)\n");
        return 1;
    }
    std::filesystem::path const work =
        std::filesystem::temp_directory_path() / ("http_listener_bridge_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(work / "project");
    std::string const expected = answer_bytes();
    std::ofstream(work / "project" / "file_1k.bin", std::ios::binary) << expected;
    std::filesystem::path const log = work / "server.log";
    std::string const storage = "--storageDir=" + work.string();

    int const configured =
        run_once(work,
                 {storage, "--setConfig=FLOODPROTECTION=2147483647", "--setConfig=HTTP_FLOODPROTECTION=2147483647",
                  R"(--setConfig=EXTENSIONS::TestHttpExtension={"NAME":"TestHttpExtension","PATH":"test-extensions",)"
                  R"("ENABLED":true,"STARTUPTYPE":0})"},
                 log);
    if (configured != 0) {
        std::fprintf(stderr, "http_listener_bridge_bench: the program refused the configuration (see %s)\n",
                     log.c_str());
        return 1;
    }
    unsigned short const port = free_port();
    pid_t const server = spawn(work, {storage, "--endpoint=http://127.0.0.1:" + std::to_string(port)}, log);
    if (server < 0) {
        std::fprintf(stderr, "http_listener_bridge_bench: the program did not start\n");
        return 1;
    }
    // Both answers must be there before anything is measured: the extension loads after the listener opens.
    auto const deadline = std::chrono::steady_clock::now() + kStartCeiling;
    while (!web_bench::check_answer(port, kBridgeTarget, expected).empty() ||
           !web_bench::check_answer(port, kStaticTarget, expected).empty()) {
        if (std::chrono::steady_clock::now() > deadline || waitpid(server, nullptr, WNOHANG) == server) {
            std::fprintf(stderr, "http_listener_bridge_bench: the program did not answer on port %u (see %s)\n", port,
                         log.c_str());
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::printf("http_listener_bridge_bench: wrk -t%d -c%d for %d s per run; one server, a 1 KiB answer\n",
                web_bench::kWrkThreads, web_bench::kWrkConnections, seconds);
    web_bench::Figure figure;
    figure.case_name = "1 KiB";
    struct Side {
        char const* name;
        char const* target;
        double* rate;
    };
    for (Side const side : {Side{"static", kStaticTarget, &figure.peer}, Side{"bridge", kBridgeTarget, &figure.ours}}) {
        std::string problem = web_bench::check_answer(port, side.target, expected);
        if (problem.empty()) {
            web_bench::WrkRun const run = web_bench::run_wrk(port, side.target, seconds);
            *side.rate = run.requests_per_second;
            problem = run.problem;
        }
        std::printf("%-6s %12.0f requests/s%s%s\n", side.name, *side.rate,
                    problem.empty() ? "" : "  INVALID: ", problem.c_str());
        std::fflush(stdout);
        if (!problem.empty() && figure.valid) {
            figure.valid = false;
            figure.note = std::string(side.name) + ": " + problem;
        }
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(work);
    web_bench::print_ratio({figure});
    return 0;
}
