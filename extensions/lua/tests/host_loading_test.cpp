// The extension loaded by the server's own host from its EXTENSIONS entry: the manifest beside the library
// passes the server's check, the schema compiles, init registers the script listener, and SCRIPT_TIMEOUT as
// the configuration keeps it reaches timeout().

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ext_host.h"
#include "json_values.h"
#include "lua_test_files.h"
#include "lua_test_host.h"
#include "null_host.h"
#include "objects/json_schema.h"
#include "server_host_seed.h"

namespace OrvixLua::Testing {
namespace {

using OrvixSrv::Context;
using OrvixSrv::EndpointInfo;
using OrvixSrv::ErrorValue;
using OrvixSrv::ExtHost;
using OrvixSrv::IOrvixSrvScriptListener;
using OrvixSrv::Listener;
using OrvixSrv::ListenerType;
using OrvixSrv::ResultPair;
using OrvixSrv::SchemaKey;
using OrvixSrv::server_schema_key;
using OrvixSrv::Value;

// Runs against a real ExtHost instead of LuaTestHost, with a fresh host_ for each test. A test
// hands initialize_api the resting host before it seeds and loads, and TearDown hands it over
// again while host_ still exists.
class HostLoadingTest : public ::testing::Test {
protected:
    HostLoadingTest() : host_(&OrvixSrv::Testing::no_signing_key) {}
    void TearDown() override {
        // The host's threads are stopped first, while host_ is alive; the fixture, and host_ with
        // it, is destroyed after TearDown returns.
        host_.threading().stop(5000, false);
        initialize_api(&resting_host());
    }

    // A fatal assertion in here would end just this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void seed(char const* domain, SchemaKey const& key, std::string_view schema, std::string const& config) {
        OrvixSrv::Testing::seed_domain(host_, domain, key, schema, config);
    }

    ExtHost host_;
};

TEST_F(HostLoadingTest, the_server_loads_the_extension_and_its_script_listener_reads_the_stored_time_limit) {
    initialize_api(&resting_host());
    std::string const directory = ORVIX_LUA_DIR;
    // Both domains are seeded before load_extensions, which finds the library through the PATH of
    // this EXTENSIONS entry.
    ASSERT_NO_FATAL_FAILURE(seed(
        kServerDomain, server_schema_key("orvix:server"), kServerSchema,
        std::string(
            R"({"REQUIREAUTH": 0, "USERGROUPUSERS": {}, "AUTO_LOGINUSER": "", "SYMBOLS": {"OrvixLua.Config": {"ACCESS": 3, "DOMAIN": "OrvixLua",
                                     "MAPPING": "Config"}}, "EXTENSIONS": {"OrvixLua": {"NAME": "OrvixLua", "PATH": ")") +
            directory + R"(", "ENABLED": true, "METADATA": {"migrationVersion": "1.14"}}}})"));
    // The schema comes from the file in the library's directory, and the stored configuration is
    // empty, so SCRIPT_TIMEOUT is not set until the test sets it.
    std::string const schema = file_text(directory + "/OrvixLua.Schema.json");
    ASSERT_NO_FATAL_FAILURE(seed(kLuaDomain, SchemaKey{"orvix:lua", kLuaDomain}, schema, "{}"));

    ResultPair const loaded = host_.extensions().load_extensions(kLuaDomain);
    // A default ResultPair stands for success; on a mismatch the code and its text are printed.
    ASSERT_EQ(loaded, ResultPair()) << static_cast<int32_t>(loaded.result()) << " " << loaded.text();
    std::vector<Listener> const scripts = host_.get_listeners(ListenerType::Script, kLuaDomain);
    ASSERT_EQ(scripts.size(), 1u);
    auto* const listener = static_cast<IOrvixSrvScriptListener*>(scripts.front().listener);
    EXPECT_EQ(listener->type(), ListenerType::Script);

    Context internal(kLuaDomain);
    internal.session().set_endpoint_info(EndpointInfo::Internal);
    // An ISO 8601 duration: 2.5 seconds, hence the 2500 milliseconds expected below.
    Value const limit("PT2.5S");
    ASSERT_EQ(host_.set_config_value(internal, "SCRIPT_TIMEOUT", &limit), ErrorValue::SUCCESS);
    // The listener was fetched before the value was set, so it has to follow a change without a
    // reload.
    EXPECT_EQ(listener->timeout().milliseconds(), 2500);

    // After the unload the listener pointer must not be used; the test asks the host's list
    // instead.
    EXPECT_EQ(host_.extensions().unload_extension(kLuaDomain, false), ErrorValue::SUCCESS);
    EXPECT_TRUE(host_.get_listeners(ListenerType::Script, kLuaDomain).empty());
}

}  // namespace
}  // namespace OrvixLua::Testing
