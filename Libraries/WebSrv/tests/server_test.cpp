#include "WebSrv/server.h"

#include <csignal>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../../Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/hmi_srv_exception.h"
#include "WebSrv/session.h"
#include "fake_command_host.h"
#include "test_io.h"

namespace OrvixWebSrv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using OrvixSrv::Binary;
using OrvixSrv::Value;
using OrvixWebSrv::testing::eventually;
using OrvixWebSrv::testing::FakeCommandHost;
using OrvixWebSrv::testing::file_text;
using OrvixWebSrv::testing::kPatience;
using OrvixWebSrv::testing::LoggedEntry;
using OrvixWebSrv::testing::run;
using Clock = std::chrono::steady_clock;

// Log entries go to the process-wide host pointer, which is never cleared; this relay stays for the whole
// run and hands entries to the current test's host only while that host exists.
class LogRelay : public OrvixSrv::Testing::NullHost {
public:
    static LogRelay& instance() {
        static LogRelay relay;
        return relay;
    }
    void attach(FakeCommandHost* host) {
        std::lock_guard<std::mutex> const lock(mutex_);
        target_ = host;
    }
    OrvixSrv::ErrorValue send(OrvixSrv::Context const& context, OrvixSrv::ConstMessageView message,
                              OrvixSrv::EventLifetime lifetime) override {
        std::lock_guard<std::mutex> const lock(mutex_);
        return target_ != nullptr ? target_->send(context, message, lifetime) : OrvixSrv::ErrorValue::SUCCESS;
    }
    using NullHost::send;

private:
    std::mutex mutex_;
    FakeCommandHost* target_ = nullptr;
};

// Keeps the connections it admits, so a test can look at what the listener handed them.
class ListenerHost : public FakeCommandHost {
public:
    ~ListenerHost() override { stop_pool(); }

    OrvixSrv::ResultPair admit_client(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost> connection) override {
        {
            std::lock_guard<std::mutex> const lock(connections_mutex_);
            connections_.push_back(connection);
        }
        return FakeCommandHost::admit_client(std::move(connection));
    }
    std::vector<std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>> connections() {
        std::vector<std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>> alive;
        std::lock_guard<std::mutex> const lock(connections_mutex_);
        for (auto const& weak : connections_) {
            if (auto connection = weak.lock()) alive.push_back(std::move(connection));
        }
        return alive;
    }
    // A host slow to let go of a connection, and how many it has let go of in full.
    OrvixSrv::ErrorValue request_dequeue_command(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost> connection) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(release_delay_ms.load()));
        OrvixSrv::ErrorValue const result = FakeCommandHost::request_dequeue_command(std::move(connection));
        ++released;
        return result;
    }
    std::atomic<int> release_delay_ms{0};
    std::atomic<int> released{0};

private:
    std::mutex connections_mutex_;
    std::vector<std::weak_ptr<OrvixSrv::IOrvixSrvSyncHost>> connections_;
};

Value binary(std::string const& text) {
    return Value(Binary{text.size(), reinterpret_cast<uint8_t const*>(text.data())});
}

// A client on the loopback address; every read gives up after half the patience, well within the
// connections' idle and read waits, so that a close it sees is the server's decision.
class LoopbackClient {
public:
    LoopbackClient(std::string const& address, std::string const& port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(std::stoi(port))));
        timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count() / 2, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    void send(std::string const& text) { asio::write(socket_, asio::buffer(text)); }
    // Everything until the peer closes, or what came before the read gave up.
    std::string read_to_end(bool& closed) {
        std::string text;
        std::array<char, 4096> buffer{};
        closed = false;
        for (;;) {
            ssize_t const read = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
            if (read > 0) {
                text.append(buffer.data(), static_cast<std::size_t>(read));
                continue;
            }
            closed = read == 0;
            return text;
        }
    }
    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

class ServerTest : public OrvixSrv::SSL::testing::MachineDataTest {
protected:
    void SetUp() override {
        MachineDataTest::SetUp();
        host_ = std::make_unique<ListenerHost>();
        // MAXSESSIONS 0 would refuse every connection.
        host_->set_number("MAXSESSIONS", 100);
        // Without them a connection's idle and read waits would end at once; longer than any read of a client.
        host_->set_duration_ms("KEEP_ALIVE", kPatience.count());
        host_->set_duration_ms("SOCKET_TIMEOUT", kPatience.count());
        host_->set_number("MAXHTTPHEADERSIZE", 8192);
        host_->set_number("MAXREQUESTSIZE", 65536);
        LogRelay::instance().attach(host_.get());
        OrvixSrv::initialize_api(&LogRelay::instance());
    }
    void TearDown() override {
        if (HasFailure()) {
            for (LoggedEntry const& entry : host_->entries()) {
                std::string line = entry.name;
                for (std::string const& parameter : entry.parameters) line += "\t" + parameter;
                std::printf("  logged: %s\n", line.c_str());
            }
        }
        LogRelay::instance().attach(nullptr);
        host_.reset();
    }

    template <class Listener = PlainServer>
    std::shared_ptr<Listener> make_listener(std::string const& address = "127.0.0.1", std::string const& port = "0") {
        return std::make_shared<Listener>(host_.get(), address, port, OrvixSrv::Testing::make_json_request_codec());
    }

    // A self-signed certificate and its key made with the openssl program, and a PKCS#12 bundle of both.
    void make_certificate(std::string const& common_name) {
        std::string const dir = scratch_.path();
        run("timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=" + common_name +
            " -addext subjectAltName=DNS:alt." + common_name + ",IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir +
            "/cert.pem");
        run("timeout 60 openssl pkcs12 -export -inkey " + dir + "/key.pem -in " + dir + "/cert.pem -out " + dir +
            "/bundle.p12 -passout pass:bundle-pass");
        certificate_ = file_text(dir + "/cert.pem");
        key_ = file_text(dir + "/key.pem");
        bundle_ = file_text(dir + "/bundle.p12");
        ASSERT_NE(certificate_.find("BEGIN CERTIFICATE"), std::string::npos);
        ASSERT_FALSE(bundle_.empty());
    }
    // The certificate as PEM; stored plainly, as in creator mode.
    void configure_pem() {
        host_->creator_mode = true;
        host_->set_config("CERTIFICATE", binary(certificate_));
        host_->set_config("KEY", binary(key_));
    }

    std::unique_ptr<ListenerHost> host_;
    std::string certificate_;
    std::string key_;
    std::string bundle_;
};

TEST_F(ServerTest, port_0_is_the_chosen_port_in_the_settings_and_the_start_and_stop_entries) {
    auto const listener = make_listener();
    std::string const port = listener->port();
    ASSERT_NE(port, "0");
    EXPECT_EQ(listener->address(), "127.0.0.1");
    WebServerSettings const settings = listener->settings();
    EXPECT_EQ(std::to_string(settings.port), port);
    EXPECT_EQ(settings.address, "127.0.0.1");
    EXPECT_EQ(settings.endpoint, "127.0.0.1:" + port);
    EXPECT_TRUE(settings.follow_configuration);
    EXPECT_FALSE(settings.outgoing);

    listener->start();
    ASSERT_TRUE(host_->wait_for("SOCKET_ACCEPT", 1));
    listener->stop(1000);
    for (char const* name : {"START_WEBSRV", "STOP_WEBSRV"}) {
        std::vector<LoggedEntry> const entries = host_->entries_named(name);
        ASSERT_EQ(entries.size(), 1u) << name;
        EXPECT_EQ(entries[0].severity, OrvixSrv::Severity::Info) << name;
        EXPECT_EQ(entries[0].parameters, (std::vector<std::string>{"127.0.0.1", port, "http"})) << name;
    }
    EXPECT_EQ(host_->entries_named("SOCKET_ACCEPT")[0].parameters,
              (std::vector<std::string>{"false", "127.0.0.1", port}));
    EXPECT_EQ(listener->session_count(), 0u);
    EXPECT_FALSE(listener->settings().on_session_closed) << "the stopped listener keeps its end callback";
}

TEST_F(ServerTest, a_stop_during_an_outstanding_accept_gives_socket_wait_only) {
    auto const listener = make_listener();
    listener->start();
    ASSERT_TRUE(host_->wait_for("SOCKET_ACCEPT", 1));
    listener->stop(1000);
    ASSERT_TRUE(host_->wait_for("SOCKET_WAIT", 1));
    // Longer than the retry delay: a retry would have issued a second accept by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(host_->count("SOCKET_WAIT"), 1u);
    EXPECT_EQ(host_->count("SOCKET_ERROR_ACCEPT"), 0u);
    EXPECT_EQ(host_->count("SOCKET_ACCEPT"), 1u);
}

TEST_F(ServerTest, a_failed_accept_is_logged_and_accepting_resumes_a_second_later) {
    struct Case {
        boost::system::error_code error;
        OrvixSrv::Severity severity;
    };
    Case const cases[] = {
        {asio::error::connection_aborted, OrvixSrv::Severity::Warning},
        {asio::error::operation_aborted, OrvixSrv::Severity::Diagnostics},
    };
    for (Case const& c : cases) {
        host_->clear_entries();
        auto const listener = make_listener();
        listener->fail_next_accept_for_testing(c.error);
        // Measured from before the start: the failure, and the retry timer with it, come after it, whereas the
        // moment the test sees the failure logged may come late on a busy machine.
        Clock::time_point const started = Clock::now();
        listener->start();
        ASSERT_TRUE(host_->wait_for("SOCKET_ERROR_ACCEPT", 1)) << c.error.message();
        // The listener of the previous case may still log its last accept: only this listener's count.
        std::string const port = listener->port();
        auto const on_this_port = [&port](LoggedEntry const& entry) {
            return entry.parameters.size() > 2 && entry.parameters[2] == port;
        };
        ASSERT_TRUE(host_->wait_for("SOCKET_ACCEPT", 2, on_this_port)) << c.error.message();
        auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        EXPECT_GE(waited.count(), 1000) << c.error.message();

        std::vector<LoggedEntry> const errors = host_->entries_named("SOCKET_ERROR_ACCEPT");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].severity, c.severity) << c.error.message();
        EXPECT_EQ(errors[0].parameters,
                  (std::vector<std::string>{"false", "127.0.0.1", listener->port(), std::to_string(c.error.value())}));

        // The resumed accept serves a client.
        LoopbackClient client("127.0.0.1", listener->port());
        EXPECT_TRUE(host_->wait_for("SESSION_START", 1)) << c.error.message();
        client.close();
        listener->stop(1000);
    }
}

TEST_F(ServerTest, a_session_leaves_the_set_when_it_ends_or_its_start_fails) {
    auto const listener = make_listener();
    listener->start();
    {
        LoopbackClient client("127.0.0.1", listener->port());
        ASSERT_TRUE(host_->wait_for("SESSION_START", 1));
        // The connection and the one waiting for the next client.
        EXPECT_TRUE(eventually([&] { return listener->session_count() == 2; }));
    }
    EXPECT_TRUE(eventually([&] { return listener->session_count() == 1; })) << "the ended connection stayed";

    host_->admission = OrvixSrv::ErrorValue::SHUTDOWN;
    for (int i = 0; i < 2; ++i) {
        LoopbackClient refused("127.0.0.1", listener->port());
        bool closed = false;
        refused.read_to_end(closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(eventually([&] { return listener->session_count() == 1; })) << "a refused connection stayed";
    listener->stop(1000);
}

TEST_F(ServerTest, stop_waits_for_all_sessions_against_one_deadline) {
    auto const listener = make_listener();
    listener->start();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>("127.0.0.1", listener->port()));
    }
    ASSERT_TRUE(host_->wait_for("SESSION_START", 3));

    // Both pool threads held: the close steps the stop posts cannot run, so no connection ends.
    std::promise<void> release;
    std::shared_future<void> const released = release.get_future().share();
    std::atomic<int> held{0};
    for (int i = 0; i < 2; ++i) {
        host_->threading().post([released, &held] {
            ++held;
            released.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return held.load() == 2; }));

    Clock::time_point const begin = Clock::now();
    listener->stop(1000);
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    release.set_value();
    // Four connections (three clients and the one waiting for the next) would take 4000 ms one by one; the
    // bound between leaves a loaded machine two seconds of delays.
    EXPECT_GE(took.count(), 980);
    EXPECT_LT(took.count(), 3000) << "one timeout per connection";
    // The connection waiting for its accept is held until the accept's completion has run, which the held
    // pool lets run only now.
    EXPECT_TRUE(eventually([&] { return listener->session_count() == 0; }));
}

// The end of a connection turns its state first and lets the host go of it after: the stop returns only once
// that end has run whole, so the host is free to go when it returns.
TEST_F(ServerTest, the_stop_returns_after_the_host_has_let_go_of_every_connection) {
    auto const listener = make_listener();
    listener->start();
    LoopbackClient first("127.0.0.1", listener->port());
    LoopbackClient second("127.0.0.1", listener->port());
    ASSERT_TRUE(host_->wait_for("SESSION_START", 2));
    host_->release_delay_ms = 300;
    listener->stop(static_cast<int64_t>(kPatience.count()));
    EXPECT_EQ(host_->released.load(), 2);
    EXPECT_EQ(listener->session_count(), 0u);
}

TEST_F(ServerTest, closing_marks_count_the_sessions_of_their_kind_and_end_them_after_the_answer) {
    auto const listener = make_listener();
    listener->start();
    LoopbackClient first("127.0.0.1", listener->port());
    LoopbackClient second("127.0.0.1", listener->port());
    ASSERT_TRUE(host_->wait_for("SESSION_START", 2));

    // The connection that waits for the next client counts as well: it is an HTTP connection too.
    // It is made after the second start is logged, so wait for it before counting.
    ASSERT_TRUE(eventually([&] { return listener->session_count() == 3; }));
    std::size_t const sessions = listener->session_count();
    EXPECT_EQ(listener->mark_sessions_for_closing(SessionKind::WebSocket), 0u);
    EXPECT_EQ(listener->mark_sessions_for_closing(SessionKind::Http), sessions);
    EXPECT_EQ(listener->mark_sessions_for_closing(SessionKind::All), sessions);

    // Keep-alive asked for, but the mark is final: the answer is the connection's last.
    first.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    bool closed = false;
    std::string const answer = first.read_to_end(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
    EXPECT_TRUE(closed) << "a marked connection stayed open";
    listener->stop(1000);
}

TEST_F(ServerTest, oauth_origins_reach_every_running_session) {
    auto const listener = make_listener();
    listener->start();
    LoopbackClient first("127.0.0.1", listener->port());
    LoopbackClient second("127.0.0.1", listener->port());
    ASSERT_TRUE(host_->wait_for("SESSION_START", 2));

    std::vector<std::string> const origins = {"https://idp.test", "https://idp.test:8443"};
    listener->set_oauth_origins(origins);
    std::vector<std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>> const connections = host_->connections();
    ASSERT_EQ(connections.size(), 2u);
    for (auto const& connection : connections) {
        EXPECT_EQ(connection->client_info().oauth_origins, origins);
    }
    listener->stop(1000);
}

TEST_F(ServerTest, construction_failures_name_the_step) {
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string const held = std::to_string(holder.local_endpoint().port());
    struct Case {
        char const* address;
        std::string port;
        char const* step;
    };
    Case const cases[] = {
        {"127.0.0.1", held, "bind"},
        {"no-such-host.invalid", "0", "resolve"},
        {"127.0.0.1", "no-such-service", "resolve"},
    };
    for (Case const& c : cases) {
        try {
            make_listener(c.address, c.port);
            ADD_FAILURE() << c.address << " " << c.port << " was bound";
        } catch (std::system_error const& error) {
            EXPECT_EQ(std::string(error.what()).rfind(std::string(c.step) + ":", 0), 0u) << error.what();
            if (std::string(c.step) == "bind") {
                EXPECT_EQ(error.code(), boost::system::error_code(asio::error::address_in_use)) << error.what();
            }
        }
    }
}

TEST_F(ServerTest, a_port_with_connections_in_time_wait_binds_again) {
    std::string port;
    {
        auto const listener = make_listener();
        port = listener->port();
        listener->start();
        LoopbackClient client("127.0.0.1", port);
        ASSERT_TRUE(host_->wait_for("SESSION_START", 1));
        // The listener's side closes first, so its end of the connection stays in TIME_WAIT.
        listener->stop(1000);
        bool closed = false;
        client.read_to_end(closed);
        ASSERT_TRUE(closed);
        client.close();
    }
    EXPECT_NO_THROW(make_listener("127.0.0.1", port));
}

}  // namespace
}  // namespace OrvixWebSrv

// The last IPv6-only value a socket of this process was given. Linux makes every socket that binds a
// specific IPv6 address IPv6-only at the bind, so what the listener chose can only be seen on the way in.
namespace {
std::atomic<int> last_ipv6_only{-1};
}

extern "C" int setsockopt(int fd, int level, int name, void const* value, socklen_t length) {
    using Call = int (*)(int, int, int, void const*, socklen_t);
    static Call const next = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "setsockopt"));
    if (level == IPPROTO_IPV6 && name == IPV6_V6ONLY && value != nullptr && length == sizeof(int)) {
        last_ipv6_only.store(*static_cast<int const*>(value));
    }
    return next(fd, level, name, value, length);
}

namespace OrvixWebSrv {
namespace {

TEST_F(ServerTest, an_ipv6_listener_switches_ipv6_only_off) {
    {
        asio::io_context io;
        boost::system::error_code error;
        tcp::acceptor probe(io);
        probe.open(tcp::v6(), error);
        if (!error) probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), error);
        if (error) GTEST_SKIP() << "no ::1 here: " << error.message();
    }
    last_ipv6_only.store(-1);
    std::shared_ptr<PlainServer> listener;
    try {
        listener = make_listener("::1", "0");
    } catch (std::system_error const& error) {
        GTEST_SKIP() << "::1 does not resolve here: " << error.what();
    }
    std::string const port = listener->port();
    EXPECT_EQ(listener->address(), "[::1]");
    EXPECT_EQ(listener->settings().endpoint, "[::1]:" + port);
    EXPECT_EQ(last_ipv6_only.load(), 0) << "IPv6-only was not switched off";

    listener->start();
    LoopbackClient client("::1", port);
    EXPECT_TRUE(host_->wait_for("SESSION_START", 1));
    client.close();
    listener->stop(1000);
}

TEST_F(ServerTest, certificate_host_names_follow_the_configuration) {
    make_certificate("listener.test");
    configure_pem();
    auto const listener = make_listener();
    std::set<std::string> const names = {"listener.test", "alt.listener.test", "127.0.0.1"};
    EXPECT_EQ(listener->settings().certificate_hosts, names);

    // Without a configuration change only a forced read sees a new certificate.
    host_->set_config("CERTIFICATE", Value());
    listener->refresh_certificate_hosts(false);
    EXPECT_EQ(listener->settings().certificate_hosts, names);
    listener->refresh_certificate_hosts(true);
    EXPECT_TRUE(listener->settings().certificate_hosts.empty());

    // After a configuration change the next accept reads them again.
    host_->set_config("CERTIFICATE", binary(certificate_));
    host_->advance_timestamp();
    listener->start();
    EXPECT_TRUE(eventually([&] { return listener->settings().certificate_hosts == names; }));
    listener->stop(1000);
}

TEST_F(ServerTest, tls_verification_follows_the_client_certificate_setting_unless_a_default_user_is_set) {
    make_certificate("listener.test");
    struct Case {
        bool require;
        char const* default_user;
        int mode;
    };
    Case const cases[] = {
        {true, "", SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
        {false, "", SSL_VERIFY_NONE},
        // The context as ServerBase leaves it.
        {true, "OrvixUserManagement::operator", SSL_VERIFY_NONE},
    };
    for (Case const& c : cases) {
        configure_pem();
        Value require;
        OrvixSrv::ValueRef(require).set(c.require);
        host_->set_config("REQUIRE_CLIENT_CERTIFICATE", require);
        host_->set_config("DEFAULTUSER", Value(std::string_view(c.default_user)));
        auto const listener = make_listener<TlsServer>();
        EXPECT_EQ(SSL_CTX_get_verify_mode(listener->native_tls_context()), c.mode)
            << c.require << " " << c.default_user;
    }
}

// One TLS client run against the listener; its output shows the version and the served certificate.
std::string s_client(std::string const& port, std::string const& options) {
    return run("timeout 60 openssl s_client -connect 127.0.0.1:" + port + " " + options + " </dev/null");
}

TEST_F(ServerTest, a_tls_listener_serves_tls_1_2_and_1_3_with_the_configured_certificate_and_refuses_1_1) {
    make_certificate("listener.test");
    configure_pem();
    auto const listener = make_listener<TlsServer>();
    listener->start();
    struct Case {
        char const* options;
        char const* version;  // empty: refused
    };
    Case const cases[] = {
        {"-tls1_2", "TLSv1.2"},
        {"-tls1_3", "TLSv1.3"},
        {"-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'", ""},
    };
    for (Case const& c : cases) {
        std::string const output = s_client(listener->port(), c.options);
        if (*c.version != '\0') {
            EXPECT_NE(output.find(std::string("New, ") + c.version + ","), std::string::npos) << output;
            EXPECT_NE(output.find("CN = listener.test"), std::string::npos) << output;
        } else {
            EXPECT_EQ(output.find("CN = listener.test"), std::string::npos) << output;
            EXPECT_EQ(output.find("New, TLSv1"), std::string::npos) << output;
        }
    }
    EXPECT_TRUE(host_->wait_for("SESSION_ERROR_HANDSHAKE", 1)) << "the refused handshake left no entry";
    listener->stop(1000);
}

TEST_F(ServerTest, a_pkcs12_bundle_serves_with_its_passphrase_and_a_wrong_one_fails_the_listener) {
    make_certificate("bundle.test");
    host_->creator_mode = true;
    host_->set_config("CERTIFICATE", binary(bundle_));
    host_->set_config("KEYPASSWORD", binary("bundle-pass"));
    {
        auto const listener = make_listener<TlsServer>();
        EXPECT_EQ(listener->settings().certificate_hosts,
                  (std::set<std::string>{"bundle.test", "alt.bundle.test", "127.0.0.1"}));
        listener->start();
        std::string const output = s_client(listener->port(), "-tls1_3");
        EXPECT_NE(output.find("CN = bundle.test"), std::string::npos) << output;
        listener->stop(1000);
    }
    host_->set_config("CERTIFICATE", binary(bundle_));
    host_->set_config("KEYPASSWORD", binary("wrong-pass"));
    EXPECT_THROW(make_listener<TlsServer>(), OrvixSrv::HmiSrvException);
}

}  // namespace
}  // namespace OrvixWebSrv
