// The symbol listings and the definitions upkeep of the server domain: which configured names the listing
// parameters select, ListSymbols against the client's symbol version, which definitions no symbol uses and
// their removal, and the refusals of RefreshDefinitions.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "symbol_commands.h"
#include "symbol_fixture.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::SymbolFixture;

// Symbols of every kind the listing parameters tell apart, the listing commands themselves, and definitions
// of two groups.
constexpr char kListingConfig[] = R"({
    "REQUIREAUTH": 0,
    "SYMBOLS": {
        "OrvixSrv.Config": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Config"},
        "ListSymbols": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "ListSymbols"},
        "RemoveUnusedDefinitions": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "RemoveUnusedDefinitions"},
        "RefreshDefinitions": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "RefreshDefinitions"},
        "A": {"DOMAIN": "PLC1", "MAPPING": "Main::a", "DYNAMIC": true, "SCHEMA": {"type": "object", "properties": {
            "b": {"type": "object", "properties": {"c": {"type": "integer"}}},
            "p": {"$ref": "#/definitions/G1-A"}}}},
        "Hidden": {"DOMAIN": "PLC1", "MAPPING": "h", "HIDDEN": true},
        "Static": {"DOMAIN": "PLC1", "MAPPING": "s", "DYNAMIC": false},
        "Offline": {"DOMAIN": "PLC2", "MAPPING": "o", "USEMAPPING": false},
        "Loose": {"MAPPING": "x"},
        "Settings": {"DOMAIN": "TestExtension", "MAPPING": "Config"}
    },
    "DEFINITIONS": {
        "G1": {"G1-A": {"type": "object", "properties": {"x": {"$ref": "#/definitions/G1-B"}}},
               "G1-B": {"type": "number"},
               "G1-C": {"$ref": "orvix:server#/definitions/G1-D"},
               "G1-D": {"type": "string"}},
        "G2": {"G2-E": {"type": "boolean"}, "G1-A": {"type": "null"}}
    }
})";

class SymbolListing : public SymbolFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SymbolFixture::SetUp());
        server_config_ = kListingConfig;
        ASSERT_NO_FATAL_FAILURE(reset_server_configuration());
        // The server's namespace holds the definitions that the committed DEFINITIONS would bring.
        host_.schema_storage().set_definition(server_schema_key("orvix:server"), "G1-A",
                                              json_value(R"({"type": "object", "properties": {"x": {}}})"), false);
        // The extension's configuration, which the configuration symbol lists the members of.
        ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(
            host_, Testing::kTestExtensionName, SchemaKey{"orvix:test-extension", Testing::kTestExtensionName},
            R"({"type": "object", "properties": {"MODE": {"type": "object", "properties": {"SLOW": {}}}}})", "{}"));
    }

    std::string names(char const* parameters) {
        Value listed;
        ErrorValue const result = list_symbol_names(host_, listed, json_value(parameters));
        if (result != ErrorValue::SUCCESS) return "error " + std::to_string(static_cast<int>(result));
        return json_text(listed);
    }
};

TEST_F(SymbolListing, list_symbol_names_selects_by_the_parameters) {
    struct Case {
        char const* parameters;
        char const* names;
    };
    Case const cases[] = {
        {"null", R"(["A","Hidden","ListSymbols","Loose","Offline","OrvixSrv.Config","RefreshDefinitions",)"
                 R"("RemoveUnusedDefinitions","Settings","Static"])"},
        // A symbol without DOMAIN is no symbol of any domain.
        {R"({"domain": "PLC1"})", R"(["A","Hidden","Static"])"},
        {R"({"domain": "PLC1", "ignoreHiddenSymbols": true})", R"(["A","Static"])"},
        {R"({"domain": "PLC2"})", R"(["Offline"])"},
        {R"({"domain": "PLC2", "ignoreOfflineSymbols": true})", "[]"},
        // Only DYNAMIC false leaves a symbol out: one without the member stays.
        {R"({"domain": "PLC1", "onlyDynamicSymbols": true})", R"(["A","Hidden"])"},
        {R"({"domain": "PLC1", "depth": 0})", R"(["A","Hidden","Static"])"},
        {R"({"domain": "PLC1", "depth": -3})", R"(["A","Hidden","Static"])"},
        // Members through the server's definitions too; the definition is followed as the namespace has it.
        {R"({"domain": "PLC1", "depth": 2})", R"(["A","A::b","A::b::c","A::p","A::p::x","Hidden","Static"])"},
        {R"({"domain": "PLC1", "depth": 1})", R"(["A","Hidden","Static"])"},
        // A configuration symbol shows the members of its domain's configuration.
        {R"({"domain": "TestExtension", "depth": 3})", R"(["Settings","Settings::MODE","Settings::MODE::SLOW"])"},
        // Members of another type count as absent.
        {R"({"domain": 5, "ignoreHiddenSymbols": 1, "depth": "2", "onlyDynamicSymbols": "yes"})",
         R"(["A","Hidden","ListSymbols","Loose","Offline","OrvixSrv.Config","RefreshDefinitions",)"
         R"("RemoveUnusedDefinitions","Settings","Static"])"},
        {R"(["domain", "PLC1"])",
         R"(["A","Hidden","ListSymbols","Loose","Offline","OrvixSrv.Config","RefreshDefinitions",)"
         R"("RemoveUnusedDefinitions","Settings","Static"])"},
    };
    for (Case const& c : cases) EXPECT_EQ(names(c.parameters), c.names) << c.parameters;
}

TEST(UnusedDefinitions, a_definition_is_used_when_a_symbol_or_a_used_definition_refers_to_it) {
    constexpr char kDefinitions[] = R"({
        "G1": {"G1-A": {"properties": {"x": {"$ref": "#/definitions/G1-B"}}},
               "G1-B": {"type": "number"},
               "G1-C": {"allOf": [{"$ref": "orvix:server#/definitions/G1-D"}]},
               "G1-D": {"type": "string"},
               "G1-F": {"attributes": {"$extends": ["#/definitions/G1-B"]}}},
        "G2": {"G2-E": {"type": "boolean"}, "G1-A": {"type": "null"}, "Odd Name": {}}})";
    struct Case {
        char const* label;
        char const* symbols;
        std::set<std::string> ignore;
        std::vector<std::string> unused;
    };
    Case const cases[] = {
        // G1-B is used through G1-A; G1-D only through the unused G1-C.
        {"one symbol",
         R"({"S": {"SCHEMA": {"$ref": "orvix:server#/definitions/G1-A"}}})",
         {},
         {"G1-C", "G1-D", "G1-F", "G2-E", "Odd Name"}},
        {"ignored names keep what they use",
         R"({"S": {"SCHEMA": {"$ref": "#/definitions/G1-A"}}})",
         {"G1-C"},
         {"G1-F", "G2-E", "Odd Name"}},
        {"a reference is URL-decoded",
         R"({"S": {"SCHEMA": {"$ref": "#/definitions/Odd%20Name"}}})",
         {},
         {"G1-A", "G1-B", "G1-C", "G1-D", "G1-F", "G2-E"}},
        // Examples are not references.
        {"nothing used",
         R"({"S": {"SCHEMA": {"enum": [{"$ref": "#/definitions/G1-A"}]}}})",
         {},
         {"G1-A", "G1-B", "G1-C", "G1-D", "G1-F", "G2-E", "Odd Name"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        Value definitions = json_value(kDefinitions);
        std::vector<DefinitionName> found;
        find_unused_definitions(found, c.ignore, json_value(c.symbols), definitions);
        std::vector<std::string> names;
        for (DefinitionName const& each : found) {
            names.push_back(each.name);
            EXPECT_FALSE(ConstValueRef(definitions)[each.group][each.name].bound()) << each.group << " " << each.name;
        }
        EXPECT_EQ(names, c.unused);
    }
    // A name in two groups is the first group's: the second group's entry is never removed.
    Value definitions = json_value(kDefinitions);
    std::vector<DefinitionName> found;
    find_unused_definitions(found, {}, json_value("{}"), definitions);
    EXPECT_EQ(found.front(), (DefinitionName{"G1", "G1-A"}));
    EXPECT_TRUE(ConstValueRef(definitions)["G2"]["G1-A"].bound());
}

TEST_F(SymbolListing, remove_unused_definitions_lists_and_removes_what_no_symbol_uses) {
    Command const dry = ask(R"({"symbol": "RemoveUnusedDefinitions", "writeValue": {"dryRun": true}})");
    ASSERT_EQ(dry.result(), ErrorValue::SUCCESS) << dry.reason();
    EXPECT_EQ(json_text(dry.read_value()), R"(["G1-C","G1-D","G2-E"])");
    EXPECT_TRUE(server_value("DEFINITIONS")["G1"]["G1-C"].bound());

    Command const kept = ask(R"({"symbol": "RemoveUnusedDefinitions", "writeValue": {"ignore": ["G1-C"]}})");
    ASSERT_EQ(kept.result(), ErrorValue::SUCCESS) << kept.reason();
    EXPECT_EQ(json_text(kept.read_value()), R"(["G2-E"])");
    EXPECT_EQ(json_text(server_value("DEFINITIONS")),
              R"({"G1":{"G1-A":{"properties":{"x":{"$ref":"#/definitions/G1-B"}},"type":"object"},)"
              R"("G1-B":{"type":"number"},"G1-C":{"$ref":"orvix:server#/definitions/G1-D"},"G1-D":{"type":"string"}},)"
              R"("G2":{"G1-A":{"type":"null"}}})");

    // With nothing unused there is nothing to write.
    Command const none = ask(R"({"symbol": "RemoveUnusedDefinitions", "writeValue": {"ignore": ["G1-C"]}})");
    EXPECT_EQ(json_text(none.read_value()), "[]");

    Value configuration = host_.get_value("", kServerDomain);
    configuration.get_object().remove("DEFINITIONS");
    ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host_, kServerDomain, server_schema_key("orvix:server"),
                                                 Testing::kOpenSchema, configuration));
    EXPECT_EQ(ask(R"({"symbol": "RemoveUnusedDefinitions"})").result(), ErrorValue::INSUFFICIENT_ACCESS);
}

TEST_F(SymbolListing, refresh_definitions_takes_a_name) {
    struct Case {
        char const* write;
        ErrorValue result;
        char const* reason;
    };
    Case const cases[] = {
        {"5", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"name": "general"})", ErrorValue::INVALID_PARAMETER, ""},
        // The loading of definitions files is not built yet.
        {R"("general")", ErrorValue::NOT_IMPLEMENTED, "general"},
    };
    for (Case const& c : cases) {
        Command const refreshed =
            ask(std::string(R"({"symbol": "RefreshDefinitions", "writeValue": )") + c.write + "}");
        EXPECT_EQ(refreshed.result(), c.result) << c.write;
        EXPECT_STREQ(refreshed.reason(), c.reason);
    }
}

TEST_F(SymbolListing, list_symbols_answers_only_a_command_that_lacks_the_current_version) {
    // The command keeps the version it was answered with in its symbol options, as a subscription's command
    // does from one run to the next.
    auto list = [&](Command& command) {
        return list_symbols_command(*handler_, host_.server_context(), CommandHandlerRequestPtr(), command);
    };
    Command command("ListSymbols");
    ASSERT_EQ(list(command), ErrorValue::SUCCESS);
    EXPECT_TRUE(command.changed());
    EXPECT_EQ(json_text(command.read_value()["A"]["MAPPING"]), R"("Main::a")");
    EXPECT_EQ(json_text(command.read_value()["Settings"]["SCHEMA"]["properties"]["MODE"]["type"]), R"("object")");
    ASSERT_TRUE(command.has_symbol_options());
    int64_t const version = ConstValueRef(*command.symbol_options())["symbolVersion"].get_int64();
    EXPECT_EQ(version, host_.config_handler().symbol_version());
    EXPECT_GT(version, 0);

    // The current version: unchanged, and the read value is left as it is.
    command.set_read_value(Value("as the client holds it"));
    ASSERT_EQ(list(command), ErrorValue::SUCCESS);
    EXPECT_FALSE(command.changed());
    EXPECT_EQ(json_text(command.read_value()), R"("as the client holds it")");

    for (char const* held : {"0", "1", R"("30")"}) {
        Command other("ListSymbols");
        other.mapper()->set_symbol_options(json_value(std::string(R"({"symbolVersion": )") + held + "}"));
        ASSERT_EQ(list(other), ErrorValue::SUCCESS);
        EXPECT_TRUE(other.read_value()["A"].bound()) << held;
        EXPECT_EQ(ConstValueRef(*other.symbol_options())["symbolVersion"].get_int64(), version) << held;
    }

    // A change of the configured symbols is a new version.
    ASSERT_NO_FATAL_FAILURE(reset_server_configuration());
    ASSERT_EQ(list(command), ErrorValue::SUCCESS);
    EXPECT_TRUE(command.changed());
    EXPECT_GT(ConstValueRef(*command.symbol_options())["symbolVersion"].get_int64(), version);
    EXPECT_TRUE(command.read_value()["A"].bound());
}

}  // namespace
}  // namespace OrvixSrv
