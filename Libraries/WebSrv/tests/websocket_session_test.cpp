// The WebSocket side of real connections: the test server (whose host answers every decoded request with
// itself) driven by clients of the system's Python WebSocket library, with permessage-deflate, on 127.0.0.1;
// and an outgoing connection of the server's own against an accepted one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "../../Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/binary_data.h"
#include "WebSrv/session.h"
#include "fake_command_host.h"
#include "receive_budget.h"
#include "test_io.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using OrvixWebSrv::testing::eventually;
using OrvixWebSrv::testing::fake_host;
using OrvixWebSrv::testing::file_lines;
using OrvixWebSrv::testing::kPatience;

bool python_websockets_available() {
    return std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0;
}

// The test server in a scratch directory of its own, with its configuration, stdout and stderr there.
class ServerProcess {
public:
    ServerProcess(std::string const& name, std::string const& config, std::vector<std::string> extra = {})
        : directory_(fs::temp_directory_path() / ("websocket_session_" + name + "_" + std::to_string(::getpid()))) {
        fs::remove_all(directory_);
        fs::create_directories(directory_);
        std::ofstream(directory_ / "config.json") << config;
        std::vector<std::string> arguments{WEBSRV_TEST_SERVER, "--config", (directory_ / "config.json").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (directory_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (directory_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // A sanitized start that makes certificates may take long on a loaded machine.
        auto const deadline = std::chrono::steady_clock::now() + kPatience;
        while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            for (std::string const& line : file_lines(directory_ / "out")) {
                if (line.rfind("listening ", 0) == 0) port_ = std::stoi(line.substr(line.rfind(':') + 1));
            }
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (i == 999) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                }
            }
        }
        fs::remove_all(directory_);
    }

    int port() const { return port_; }
    std::vector<std::string> errors() const { return file_lines(directory_ / "err"); }
    std::vector<std::string> output() const { return file_lines(directory_ / "out"); }
    void signal(int number) const { ::kill(pid_, number); }

    // The client script in `mode` with its arguments; its exit status and what it printed.
    int run_client(std::string const& mode, std::vector<std::string> const& arguments, std::string& printed,
                   int limit_seconds = 120) const {
        int const status = std::system(client_command(mode, arguments, limit_seconds).c_str());
        printed = client_output();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The same started with its standard input from the test, which it may read while the client runs; its
    // output goes on to the file client_output() reads. pclose() gives the exit status.
    FILE* start_client(std::string const& mode, std::vector<std::string> const& arguments, int limit_seconds) const {
        return ::popen(client_command(mode, arguments, limit_seconds).c_str(), "w");
    }
    std::string client_output() const {
        std::ostringstream text;
        text << std::ifstream(directory_ / "client").rdbuf();
        return text.str();
    }

private:
    std::string client_command(std::string const& mode, std::vector<std::string> const& arguments,
                               int limit_seconds) const {
        std::string command = "timeout " + std::to_string(limit_seconds) +
                              " /usr/bin/python3 " WEBSRV_TEST_DIR "/websocket_session_client.py " + mode + " " +
                              std::to_string(port_);
        for (std::string const& argument : arguments) command += " " + argument;
        return command + " > " + (directory_ / "client").string() + " 2>&1";
    }

    fs::path directory_;
    pid_t pid_ = 0;
    int port_ = 0;
};

std::string config(int max_request_size, int keep_alive_ms, int socket_timeout_ms = 5000) {
    return "{\"MAXHTTPHEADERSIZE\": 8192, \"MAXREQUESTSIZE\": " + std::to_string(max_request_size) +
           ", \"MAXSESSIONS\": -1, \"KEEP_ALIVE\": " + std::to_string(keep_alive_ms) +
           ", \"SOCKET_TIMEOUT\": " + std::to_string(socket_timeout_ms) + ", \"PERMESSAGEDEFLATEENABLED\": true}";
}

// The socket id of a connection entry (its second parameter, behind the name and the severity); "" for
// other lines.
std::string socket_of(std::string const& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields.size() >= 4 ? fields[3] : std::string();
}

// Socket id -> how often the entry was raised for it.
std::map<std::string, int> per_socket(std::vector<std::string> const& lines, std::string const& name) {
    std::map<std::string, int> counts;
    for (std::string const& line : lines) {
        if (line.rfind(name + "\t", 0) != 0) continue;
        if (std::string const socket = socket_of(line); !socket.empty()) ++counts[socket];
    }
    return counts;
}

// Every entry of the first `shown` of these sockets, one per line, and how many sockets were left out.
std::string entries_of(std::vector<std::string> const& lines, std::set<std::string> const& sockets,
                       std::size_t shown = 20) {
    std::set<std::string> named;
    for (std::string const& socket : sockets) {
        if (named.size() == shown) break;
        named.insert(socket);
    }
    std::string text;
    for (std::string const& line : lines) {
        if (named.contains(socket_of(line))) text += "  " + line + "\n";
    }
    if (sockets.size() > named.size()) text += "  and " + std::to_string(sockets.size() - named.size()) + " more\n";
    return text;
}

TEST(WebSocketSession, python_client_message_cases) {
    if (!python_websockets_available()) GTEST_SKIP() << "the python3-websockets package is not installed";
    ServerProcess server("messages", config(4096, 60000));
    ASSERT_GT(server.port(), 0);
    std::string printed;
    // JSON request with its id, ping payload, empty text, a text of exactly the limit, an oversized frame
    // skipped, fragments past the limit (also compressed ones that pass it only once inflated), bad UTF-8 in a
    // frame not yet complete, a binary frame, a client close, an HTTP/1.0 upgrade, a refused upgrade, and
    // frames of all these kinds arriving in one write.
    EXPECT_EQ(server.run_client("messages", {"4096"}, printed), 0) << printed;
    EXPECT_EQ(printed.find("FAIL"), std::string::npos) << printed;
    EXPECT_GE(per_socket(server.errors(), "SESSION_WEBSOCKET_CONNECT").size(), 8u);
}

TEST(WebSocketSession, python_client_message_cases_over_tls) {
    if (!python_websockets_available()) GTEST_SKIP() << "the python3-websockets package is not installed";
    // The self-made certificates pass through the key protection of a machine data directory of the test's own.
    OrvixSrv::SSL::testing::ScratchDirectory scratch;
    OrvixSrv::SSL::testing::ScopedEnvironment const machine(OrvixSrv::File::kMachineDataDirVariable,
                                                            scratch.path() + "/machine");
    ServerProcess server("tls", config(4096, 60000), {"--self-signed", "--endpoint", "https://127.0.0.1:0"});
    ASSERT_GT(server.port(), 0);
    std::string printed;
    EXPECT_EQ(server.run_client("messages", {"4096", "tls"}, printed), 0) << printed;
    EXPECT_EQ(printed.find("FAIL"), std::string::npos) << printed;
}

TEST(WebSocketSession, a_client_that_never_answers_a_ping_is_cut_off) {
    if (!python_websockets_available()) GTEST_SKIP() << "the python3-websockets package is not installed";
    ServerProcess server("pongless", config(4096, 500));
    ASSERT_GT(server.port(), 0);
    std::string printed;
    // A ping after KEEP_ALIVE, then ten seconds for its pong; the client gives the cut-off four times that.
    EXPECT_EQ(server.run_client("pongless", {"40"}, printed), 0) << printed;
}

// A request may name any session id; the connection carries it only once the session manager bound it. The
// fake request entry binds nothing: when it lets a request go on without its login, the connection keeps its
// own session, and when it accepts the request, the connection takes the session it accepted.
TEST(WebSocketSession, a_named_session_becomes_the_connections_only_when_the_request_entry_bound_it) {
    if (!python_websockets_available()) GTEST_SKIP() << "the python3-websockets package is not installed";
    struct Case {
        char const* entry;
        bool adopted;
    };
    for (Case const c : {Case{"4099", false}, Case{"4105", false}, Case{"0", true}}) {
        ServerProcess server(std::string("session_") + c.entry, config(4096, 60000), {"--request-entry", c.entry});
        ASSERT_GT(server.port(), 0);
        std::string printed;
        ASSERT_EQ(server.run_client("session", {"forged-session-id"}, printed), 0) << printed;
        std::istringstream in(printed);
        std::string label;
        std::string first;
        std::string second;
        in >> label >> first >> label >> second;
        EXPECT_FALSE(first.empty()) << c.entry << ": " << printed;
        EXPECT_EQ(first, second) << c.entry << ": " << printed;
        EXPECT_EQ(first == "forged-session-id", c.adopted) << c.entry << ": " << printed;
    }
}

TEST(WebSocketSession, a_thousand_connections_are_held_through_two_ping_cycles_and_all_end) {
    if (!python_websockets_available()) GTEST_SKIP() << "the python3-websockets package is not installed";
    constexpr int kConnections = 1000;
    // The server and the client each hold a descriptor per connection, besides their own.
    constexpr rlim_t kNeeded = 2 * kConnections + 256;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kNeeded) {
        GTEST_SKIP() << "the hard open-file limit " << limit.rlim_max << " is below " << kNeeded;
    }
    rlimit const previous = limit;
    if (limit.rlim_cur < kNeeded) {
        limit.rlim_cur = kNeeded;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    {
        // Pings every five seconds: the hold of twelve and a half seconds spans two cycles. The client answers
        // a thousand pings per interval on one thread, and on a loaded machine one second was more than it kept
        // up with inside the ten seconds the server gives a pong. The socket timeout only bounds the upgrade
        // heads, which a client opening 128 connections at a time may be slow to send on a loaded machine.
        ServerProcess server("many", config(4096, 5000, 60000));
        ASSERT_GT(server.port(), 0);
        // Closing its input on every path lets a client that waits for the go-ahead end; a client that is gone
        // when the go-ahead is written must not take the test with it.
        ::signal(SIGPIPE, SIG_IGN);
        std::unique_ptr<FILE, int (*)(FILE*)> client(
            server.start_client("many", {std::to_string(kConnections), "12.5"}, 300), &::pclose);
        ASSERT_NE(client, nullptr);

        // Every end that the server recorded before the hold was over is an early one.
        auto const held_by = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        auto const client_says = [&](char const* line) {
            return ("\n" + server.client_output()).find(std::string("\n") + line) != std::string::npos;
        };
        while (!client_says("held\n") && !client_says("FAIL") && std::chrono::steady_clock::now() < held_by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::set<std::string> early;
        for (auto const& [socket_id, count] : per_socket(server.errors(), "SESSION_END")) early.insert(socket_id);
        if (client_says("held\n")) {
            std::fputs("go\n", client.get());
            std::fflush(client.get());
        }
        int const status = ::pclose(client.release());
        std::string const printed = server.client_output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
        EXPECT_TRUE(early.empty()) << early.size() << " connections ended before the hold was over:\n"
                                   << entries_of(server.errors(), early);

        auto const deadline = std::chrono::steady_clock::now() + kPatience;
        std::map<std::string, int> ended;
        while (std::chrono::steady_clock::now() < deadline) {
            ended = per_socket(server.errors(), "SESSION_END");
            if (ended.size() >= static_cast<std::size_t>(kConnections)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::vector<std::string> const entries = server.errors();
        std::set<std::string> never_ended;
        for (auto const& [socket_id, count] : per_socket(entries, "SESSION_WEBSOCKET_CONNECT")) {
            if (!ended.contains(socket_id)) never_ended.insert(socket_id);
        }
        EXPECT_EQ(ended.size(), static_cast<std::size_t>(kConnections))
            << never_ended.size() << " connections never ended:\n"
            << entries_of(entries, never_ended);
        for (auto const& [socket_id, count] : ended) EXPECT_EQ(count, 1) << "socket " << socket_id;

        // The last references to the connections go with their timers' last jobs.
        bool none_open = false;
        while (!none_open && std::chrono::steady_clock::now() < deadline) {
            server.signal(SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::vector<std::string> const lines = server.output();
            none_open = !lines.empty() && lines.back() == "sessions 0";
        }
        EXPECT_TRUE(none_open);
    }
    ::setrlimit(RLIMIT_NOFILE, &previous);
}

// An accepted connection and an outgoing one of the server's own connected to it, on one fake host; the
// outgoing side's message hook keeps the texts it receives and the codes its owner is told.
class WebSocketPair : public ::testing::Test {
protected:
    using PlainSession = OrvixWebSrv::PlainSession;
    using tcp = boost::asio::ip::tcp;

    void SetUp() override {
        OrvixSrv::initialize_api(&fake_host());
        fake_host().reset_for_connection_tests();
        OrvixSrv::Value on;
        OrvixSrv::ValueRef(on).set(true);
        fake_host().set_config("PERMESSAGEDEFLATEENABLED", on);
        fake_host().advance_timestamp();
    }

    void TearDown() override { end_both(); }

    // Ends both connections and waits for their ends.
    void end_both() {
        for (auto const& session : {accepted, outgoing}) {
            if (session) session->begin_terminate();
        }
        EXPECT_TRUE(eventually([&] {
            return (!accepted || accepted->state() == OrvixWebSrv::SessionState::Terminated) &&
                   (!outgoing || outgoing->state() == OrvixWebSrv::SessionState::Terminated);
        }));
    }

    // `extension_process` marks the accepted side as a connection of an extension process.
    void connect(uint64_t extension_process = 0) {
        tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        uint16_t const port = acceptor.local_endpoint().port();
        OrvixWebSrv::WebServerSettings accepted_settings(&fake_host());
        accepted_settings.port = port;
        accepted_settings.extension_process = extension_process;
        accepted_settings.request_codec = OrvixSrv::Testing::make_json_request_codec();
        accepted = std::make_shared<PlainSession>(&fake_host(), nullptr, accepted_settings);
        OrvixWebSrv::WebServerSettings outgoing_settings(&fake_host());
        outgoing_settings.outgoing = true;
        outgoing_settings.request_codec = OrvixSrv::Testing::make_json_request_codec();
        outgoing = std::make_shared<PlainSession>(&fake_host(), nullptr, outgoing_settings);
        // The hook holds what it fills: a read completing after the connection ended may still call it once
        // the test is gone.
        outgoing->set_message_hook([received = received_](std::string const& text, OrvixSrv::ErrorValue code) {
            std::lock_guard<std::mutex> const lock(received->mutex);
            if (text.empty()) {
                received->reports.push_back(code);
            } else {
                received->texts.push_back(text);
            }
            return OrvixSrv::ErrorValue::SUCCESS;
        });
        outgoing->tcp_socket().connect(acceptor.local_endpoint());
        acceptor.accept(accepted->tcp_socket());
        ASSERT_EQ(accepted->start(false, "", ""), OrvixSrv::ErrorValue::SUCCESS);
        ASSERT_EQ(outgoing->start(true, "127.0.0.1:" + std::to_string(port), "/OrvixServer"),
                  OrvixSrv::ErrorValue::SUCCESS);
        ASSERT_TRUE(eventually([&] { return outgoing->is_websocket() && accepted->is_websocket(); }));
    }

    // The text the outgoing side received for `request`, or "" when none came within the patience.
    std::string exchange(std::string const& request) {
        std::size_t const before = texts().size();
        if (outgoing->send_text(request) != OrvixSrv::ErrorValue::SUCCESS) return {};
        if (!eventually([&] { return texts().size() > before; })) return {};
        return texts().back();
    }

    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> const lock(received_->mutex);
        return received_->texts;
    }
    std::vector<OrvixSrv::ErrorValue> reports() {
        std::lock_guard<std::mutex> const lock(received_->mutex);
        return received_->reports;
    }

    std::shared_ptr<PlainSession> accepted;
    std::shared_ptr<PlainSession> outgoing;

private:
    boost::asio::io_context io_;
    struct Received {
        std::mutex mutex;
        std::vector<std::string> texts;
        std::vector<OrvixSrv::ErrorValue> reports;
    };
    std::shared_ptr<Received> received_ = std::make_shared<Received>();
};

constexpr char kRequest[] = R"({"id":9,"commands":[{"symbol":"Server.Version","command":"Read"}]})";

// The client role: the upgrade request with its random key and deflate offer, the 101 taken over by the head
// step, masked frames out and unmasked ones in, and the owner told of the answer and of the peer's close.
TEST_F(WebSocketPair, an_outgoing_connection_upgrades_exchanges_a_request_and_closes) {
    connect();
    std::string const answer = exchange(kRequest);
    EXPECT_NE(answer.find("\"id\":9"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"error\""), std::string::npos) << answer;

    // The accepted side closes as a stopping listener does; its close code 4200 is one of the server's own, so
    // the owner of the outgoing connection hears SUCCESS.
    accepted->close(200, "Server shutting down");
    EXPECT_TRUE(eventually([&] {
        return outgoing->state() == OrvixWebSrv::SessionState::Terminated &&
               accepted->state() == OrvixWebSrv::SessionState::Terminated;
    }));
    std::vector<OrvixSrv::ErrorValue> const told = reports();
    EXPECT_NE(std::find(told.begin(), told.end(), OrvixSrv::ErrorValue::SUCCESS), told.end());
}

// The switch hands the connection over to its WebSocket role: both sides let go of the HTTP role once the 101
// is through, and an HTTP answer the host still offers the upgraded connection is not written between its
// frames, so the next exchange reads as it would without it.
TEST_F(WebSocketPair, the_switch_lets_go_of_the_http_role_and_no_http_answer_reaches_the_frames) {
    connect();
    EXPECT_TRUE(eventually([&] { return accepted->http_role() == nullptr && outgoing->http_role() == nullptr; }));
    OrvixSrv::BinaryData page;
    page.set_uri("/index.html");
    page.mutable_body() = {'<', 'p', '>'};
    uint32_t const whole = OrvixWebSrv::HttpRequestFlag::HeaderPending | OrvixWebSrv::HttpRequestFlag::FinalChunk;
    EXPECT_EQ(accepted->send_response(page, accepted->session(), whole),
              static_cast<int>(OrvixWebSrv::SendOutcome::Finished));
    std::string const answer = exchange(kRequest);
    EXPECT_NE(answer.find("\"id\":9"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"error\""), std::string::npos) << answer;
    end_both();
}

// The host's flood protection refuses a WebSocket request with its own result; an extension process's
// connection is never asked about.
TEST_F(WebSocketPair, flood_protection_refuses_requests_except_on_an_extension_process_connection) {
    struct Case {
        uint64_t extension_process;
        bool refused;
    };
    for (Case const c : {Case{0, true}, Case{4242, false}}) {
        connect(c.extension_process);
        // The upgrade's own head passed; from here on the host refuses.
        fake_host().flood_result = OrvixSrv::ErrorValue::TOO_MANY_CONNECTIONS;
        int const checks = fake_host().flood_checks.load();
        std::string const answer = exchange(kRequest);
        EXPECT_EQ(answer.find("\"code\":4108") != std::string::npos, c.refused) << answer;
        EXPECT_NE(answer.find("\"id\":9"), std::string::npos) << answer;
        EXPECT_EQ(fake_host().flood_checks.load() - checks, c.refused ? 1 : 0);
        fake_host().flood_result = OrvixSrv::ErrorValue::SUCCESS;
        end_both();
    }
}

// A large message stays charged to the receive budget, kMessageChargePerByte times its bytes, for as long as
// what its decode built lives: while the host holds the request and until the answer has been written, not
// only until the request has been handed on. A request the host lets go of unanswered gives its charge back.
TEST_F(WebSocketPair, a_large_message_is_charged_until_its_answer_is_written) {
    fake_host().set_number("MAXREQUESTSIZE", 1 << 20);
    fake_host().advance_timestamp();
    std::string const text = R"({"id":9,"commands":[{"symbol":"Server.Version","command":"Read","writeValue":")" +
                             std::string(100000, 'x') + R"("}]})";
    OrvixWebSrv::ReceiveBudget& budget = OrvixWebSrv::receive_budget();
    ASSERT_TRUE(eventually([&] { return budget.used() == 0; }));
    for (bool const answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "let go of");
        connect();
        fake_host().hold_requests = true;
        ASSERT_EQ(outgoing->send_text(text), OrvixSrv::ErrorValue::SUCCESS);
        ASSERT_TRUE(eventually([&] { return fake_host().held_count() == 1; }));
        // The frame's header bytes are charged with its payload.
        EXPECT_GE(budget.used(), OrvixWebSrv::kMessageChargePerByte * text.size());
        EXPECT_LE(budget.used(), OrvixWebSrv::kMessageChargePerByte * (text.size() + 14));
        fake_host().hold_requests = false;
        if (answered) {
            fake_host().answer_held();
            EXPECT_TRUE(eventually([&] { return texts().size() == 1; }));
        } else {
            fake_host().drop_held();
        }
        EXPECT_TRUE(eventually([&] { return budget.used() == 0; }));
        end_both();
    }
}

}  // namespace
