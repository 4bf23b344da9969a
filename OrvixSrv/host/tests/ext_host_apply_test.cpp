// The host behind the configuration's apply steps: its endpoints are real listeners, and a persisted
// session entry reaches its session registry.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "ext_host.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::json_value;

std::string free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(acceptor.local_endpoint().port());
}

void set_server_config(ExtHost& host, char const* text) {
    host.config_handler().find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
        data->configurations["default"] = json_value(text);
        return ErrorValue::SUCCESS;
    });
}

TEST(ExtHostApply, the_configuration_starts_real_listeners_for_the_host) {
    ExtHost host;
    set_server_config(host, R"({"MAXSESSIONS": 10})");
    std::string const port = free_port();
    std::string const url = "http://127.0.0.1:" + port;

    ASSERT_EQ(host.config_handler().start_endpoint(url), ErrorValue::SUCCESS);
    EXPECT_EQ(host.config_handler().running_endpoints(), std::vector<std::string>{url});
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    boost::system::error_code error;
    client.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))}, error);
    EXPECT_FALSE(error) << error.message();
    client.close();

    host.config_handler().stop_endpoints(0, true, 1000);
    EXPECT_TRUE(host.config_handler().running_endpoints().empty());
    // The connection's end may still be queued on the host pool; it must run before the host goes.
    host.threading().stop(5000, false);
}

TEST(ExtHostApply, persisted_session_entries_reach_the_session_registry) {
    ExtHost host;
    set_server_config(host, R"({"SESSIONSTORAGE": {"k1": {"userName": "anna", "domain": "Auth"}}})");
    ASSERT_EQ(host.sessions().pending_session_count(), 0u);

    EXPECT_EQ(host.config_handler().on_change(host.server_context(), "SESSIONSTORAGE::k1", "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(host.sessions().pending_session_count(), 1u);

    Value const old = json_value(R"({"userName": "anna", "domain": "Auth"})");
    EXPECT_EQ(
        host.config_handler().on_delete(host.server_context(), "SESSIONSTORAGE::k1", ConstValueRef(old), "").result(),
        ErrorValue::SUCCESS);
    EXPECT_EQ(host.sessions().pending_session_count(), 0u);
}

}  // namespace
}  // namespace OrvixSrv
