// The host's admission and flood protection behind the real web connection: a listener on 127.0.0.1 whose
// connections are admitted, counted and released by a real host, driven by plain sockets and curl.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "WebSrv/server.h"
#include "fake_command_host.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "objects/json_schema.h"
#include "patience.h"

namespace OrvixSrv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Testing::no_signing_key;

// The web test host for everything else, with the admission, the flood checks, the end of a connection and
// the log entries of refused ones answered by the real host.
class AdmittingHost : public OrvixWebSrv::testing::FakeCommandHost {
public:
    explicit AdmittingHost(ExtHost& host) : host_(host) {}
    // A connection that ends on the pool after the listener stopped still calls these overrides.
    ~AdmittingHost() override { stop_pool(); }
    ResultPair admit_client(std::shared_ptr<IOrvixSrvSyncHost> connection) override {
        return host_.requests().admit_client(std::move(connection));
    }
    ErrorValue request_dequeue_command(std::shared_ptr<IOrvixSrvSyncHost> connection) override {
        return host_.requests().request_dequeue_command(std::move(connection));
    }
    ResultPair check_flood_protection(std::string const& client, std::optional<std::string> const& name,
                                      uint16_t type) override {
        return host_.requests().check_flood_protection(client, name, type);
    }
    void log_connection_refusal(std::string const& client, char const* name, Value const& parameters) override {
        host_.log_connection_refusal(client, name, parameters);
    }

private:
    ExtHost& host_;
};

std::string run(std::string const& command) {
    std::string output;
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buffer{};
    std::size_t read = 0;
    while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), read);
    pclose(pipe);
    return output;
}

class WebAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        host_.exchange_state(HostState::Running);
        web_.set_number("MAXSESSIONS", 100);
        web_.set_duration_ms("KEEP_ALIVE", 10000);
        web_.set_duration_ms("SOCKET_TIMEOUT", 10000);
        web_.set_number("MAXHTTPHEADERSIZE", 8192);
        web_.set_number("MAXREQUESTSIZE", 65536);
        JsonSchemaResult compiled =
            JsonSchema::from_text(host_.schema_storage(), server_schema_key("orvix:server"), Testing::kOpenSchema, 0);
        ASSERT_TRUE(compiled.schema) << compiled.result.text();
        DomainStore::WriteGuard guard(host_.config_handler().find_domain_config("OrvixSrv"));
        for (int pass = 0; pass < 2; ++pass) {
            guard->schema = compiled.schema;
            guard->configurations["default"] = Testing::json_value(R"({"MAXCONNECTIONSPERCLIENT": 2})");
            if (pass == 0) guard.publish();
        }
    }
    void TearDown() override {
        if (listener_) listener_->stop(1000);
    }

    std::string start() {
        listener_ = std::make_shared<OrvixWebSrv::PlainServer>(&web_, "127.0.0.1", "0",
                                                               OrvixSrv::Testing::make_json_request_codec());
        listener_->start();
        return listener_->port();
    }

    ExtHost host_{&no_signing_key};
    AdmittingHost web_{host_};
    std::shared_ptr<OrvixWebSrv::PlainServer> listener_;
};

TEST_F(WebAdmission, the_third_connection_of_one_address_is_refused_as_busy) {
    std::string const port = start();
    asio::io_context io;
    tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port)));
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<tcp::socket>(io));
        held.back()->connect(endpoint);
    }
    // Both are admitted before the third comes.
    auto const deadline = std::chrono::steady_clock::now() + 2 * OrvixSrv::Testing::kPatience;
    while (host_.connected_sessions().connection_count("127.0.0.1") < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(host_.connected_sessions().connection_count("127.0.0.1"), 2u);

    tcp::socket third(io);
    third.connect(endpoint);
    std::string answer;
    boost::system::error_code error;
    std::array<char, 1024> buffer{};
    for (;;) {
        std::size_t const read = third.read_some(asio::buffer(buffer), error);
        if (error) break;
        answer.append(buffer.data(), read);
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 463", 0), 0u) << answer;

    // Once one of the first two has gone, a new connection is admitted and served.
    held.front()->close();
    while (host_.connected_sessions().connection_count("127.0.0.1") > 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string const status =
        run("curl -s -o /dev/null -w '%{http_code}' --max-time 60 http://127.0.0.1:" + port + "/index.html");
    EXPECT_NE(status, "463");
    EXPECT_NE(status, "000");
}

TEST_F(WebAdmission, the_101st_http_request_of_a_client_within_a_second_is_refused) {
    std::string const port = start();
    // One curl, one connection, 101 requests of one URI in a row. The limit counts within one second, which a
    // loaded machine may not keep to: an attempt that took longer says nothing and is made again, on another
    // URI, so that it starts a window of its own.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string const uri = "/page" + std::to_string(attempt) + ".html";
        std::string command = "curl -s --max-time 20 -w '%{http_code}\\n'";
        for (int i = 0; i < 101; ++i) command += " -o /dev/null http://127.0.0.1:" + port + uri;
        auto const started = std::chrono::steady_clock::now();
        std::istringstream lines(run(command));
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(900)) continue;
        std::vector<std::string> statuses;
        for (std::string line; std::getline(lines, line);) statuses.push_back(line);
        ASSERT_EQ(statuses.size(), 101u);
        for (std::size_t i = 0; i < 100; ++i) EXPECT_NE(statuses[i], "429") << i;
        EXPECT_EQ(statuses[100], "429");
        ResultPair const next = host_.requests().check_flood_protection("127.0.0.1", uri, 1);
        EXPECT_STREQ(next.text(), "Too many requests");
        return;
    }
    GTEST_SKIP() << "101 requests never fitted into one second on this machine";
}

}  // namespace
}  // namespace OrvixSrv
