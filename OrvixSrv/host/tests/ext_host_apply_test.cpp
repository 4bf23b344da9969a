// The host behind the configuration's apply steps: its endpoints are real listeners, a persisted session
// entry reaches its session registry, and the configuration manager, registered as the server domain's
// configuration listener, hears every committed server change through the host's committer.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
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

constexpr std::string_view kApplySchema = R"({
    "type": "object",
    "properties": {
        "DIAGNOSTICS_DOMAINS": {"type": "array", "items": {"type": "string"}},
        "DISABLED_CONFIGURATION_HINTS": {"type": "array", "items": {"type": "string"}},
        "SESSIONSTORAGE": {"type": "object", "additionalProperties": {"type": "object", "additionalProperties": true}}
    },
    "additionalProperties": false
})";

class ServerListener : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::seed_domain(
            host_, kServerDomain, server_schema_key("orvix:server"), kApplySchema,
            R"({"DIAGNOSTICS_DOMAINS": [], "DISABLED_CONFIGURATION_HINTS": [], "SESSIONSTORAGE": {}})");
        // The writes come from a session the session store does not know.
        host_.config_handler().set_auth_not_required();
    }
    // The commits still queued on the host pool run before the host goes.
    void TearDown() override { host_.threading().stop(5000, false); }

    ExtHost host_{&Testing::no_signing_key};
};

TEST_F(ServerListener, committed_server_changes_reach_the_apply_steps_once_the_handler_is_registered) {
    // Not registered: the change is committed, and nothing applies it.
    ConfigWriteOptions synchronous;
    synchronous.commit_synchronously = true;
    ASSERT_EQ(host_.config_handler()
                  .write_value(host_.server_context(), "DIAGNOSTICS_DOMAINS", json_value(R"(["Early"])"), synchronous)
                  .result(),
              ErrorValue::SUCCESS);
    EXPECT_FALSE(host_.config_access().is_diagnostics_domain("Early"));

    ASSERT_EQ(Testing::register_config_handler(host_), ErrorValue::SUCCESS);
    std::vector<Listener> const registered = host_.get_listeners(ListenerType::Config, kServerDomain);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].name, kServerDomain);

    // Through the host's configuration write, committed on the host pool.
    struct Case {
        char const* path;
        char const* value;
        std::function<bool()> applied;
    };
    Case const cases[] = {
        {"DIAGNOSTICS_DOMAINS", R"(["Line"])", [this] { return host_.config_access().is_diagnostics_domain("Line"); }},
        {"DISABLED_CONFIGURATION_HINTS", R"(["AUTO_LOGIN_HINT"])",
         [this] { return host_.config_access().is_configuration_hint_disabled("AUTO_LOGIN_HINT"); }},
        {"SESSIONSTORAGE::k1", R"({"userName": "anna", "domain": "Auth"})",
         [this] { return host_.sessions().pending_session_count() == 1; }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        Value const value = json_value(c.value);
        ASSERT_EQ(host_.set_config_value(host_.server_context(), c.path, &value), ErrorValue::SUCCESS);
        EXPECT_TRUE(Testing::eventually(c.applied));
    }

    // A deletion reaches the delete step: the persisted session of that key ends.
    ASSERT_EQ(host_.set_config_value(host_.server_context(), "SESSIONSTORAGE::k1", nullptr), ErrorValue::SUCCESS);
    EXPECT_TRUE(Testing::eventually([this] { return host_.sessions().pending_session_count() == 0; }));
    EXPECT_EQ(json_text(host_.get_value("SESSIONSTORAGE", kServerDomain)), "{}");
}

}  // namespace
}  // namespace OrvixSrv
