/*
 * Drives the client library's C functions over real sockets against a simulator process, once on
 * IPv4 loopback and once on IPv6. Each parameterised test gets a fresh simulator, has its router
 * address put into ZTPYX_ROUTER and only then opens a port. Requests travel through the library,
 * while faults are ordered over a separate control connection that carries one line each way. The
 * last test runs without a simulator and checks how opening and unknown ports fail.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZtPyxDll.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Every wait of these tests ends at this ceiling at the latest; none waits for a fixed time.
constexpr auto kCeiling = std::chrono::seconds(30);

// pyx_runtime_sim with the sample plant, started on a free port of the given loopback address and ended by
// its pid.
class SimulatorProcess {
public:
    // A failed pipe or spawn does not throw; it leaves router_ empty, which SetUp turns into a
    // failed assertion.
    explicit SimulatorProcess(std::string const& listen) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        std::vector<std::string> words = {ORVIX_PYX_RUNTIME_SIM, "--description", ORVIX_PYX_SAMPLE, "--listen", listen};
        // posix_spawn wants mutable char pointers, so argv points into the strings of words. These
        // must stay unchanged until the call returns, and the null pointer ends the list.
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        // With the parent's write end closed, a child that exits early shows up as end of file, so
        // line() returns at once instead of waiting out the ceiling.
        output_ = pipe_fds[0];
        std::string const listening = line();
        std::string const control = line();
        if (listening.rfind("listening ", 0) == 0) router_ = listening.substr(10);
        if (control.rfind("control ", 0) == 0) control_ = control.substr(8);
    }

    ~SimulatorProcess() {
        // kill() and terminate() set pid_ to -1 after reaping, so a pid that the system may have
        // given to another process is not signalled here.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }

    std::string const& router() const { return router_; }

    // One control operation and its answer line.
    std::string control(std::string const& operation) {
        // The last colon is the one before the port, since an IPv6 host has colons of its own:
        // "[::1]:5000" splits into "[::1]" and 5000.
        std::size_t const colon = control_.rfind(':');
        std::string const host = control_.substr(0, colon);
        uint16_t const port = static_cast<uint16_t>(std::atoi(control_.c_str() + colon + 1));
        bool const v6 = host == "[::1]";
        int const fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in v4_address{};
        sockaddr_in6 v6_address{};
        int connected = -1;
        if (v6) {
            v6_address.sin6_family = AF_INET6;
            v6_address.sin6_port = htons(port);
            v6_address.sin6_addr = in6addr_loopback;
            connected = ::connect(fd, reinterpret_cast<sockaddr*>(&v6_address), sizeof v6_address);
        } else {
            v4_address.sin_family = AF_INET;
            v4_address.sin_port = htons(port);
            v4_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected = ::connect(fd, reinterpret_cast<sockaddr*>(&v4_address), sizeof v4_address);
        }
        // Stays empty when connecting or sending fails, so a caller looking for "ok":true in it
        // sees the failure.
        std::string answer;
        if (connected == 0) {
            std::string const text = operation + "\n";
            // MSG_NOSIGNAL makes a connection closed by the peer a failed send instead of a
            // SIGPIPE that would end the test process.
            if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
                answer = read_line(fd);
            }
        }
        ::close(fd);
        return answer;
    }

    // Ends the process at once, as a crash would.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // SIGTERM and the exit status.
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // An end by signal gives -1, which no exit status can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string line() { return read_line(output_); }

    // Reads one byte at a time so that nothing behind the newline is taken; the constructor reads
    // two lines from the same pipe. Polling in steps of 100 ms lets the deadline be checked while
    // nothing arrives. End of file returns what came so far.
    static std::string read_line(int fd) {
        std::string text;
        Clock::time_point const deadline = Clock::now() + kCeiling;
        char c = 0;
        while (Clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            if (::read(fd, &c, 1) != 1 || c == '\n') break;
            text.push_back(c);
        }
        return text;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string router_;
    std::string control_;
};

// Two runtimes of one device, alike but for the port. The tests tell them apart by their state, 5
// at port 851 and 6 at port 801.
QelAddr const kRuntime851 = {{5, 23, 100, 7, 1, 1}, 851};
QelAddr const kRuntime801 = {{5, 23, 100, 7, 1, 1}, 801};

// The simulator is a member, so it starts before SetUp and ends after TearDown has closed the
// port.
class ClientOverTcp : public testing::TestWithParam<char const*> {
protected:
    void SetUp() override {
        ASSERT_FALSE(simulator_.router().empty()) << "the simulator did not start";
        ::setenv("ZTPYX_ROUTER", simulator_.router().c_str(), 1);
        port_ = PyxPortOpenEx();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at a failed assertion, and then port_ may still be
        // 0.
        if (port_ != 0) PyxPortCloseEx(port_);
        ::unsetenv("ZTPYX_ROUTER");
    }

    SimulatorProcess simulator_{GetParam()};
    int32_t port_ = 0;
};

TEST_P(ClientOverTcp, states_memory_and_a_sum_read) {
    uint16_t pyx_state = 0;
    uint16_t device_state = 0;
    EXPECT_EQ(PyxSyncReadStateReqEx(port_, &kRuntime851, &pyx_state, &device_state), 0);
    EXPECT_EQ(pyx_state, 5);
    EXPECT_EQ(PyxSyncReadStateReqEx(port_, &kRuntime801, &pyx_state, &device_state), 0);
    EXPECT_EQ(pyx_state, 6);
    EXPECT_NE(PyxSyncReadStateReqEx(port_, &kRuntime851, nullptr, &device_state), 0);

    uint8_t memory[16] = {};
    // Starts at a value no read here can return, so a count left unwritten would show.
    uint32_t bytes = 0xFFFF;
    // The sample's bytes equal their offsets here, so 8 bytes from offset 4 are 4 to 11.
    EXPECT_EQ(PyxSyncReadReqEx2(port_, &kRuntime851, 0x4020, 4, 8, memory, &bytes), 0);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(memory[0], 4);
    EXPECT_EQ(memory[7], 11);
    // A failed read still reports its count.
    bytes = 0xFFFF;
    EXPECT_EQ(PyxSyncReadReqEx2(port_, &kRuntime851, 0x4020, 12, 8, memory, &bytes), 0x705);
    EXPECT_EQ(bytes, 0u);

    // Two entries of three little-endian 32-bit numbers, group, offset and length: 2 bytes at
    // offset 0 and 2 bytes at offset 14 of group 0x4020. The 12 reply bytes are two 4-byte
    // results, both 0, followed by the data 0, 1 and 14, 15.
    uint8_t const request[24] = {0x20, 0x40, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x20, 0x40, 0, 0, 14, 0, 0, 0, 2, 0, 0, 0};
    uint8_t reply[12] = {};
    EXPECT_EQ(
        PyxSyncReadWriteReqEx2(port_, &kRuntime851, 0xF080, 2, sizeof reply, reply, sizeof request, request, &bytes),
        0);
    EXPECT_EQ(bytes, 12u);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 12), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 14, 15}));

    QelAddr local{};
    EXPECT_EQ(PyxGetLocalAddressEx(port_, &local), 0);
    EXPECT_EQ(local.netId[0], 192);
    EXPECT_EQ(local.port, static_cast<uint16_t>(port_));
}

TEST_P(ClientOverTcp, an_answer_later_than_the_port_timeout_is_a_timeout_and_the_port_goes_on) {
    ASSERT_EQ(PyxSyncSetTimeoutEx(port_, 300), 0);
    // The refused 0 must leave the 300 ms in force, which the measured wait below confirms.
    EXPECT_EQ(PyxSyncSetTimeoutEx(port_, 0), 0x747);
    // With a count of 1 only the first state read is held back by 3000 ms; the second one below is
    // answered normally.
    EXPECT_NE(simulator_.control(R"({"op":"fault","kind":"latency","ms":3000,"command":"read_state","count":1})")
                  .find(R"("ok":true)"),
              std::string::npos);
    uint16_t pyx_state = 0;
    uint16_t device_state = 0;
    Clock::time_point const started = Clock::now();
    EXPECT_EQ(PyxSyncReadStateReqEx(port_, &kRuntime851, &pyx_state, &device_state), 0x745);
    auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 300 + 200);
    // The late answer is told from the next one by its invoke id.
    ASSERT_EQ(PyxSyncSetTimeoutEx(port_, 10000), 0);
    // Asks the other runtime on purpose: the late answer would carry state 5, the right one
    // carries 6.
    EXPECT_EQ(PyxSyncReadStateReqEx(port_, &kRuntime801, &pyx_state, &device_state), 0);
    EXPECT_EQ(pyx_state, 6);
}

TEST_P(ClientOverTcp, a_killed_router_aborts_the_request_that_meets_it_and_closes_the_port) {
    simulator_.kill();
    uint16_t pyx_state = 0;
    uint16_t device_state = 0;
    // Cleared first, so that ECONNABORTED can only come from the call below.
    errno = 0;
    EXPECT_EQ(PyxSyncReadStateReqEx(port_, &kRuntime851, &pyx_state, &device_state), -1);
    EXPECT_EQ(errno, ECONNABORTED);
    // The lost connection is reported once as -1; after that the port itself is closed and calls
    // on it give 13.
    EXPECT_EQ(PyxSyncReadStateReqEx(port_, &kRuntime851, &pyx_state, &device_state), 13);
    uint32_t bytes = 77;
    uint8_t buffer[4];
    EXPECT_EQ(PyxSyncReadReqEx2(port_, &kRuntime851, 0x4020, 0, 4, buffer, &bytes), 13);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(PyxPortOpenEx(), 0);
}

TEST_P(ClientOverTcp, threads_on_shared_and_own_ports_each_get_their_own_answers) {
    int32_t const own = PyxPortOpenEx();
    ASSERT_NE(own, 0);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // Threads 0 and 1 share the fixture's port, threads 2 and 3 share the second one.
        int32_t const port = t < 2 ? port_ : own;
        threads.emplace_back([port, t, &wrong] {
            for (int i = 0; i < 100; ++i) {
                // At the same step the threads ask for different offsets, at step 0 for 0, 3, 6
                // and 9, so swapped answers tend to show as a wrong byte. The remainder stays
                // below 15, so the initial 0xFF never passes for an answer.
                uint32_t const offset = static_cast<uint32_t>((t * 3 + i) % 15);
                uint8_t byte = 0xFF;
                uint32_t bytes = 0;
                if (PyxSyncReadReqEx2(port, &kRuntime851, 0x4020, offset, 1, &byte, &bytes) != 0 || bytes != 1 ||
                    byte != offset) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(PyxPortCloseEx(own), 0);
}

TEST_P(ClientOverTcp, sigterm_ends_the_simulator_with_status_0) { EXPECT_EQ(simulator_.terminate(), 0); }

INSTANTIATE_TEST_SUITE_P(Loopback, ClientOverTcp, testing::Values("127.0.0.1:0", "[::1]:0"),
                         [](testing::TestParamInfo<char const*> const& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // position in the list above is named instead of the address.
                             return std::string(info.index == 0 ? "ipv4" : "ipv6");
                         });

TEST(ClientWithoutRouter, no_port_opens_without_a_router_or_at_another_address) {
    ::unsetenv("ZTPYX_ROUTER");
    EXPECT_EQ(PyxPortOpenEx(), 0);
    // In order: a host name, an address outside loopback, no port, port 0, a port above 65535,
    // another IPv6 address and text behind the port.
    for (char const* address :
         {"localhost:1", "10.0.0.1:48898", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "[::2]:1", "127.0.0.1:1x"}) {
        ::setenv("ZTPYX_ROUTER", address, 1);
        EXPECT_EQ(PyxPortOpenEx(), 0) << address;
    }
    ::unsetenv("ZTPYX_ROUTER");
    // A port number that was never opened gives 0x748, unlike the 13 of a port whose router was
    // lost.
    EXPECT_EQ(PyxPortCloseEx(30000), 0x748);
    QelAddr const address{};
    uint16_t state = 0;
    EXPECT_EQ(PyxSyncReadStateReqEx(12345, &address, &state, &state), 0x748);
}

}  // namespace
