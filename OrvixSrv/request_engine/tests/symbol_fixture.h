#pragma once

// A real host with the test extension of OrvixSrv/host/tests/plugin/ loaded from its library (dlopen, as the
// server loads a delivered extension), the configuration manager applying committed server changes, and the
// server's symbol commands configured as symbols. Requests are decoded from JSON and run through the command
// listener to the answer a connection is handed, so the symbol commands reach the extension through real
// nested requests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine_fixture.h"
#include "null_host.h"
#include "test_extension_files.h"

namespace OrvixSrv::Testing {

// The commands of the symbol tests, each a symbol of the server domain.
inline constexpr char const* kSymbolCommands[] = {
    "AddSymbol",           "AddSymbols",         "IsSymbolOutdated",
    "ListSymbols",         "ListSymbolNames",    "ListInternalSymbols",
    "ListOutdatedSymbols", "RefreshDefinitions", "RemoveUnusedDefinitions",
};

// What the test extension's GetSchema answers, by the mapping it is asked for ("::" written as ".").
inline constexpr char kExtensionSchemas[] = R"({"SCHEMAS": {
    "Tree.count": {"type": "integer", "minimum": 1.0},
    "Tree.point": {"type": "object", "properties": {"at": {"$ref": "#/definitions/Point"}},
                    "definitions": {"Point": {"type": "object", "properties": {"x": {"type": "number"}}}}},
    "Tree.text": {"type": "string"}}})";

class SymbolFixture : public EngineFixture {
protected:
    void SetUp() override {
        initialize_api(&resting_host());
        // The server's own configuration symbol is in SYMBOLS, as in every server configuration.
        std::string symbols = R"("OrvixSrv.Config": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Config"},
            "TestExtension.Config": {"ACCESS": 3, "DOMAIN": "TestExtension", "MAPPING": "Config"},
            "TestExtension.ListSymbols": {"ACCESS": 3, "DOMAIN": "TestExtension", "MAPPING": "ListSymbols"},
            "TestExtension.GetSchema": {"ACCESS": 3, "DOMAIN": "TestExtension", "MAPPING": "GetSchema"})";
        for (char const* name : kSymbolCommands) {
            // Two of them answer in a second form from command version 2 on, as the server's manifest declares.
            std::string const versioned =
                std::string_view(name) == "AddSymbols" || std::string_view(name) == "IsSymbolOutdated"
                    ? R"(, "SCHEMA": {"function": true, "versions": [1, 2]})"
                    : "";
            symbols += std::string(R"(, ")") + name + R"(": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": ")" + name +
                       R"(")" + versioned + "}";
        }
        server_config_ = std::string(R"({"REQUIREAUTH": 0, "SYMBOLS": {)") + symbols + R"(},
                "DEFINITIONS": {},
                "EXTENSIONS": {"TestExtension": {"NAME": "TestExtension", "PATH": ")" +
                         kTestExtensionDirectory + R"(", "ENABLED": true, "METADATA": {"migrationVersion": "1.14"}}}})";
        ASSERT_NO_FATAL_FAILURE(reset_server_configuration());
        ASSERT_EQ(register_config_handler(host_), ErrorValue::SUCCESS);
        ASSERT_NO_FATAL_FAILURE(seed_domain(host_, kTestExtensionName,
                                            SchemaKey{"orvix:test-extension", kTestExtensionName}, kOpenSchema,
                                            kExtensionSchemas));
        host_.requests().set_exec_runner(handler_);
        ResultPair const loaded = host_.extensions().load_extensions(kTestExtensionName);
        ASSERT_EQ(loaded, ResultPair()) << static_cast<int32_t>(loaded.result()) << " " << loaded.text();
    }

    void TearDown() override {
        EngineFixture::TearDown();
        initialize_api(&resting_host());
    }

    // The one server command of a request of one command, run to its answer; a copy, so the record may go.
    Command ask(std::string const& command) {
        std::shared_ptr<RequestData> const answer = run_commands("[" + command + "]");
        if (!answer || answer->command_groups.count(kServerDomain) == 0) return Command();
        return *answer->command_groups.at(kServerDomain)[0];
    }

    Value server_value(char const* path) { return host_.get_value(path, kServerDomain); }

    // The server configuration as the test began, the symbols it adds gone.
    void reset_server_configuration() {
        ASSERT_NO_FATAL_FAILURE(
            seed_domain(host_, kServerDomain, server_schema_key("orvix:server"), kOpenSchema, server_config_));
    }

    std::string server_config_;
};

}  // namespace OrvixSrv::Testing
