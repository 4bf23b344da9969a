#pragma once

// The test server as a child process for the tests that drive it: started with its arguments, its stdout and
// stderr kept in files of a scratch directory, signalled and waited for; and one-request exchanges over raw
// sockets on 127.0.0.1.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "patience.h"
#include "test_io.h"

extern char** environ;

namespace OrvixWebSrv::testing {

using boost::asio::ip::tcp;
using OrvixSrv::Testing::eventually;
using OrvixSrv::Testing::kPatience;

// How long a connection is watched for bytes or a close that must not come: they would come right behind the
// answer, so a slow machine can only make the watch miss them.
inline constexpr auto kQuiet = std::chrono::seconds(2);

// The program with its stdout and stderr in files of a scratch directory.
class TestServer {
public:
    TestServer(std::string const& directory, std::vector<std::string> arguments) : directory_(directory) {
        arguments.insert(arguments.begin(), WEBSRV_TEST_SERVER);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (directory_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, (directory_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        started_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TestServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return started_; }
    // The "listening" lines, once `count` of them are there (at most the patience: a sanitized start that
    // makes certificates takes long on a loaded machine).
    std::vector<std::string> listening(std::size_t count) {
        auto const deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            std::vector<std::string> lines = lines_of("/out");
            if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // SIGHUP, then the wait until the program says it has read its configuration again.
    bool reload() {
        std::size_t const before = reloads();
        signal(SIGHUP);
        return eventually([&] { return reloads() != before; });
    }
    std::vector<std::string> errors() { return lines_of("/err"); }
    void signal(int number) { ::kill(pid_, number); }
    // The exit status, or -1 when it has not ended within the patience.
    int wait() {
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::size_t reloads() {
        std::size_t found = 0;
        for (std::string const& line : lines_of("/out")) found += line == "reloaded" ? 1 : 0;
        return found;
    }

    std::vector<std::string> lines_of(std::string const& name) { return file_lines(directory_ + name); }

    std::string directory_;
    pid_t pid_ = 0;
    bool started_ = false;
};

// One request on a fresh connection; the answer head or what arrived before the server closed (or before
// half the patience had passed).
inline std::string exchange(uint16_t port, std::string const& request) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count() / 2, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        std::array<char, 1024> buffer{};
        ssize_t const got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        answer.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return answer;
}

inline uint16_t port_of(std::string const& line) {
    return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

inline std::size_t lines_starting(std::vector<std::string> const& lines, std::string const& start) {
    std::size_t found = 0;
    for (std::string const& line : lines) found += line.rfind(start, 0) == 0 ? 1 : 0;
    return found;
}

}  // namespace OrvixWebSrv::testing
