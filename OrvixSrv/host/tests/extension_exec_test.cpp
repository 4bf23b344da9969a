// Commands executed through the host at a native extension, end to end: the real test extension of
// tests/plugin/ (folder ORVIX_TEST_EXTENSION_DIR) loaded by a real host, its request listener reached through
// the request engine as the host's runner, and the extension itself executing a command through the SDK's
// host pointer while it answers one.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "null_host.h"
#include "objects/json_schema.h"
#include "request_engine/command_handler.h"
#include "test_extension_files.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::kOpenSchema;
using Testing::kTestExtensionDirectory;
using Testing::kTestExtensionName;
using Testing::no_signing_key;

// The extension's own result for a refused command.
constexpr uint32_t kExtensionRefusal = 0x7001;

constexpr std::string_view kExecServerSchema = R"({
    "type": "object",
    "properties": {
        "REQUIREAUTH": {"type": "integer"},
        "SYMBOLS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {"ACCESS": {"type": "integer"}, "DOMAIN": {"type": "string"}, "MAPPING": {"type": "string"}}}},
        "EXTENSIONS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {"NAME": {"type": "string"}, "PATH": {"type": "string"}, "ENABLED": {"type": "boolean"}},
            "additionalProperties": false}}
    },
    "additionalProperties": false
})";

using Testing::resting_host;

class ExtensionExec : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_api(&resting_host());
        seed(kServerDomain, server_schema_key("orvix:server"), kExecServerSchema,
             std::string(R"({"REQUIREAUTH": 0, "SYMBOLS": {
                 "TestExtension.Config": {"ACCESS": 3, "DOMAIN": "TestExtension", "MAPPING": "Config"},
                 "TestExtension.Echo": {"ACCESS": 3, "DOMAIN": "TestExtension", "MAPPING": "Echo"},
                 "TestExtension.Refuse": {"ACCESS": 3, "DOMAIN": "TestExtension", "MAPPING": "Refuse"},
                 "TestExtension.Relay": {"ACCESS": 3, "DOMAIN": "TestExtension", "MAPPING": "Relay"}},
                 "EXTENSIONS": {"TestExtension": {"NAME": "TestExtension", "PATH": ")") +
                 kTestExtensionDirectory + R"(", "ENABLED": true, "METADATA": {"migrationVersion": "1.14"}}}})");
        // The extension's init writes LASTINIT into its configuration.
        seed(kTestExtensionName, SchemaKey{"orvix:test-extension", kTestExtensionName}, kOpenSchema, "{}");
        host_.requests().set_exec_runner(handler_);
        ResultPair const loaded = host_.extensions().load_extensions(kTestExtensionName);
        ASSERT_EQ(loaded, ResultPair()) << static_cast<int32_t>(loaded.result()) << " " << loaded.text();
    }

    void TearDown() override {
        host_.threading().stop(5000, false);
        initialize_api(&resting_host());
    }

    void seed(char const* domain, SchemaKey const& key, std::string_view schema, std::string const& config) {
        Testing::seed_domain(host_, domain, key, schema, config);
    }

    ExtHost host_{&no_signing_key};
    std::shared_ptr<CommandHandler> handler_ = std::make_shared<CommandHandler>(host_);
};

TEST_F(ExtensionExec, the_extensions_request_listener_answers_each_command_into_the_callers_command) {
    struct Case {
        char const* symbol;
        char const* write;  // JSON
        ErrorValue exec;
        ErrorValue result;
        uint32_t extension_result;
        char const* read;  // JSON
        char const* reason;
    };
    Case const cases[] = {
        {"TestExtension.Echo", R"({"speed": 5})", ErrorValue::SUCCESS, ErrorValue::SUCCESS, 0, R"({"speed":5})", ""},
        {"TestExtension.Refuse", "1", ErrorValue::SUCCESS, ErrorValue::EXTENSION, kExtensionRefusal, "null",
         "refused as asked"},
        // The extension executes an Echo through the host while it answers: the inner run is a run of its own.
        {"TestExtension.Relay", R"("inner")", ErrorValue::SUCCESS, ErrorValue::SUCCESS, 0, R"("inner")", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.symbol);
        Command command(c.symbol);
        command.set_write_value(json_value(c.write));
        EXPECT_EQ(host_.requests().exec(Context("Caller"), &command), c.exec);
        EXPECT_EQ(command.result(), c.result);
        EXPECT_EQ(command.extension_result(), c.extension_result);
        EXPECT_EQ(json_text(command.read_value()), c.read);
        EXPECT_STREQ(command.reason(), c.reason);
    }
}

TEST_F(ExtensionExec, once_the_extension_is_unloaded_its_commands_answer_that_the_domain_is_gone) {
    ASSERT_EQ(host_.extensions().unload_extension(kTestExtensionName, false), ErrorValue::SUCCESS);
    Command command("TestExtension.Echo");
    command.set_write_value(Value(1));
    EXPECT_EQ(host_.requests().exec(Context("Caller"), &command), ErrorValue::INVALID_DOMAIN);
    EXPECT_EQ(command.result(), ErrorValue::INVALID_DOMAIN);
    EXPECT_EQ(command.extension_result(), 0u);
    EXPECT_EQ(json_text(command.read_value()), "null");
}

}  // namespace
}  // namespace OrvixSrv
