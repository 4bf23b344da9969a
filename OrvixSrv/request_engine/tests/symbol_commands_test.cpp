// The symbol commands against the real test extension: AddSymbols over the extension's symbol tree,
// AddSymbol with the schema from the manifest or from the extension's GetSchema, and IsSymbolOutdated and
// ListOutdatedSymbols through both, all through real nested requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "symbol_fixture.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::SymbolFixture;

// Every name the test extension's tree gives, each added.
constexpr char kAllTreeNames[] =
    R"({"TestExtension.Main.limit":true,"TestExtension.Main.mode_a":true,"TestExtension.Main.speed":true,)"
    R"("TestExtension.Main.values.0":true,"TestExtension.Main.values.1":true,"TestExtension.Main.values.2":true})";

class SymbolCommands : public SymbolFixture {
protected:
    Command add_symbols(std::string const& parameters, double version = 2.0) {
        return ask(R"({"symbol": "AddSymbols", "version": )" + std::to_string(version) +
                   R"(, "writeValue": {"domain": "TestExtension")" + parameters + "}}");
    }
    Command add_symbol(std::string const& entry) {
        return ask(R"({"symbol": "AddSymbol", "writeValue": )" + entry + "}");
    }
    Command outdated(std::string const& symbol, double version) {
        return ask(R"({"symbol": "IsSymbolOutdated", "version": )" + std::to_string(version) +
                   R"(, "writeValue": {"symbol": ")" + symbol + R"("}})");
    }
    // The names of SYMBOLS that the tree's symbols were added under.
    std::vector<std::string> added_names() {
        std::vector<std::string> names;
        Value const symbols = server_value("SYMBOLS");
        for (auto const& [name, entry] : symbols.get_object().entries()) {
            (void)entry;
            if (std::string_view(name).find(".Main.") != std::string_view::npos) names.emplace_back(name);
        }
        return names;
    }
    // What the extension's GetSchema answers for the mapping from now on (Null: it knows none).
    void set_extension_schema(char const* key, char const* schema) {
        Value configuration = host_.get_value("", Testing::kTestExtensionName);
        ValueRef(configuration)["SCHEMAS"].get_object().insert_or_update(key, json_value(schema));
        ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host_, Testing::kTestExtensionName,
                                                     SchemaKey{"orvix:test-extension", Testing::kTestExtensionName},
                                                     Testing::kOpenSchema, configuration));
    }
};

TEST_F(SymbolCommands, add_symbols_maps_every_marked_path_of_the_tree_once) {
    Command const added = add_symbols("");
    ASSERT_EQ(added.result(), ErrorValue::SUCCESS) << added.reason();
    EXPECT_EQ(json_text(added.read_value()), kAllTreeNames);

    // "{key}" needs the map's member names, which the tree does not have; the ignored member is not met.
    Value const symbols = server_value("SYMBOLS");
    EXPECT_EQ(added_names().size(), 6u) << json_text(symbols);
    EXPECT_EQ(json_text(symbols["TestExtension.Main.values.1"]),
              R"({"ACCESS":3,"DOMAIN":"TestExtension","DYNAMIC":true,"HIDDEN":false,"MAPPING":"Main::values[1]",)"
              R"("SCHEMA":{"addSymbol":true,"type":"integer"},"USEMAPPING":true})");
    EXPECT_EQ(json_text(symbols["TestExtension.Main.limit"]["ACCESS"]), "1");
    // Two members whose names give one symbol name: the name is added once.
    EXPECT_EQ(json_text(symbols["TestExtension.Main.mode_a"]["MAPPING"]), R"("Main::mode_a")");
    // The new symbols are symbols of the server now.
    EXPECT_EQ(host_.config_handler().find_symbol_mapping("TestExtension.Main.values.2"),
              std::optional<std::string>("Main::values[2]"));
}

TEST_F(SymbolCommands, add_symbols_parameters_select_and_shape_the_symbols) {
    struct Case {
        char const* label;
        char const* parameters;  // members after "domain"
        double version;
        ErrorValue result;
        char const* reason;
        char const* read;  // JSON
        std::vector<std::string> written;
    };
    std::vector<std::string> const all = {"TestExtension.Main.limit",    "TestExtension.Main.mode_a",
                                          "TestExtension.Main.speed",    "TestExtension.Main.values.0",
                                          "TestExtension.Main.values.1", "TestExtension.Main.values.2"};
    Case const cases[] = {
        {"a dry run lists what it would add", R"(, "dryRun": true)", 2, ErrorValue::SUCCESS, "", kAllTreeNames, {}},
        {"the path's base lets the array's path through and the path picks one index",
         R"(, "path": "Main::values[1]")",
         2,
         ErrorValue::SUCCESS,
         "",
         R"({"TestExtension.Main.values.1":true})",
         {"TestExtension.Main.values.1"}},
        {"a path below a member",
         R"(, "path": "Main::speed")",
         2,
         ErrorValue::SUCCESS,
         "",
         R"({"TestExtension.Main.speed":true})",
         {"TestExtension.Main.speed"}},
        {"ignored names are listed as not added",
         R"(, "dryRun": true, "ignore": ["TestExtension.Main.limit", 5])",
         2,
         ErrorValue::SUCCESS,
         "",
         R"({"TestExtension.Main.limit":false,"TestExtension.Main.mode_a":true,"TestExtension.Main.speed":true,)"
         R"("TestExtension.Main.values.0":true,"TestExtension.Main.values.1":true,"TestExtension.Main.values.2":true})",
         {}},
        {"a name prefix",
         R"(, "path": "Main::speed", "namePrefix": "Hall1.")",
         2,
         ErrorValue::SUCCESS,
         "",
         R"({"Hall1.TestExtension.Main.speed":true})",
         {}},
        // Seven paths give six names: the two that share a name count twice.
        {"version 2: a limit the tree meets exactly", R"(, "limit": 7)", 2, ErrorValue::SUCCESS, "", kAllTreeNames,
         all},
        {"version 2: one path more than the limit",
         R"(, "limit": 6)",
         2,
         ErrorValue::EXCLUDED,
         "Maximum number of AddSymbol calls exceeded.",
         nullptr,
         {}},
        // The tree gives at most as many candidate paths as the limit, in its walk order: the array's path is
        // not among the first six of the seven.
        {"version 1: the limit stops silently",
         R"(, "limit": 6)",
         1,
         ErrorValue::SUCCESS,
         "",
         R"({"TestExtension.Main.limit":true,"TestExtension.Main.mode_a":true,"TestExtension.Main.speed":true})",
         {"TestExtension.Main.limit", "TestExtension.Main.mode_a", "TestExtension.Main.speed"}},
        {"a limit that is no Int is the default", R"(, "limit": "2")", 2, ErrorValue::SUCCESS, "", kAllTreeNames, all},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(reset_server_configuration());
        Command const added = add_symbols(c.parameters, c.version);
        EXPECT_EQ(added.result(), c.result);
        EXPECT_STREQ(added.reason(), c.reason);
        if (c.read != nullptr) {
            EXPECT_EQ(json_text(added.read_value()), c.read);
        }
        std::vector<std::string> const written = added_names();
        if (std::string_view(c.label) == "a name prefix") {
            EXPECT_EQ(json_text(server_value("SYMBOLS")["Hall1.TestExtension.Main.speed"]["MAPPING"]),
                      R"("Main::speed")");
        } else {
            EXPECT_EQ(written, c.written);
        }
    }
}

TEST_F(SymbolCommands, add_symbols_skips_existing_names_when_asked) {
    ASSERT_EQ(add_symbols(R"(, "path": "Main::speed")").result(), ErrorValue::SUCCESS);
    Command const again = add_symbols(R"(, "path": "Main::s", "skipExisting": true)");
    // "Main::s" is no base of "Main::speed": a filter ends at a separator.
    EXPECT_EQ(json_text(again.read_value()), "{}");
    Command const skipped = add_symbols(R"(, "path": "Main", "skipExisting": true)");
    ASSERT_EQ(skipped.result(), ErrorValue::SUCCESS) << skipped.reason();
    EXPECT_EQ(json_text(skipped.read_value()["TestExtension.Main.speed"]), "false");
    EXPECT_EQ(json_text(skipped.read_value()["TestExtension.Main.values.0"]), "true");
}

TEST_F(SymbolCommands, add_symbols_refuses_a_domain_it_cannot_ask) {
    struct Case {
        char const* domain;
        char const* reason;
    };
    Case const cases[] = {
        {"Nowhere", "Domain 'Nowhere' does not exist or is not initialized."},
    };
    for (Case const& c : cases) {
        Command const refused =
            ask(std::string(R"({"symbol": "AddSymbols", "writeValue": {"domain": ")") + c.domain + R"("}})");
        EXPECT_EQ(refused.result(), ErrorValue::INVALID_DOMAIN) << c.domain;
        EXPECT_STREQ(refused.reason(), c.reason);
    }
}

TEST_F(SymbolCommands, add_symbols_of_the_server_runs_both_listings_in_its_one_group) {
    Command const listed = ask(R"({"symbol": "AddSymbols", "writeValue": {"domain": "OrvixSrv", "dryRun": true}})");
    ASSERT_EQ(listed.result(), ErrorValue::SUCCESS) << listed.reason();
    // The server's tree marks nothing to add.
    EXPECT_EQ(json_text(listed.read_value()), "{}");
}

TEST_F(SymbolCommands, add_symbol_names_and_completes_the_entry) {
    struct Case {
        char const* entry;
        ErrorValue result;
        char const* name;
        char const* reason;
        char const* stored;  // JSON of the SYMBOLS entry, nullptr: none
    };
    Case const cases[] = {
        {R"({"DOMAIN": "PLC1", "MAPPING": "Main::values[3]"})", ErrorValue::SUCCESS, "PLC1.Main.values.3", "",
         R"({"ACCESS":3,"DOMAIN":"PLC1","DYNAMIC":true,"MAPPING":"Main::values[3]","SCHEMA":{}})"},
        {R"({"DOMAIN": "PLC1", "MAPPING": "Main::fill-level", "ACCESS": 1, "SCHEMA": {"type": "number"}})",
         ErrorValue::SUCCESS, "PLC1.Main.fill_level", "",
         R"({"ACCESS":1,"DOMAIN":"PLC1","DYNAMIC":true,"MAPPING":"Main::fill-level","SCHEMA":{"type":"number"}})"},
        {R"({"NAME": "Level", "DOMAIN": "PLC1", "MAPPING": "Main::level"})", ErrorValue::SUCCESS, "Level", "",
         R"({"ACCESS":3,"DOMAIN":"PLC1","DYNAMIC":true,"MAPPING":"Main::level","SCHEMA":{}})"},
        // DYNAMIC is the server's, whatever its value.
        {R"({"DOMAIN": "PLC1", "MAPPING": "Main::x", "DYNAMIC": false})", ErrorValue::INVALID_PARAMETER, "PLC1.Main.x",
         "All symbols added via the 'AddSymbol' function symbol are dynamic. It is not possible to set the 'DYNAMIC' "
         "field explicitly.",
         nullptr},
        {R"("PLC1.Main.x")", ErrorValue::INVALID_PARAMETER, "", "", nullptr},
        {R"({"MAPPING": "Main::x"})", ErrorValue::INVALID_PARAMETER, "", "", nullptr},
        {R"({"DOMAIN": "PLC1", "MAPPING": "Main::x", "AUTOMAP": true})", ErrorValue::INVALID_DOMAIN, "PLC1.Main.x",
         "Symbol domain 'PLC1' not found.", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry);
        Command const added = add_symbol(c.entry);
        EXPECT_EQ(added.result(), c.result);
        EXPECT_EQ(json_text(added.read_value()["name"]), std::string("\"") + c.name + "\"");
        EXPECT_STREQ(added.reason(), c.reason);
        if (c.stored != nullptr) {
            EXPECT_EQ(json_text(server_value("SYMBOLS")[c.name]), c.stored);
        }
    }
}

TEST_F(SymbolCommands, add_symbol_gives_the_groups_named_their_entries_in_the_server_configuration) {
    struct Case {
        char const* groups;  // USERGROUPS of the write value
        char const* stored;  // JSON of USERGROUPS afterwards
    };
    Case const cases[] = {
        // A list gives each group the symbol's ACCESS; a map the access it names, out-of-range ones passed over.
        {R"(["__SystemUsers", "ops"])", R"({"__SystemUsers":{"SYMBOLS":{"Level":1}},"ops":{"SYMBOLS":{"Level":1}}})"},
        {R"({"ops": 2, "night": 7})", R"({"ops":{"SYMBOLS":{"Level":2}}})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.groups);
        ASSERT_NO_FATAL_FAILURE(reset_server_configuration());
        Command const added =
            add_symbol(std::string(R"({"NAME": "Level", "DOMAIN": "PLC1", "MAPPING": "Main::level",)") +
                       R"( "ACCESS": 1, "USERGROUPS": )" + c.groups + "}");
        EXPECT_EQ(added.result(), ErrorValue::SUCCESS) << added.reason();
        EXPECT_EQ(json_text(server_value("USERGROUPS")), c.stored);
        // USERGROUPS is the command's, not part of the stored symbol.
        EXPECT_FALSE(server_value("SYMBOLS")["Level"].contains("USERGROUPS"));
    }

    // An entry that cannot be written shows in the answer; the symbol and the other groups' entries stay.
    ASSERT_NO_FATAL_FAILURE(reset_server_configuration());
    Command const refused =
        add_symbol(R"({"NAME": "Level", "DOMAIN": "PLC1", "MAPPING": "Main::level", "USERGROUPS": ["bad:", "ops"]})");
    EXPECT_EQ(refused.result(), ErrorValue::INVALID_SUBSYMBOL);
    EXPECT_STREQ(refused.reason(), "USERGROUPS::bad:::SYMBOLS::Level");
    EXPECT_EQ(json_text(server_value("USERGROUPS")), R"({"ops":{"SYMBOLS":{"Level":3}}})");
    EXPECT_EQ(json_text(server_value("SYMBOLS")["Level"]["MAPPING"]), R"("Main::level")");
}

TEST_F(SymbolCommands, add_symbol_takes_the_schema_from_the_manifest_or_from_the_domain) {
    struct Case {
        char const* mapping;
        char const* subsymbol;
        ErrorValue result;
        char const* reason;
        char const* schema;  // JSON of the stored SCHEMA, nullptr: nothing stored
    };
    Case const cases[] = {
        // The manifest defines Speed: the server resolves it itself.
        {"Speed", "", ErrorValue::SUCCESS, "", R"({"maximum":100,"type":"integer"})"},
        // Tree is no manifest symbol: the domain's GetSchema answers, its definitions in the server's namespace.
        {"Tree::point", "", ErrorValue::SUCCESS, "",
         R"({"properties":{"at":{"$ref":"orvix:server#/definitions/TestExtension-Point"}},"type":"object"})"},
        {"Tree::none", "", ErrorValue::INVALID_SYMBOL, "no schema for Tree::none", nullptr},
        // The domain took the command out of its answer: the parent is answered all the same.
        {"Vanish", "", ErrorValue::INVALID_SYMBOL, "Domain 'TestExtension' answered no schema.", nullptr},
        {"GetSchema::text", "", ErrorValue::INVALID_PARAMETER,
         "Use the 'SUBSYMBOL_MAPPING' parameter to map a part of a function symbol's 'readValue'.", nullptr},
        {"Speed", "::x", ErrorValue::INVALID_PARAMETER,
         "The 'SUBSYMBOL_MAPPING' parameter can only be used for function symbols.", nullptr},
        {"Config", "::x", ErrorValue::INVALID_PARAMETER, "", nullptr},
    };
    int index = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.mapping) + c.subsymbol);
        std::string const name = "Mapped" + std::to_string(++index);
        Command const added =
            add_symbol(R"({"NAME": ")" + name + R"(", "DOMAIN": "TestExtension", "MAPPING": ")" + c.mapping +
                       R"(", "SUBSYMBOL_MAPPING": ")" + c.subsymbol + R"(", "AUTOMAP": true})");
        EXPECT_EQ(added.result(), c.result);
        EXPECT_STREQ(added.reason(), c.reason);
        Value const symbols = server_value("SYMBOLS");
        ConstValueRef const stored = symbols[name];
        if (c.schema == nullptr) {
            EXPECT_FALSE(stored.bound()) << json_text(stored);
        } else {
            EXPECT_EQ(json_text(stored["SCHEMA"]), c.schema);
            EXPECT_EQ(json_text(stored["DYNAMIC"]), "true");
            EXPECT_FALSE(stored["AUTOMAP"].bound());
        }
    }
}

TEST_F(SymbolCommands, is_symbol_outdated_answers_in_the_form_of_the_command_version) {
    for (char const* mapping : {"Speed", "Tree::count", "Tree::point", "Tree::text"}) {
        ASSERT_EQ(
            add_symbol(std::string(R"({"DOMAIN": "TestExtension", "AUTOMAP": true, "MAPPING": ")") + mapping + R"("})")
                .result(),
            ErrorValue::SUCCESS)
            << mapping;
    }
    ASSERT_EQ(add_symbol(R"({"DOMAIN": "PLC1", "MAPPING": "Main::values[3]"})").result(), ErrorValue::SUCCESS);
    // The domain now writes 1 where the mapping kept 1.0, and the text a number.
    ASSERT_NO_FATAL_FAILURE(set_extension_schema("Tree.count", R"({"type": "integer", "minimum": 1})"));
    ASSERT_NO_FATAL_FAILURE(set_extension_schema("Tree.text", R"({"type": "number"})"));

    struct Case {
        char const* symbol;
        double version;
        ErrorValue result;
        char const* read;  // JSON
    };
    Case const cases[] = {
        {"TestExtension.Speed", 1, ErrorValue::SUCCESS, R"("SYMBOL_UP_TO_DATE")"},
        {"TestExtension.Speed", 2, ErrorValue::SUCCESS, R"({"state":"SYMBOL_UP_TO_DATE"})"},
        {"TestExtension.Tree.count", 1, ErrorValue::SUCCESS, R"("SYMBOL_UP_TO_DATE")"},
        // The definitions the server keeps under the domain's prefix are the domain's plain ones.
        {"TestExtension.Tree.point", 2, ErrorValue::SUCCESS, R"({"state":"SYMBOL_UP_TO_DATE"})"},
        {"TestExtension.Tree.text", 1, ErrorValue::SUCCESS, R"("SYMBOL_SCHEMA_DIFFERENCE")"},
        {"TestExtension.Tree.text", 2, ErrorValue::SUCCESS,
         R"({"mappedSymbolSchema":{"type":"string"},"state":"SYMBOL_SCHEMA_DIFFERENCE","symbolSchema":{"type":"number"}})"},
        {"PLC1.Main.values.3", 1, ErrorValue::SUCCESS, R"("SYMBOL_INVALID_DOMAIN")"},
        {"PLC1.Main.values.3", 2, ErrorValue::SUCCESS, R"({"state":"SYMBOL_INVALID_DOMAIN"})"},
        {"NoSuchSymbol", 1, ErrorValue::INVALID_SYMBOL, "null"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + " v" + std::to_string(c.version));
        Command const answer = outdated(c.symbol, c.version);
        EXPECT_EQ(answer.result(), c.result) << answer.reason();
        Value read(answer.read_value());
        if (read.type() == ValueType::Struct) read.convert(ValueType::Map);
        EXPECT_EQ(json_text(read), c.read);
    }

    // A domain that no longer knows the mapping.
    ASSERT_NO_FATAL_FAILURE(set_extension_schema("Tree.count", "null"));
    EXPECT_EQ(json_text(outdated("TestExtension.Tree.count", 2).read_value()), R"({"state":"SYMBOL_INVALID_SYMBOL"})");

    // The listing checks every symbol that uses its mapping and keeps those that are not up to date.
    Command const listed = ask(R"({"symbol": "ListOutdatedSymbols"})");
    ASSERT_EQ(listed.result(), ErrorValue::SUCCESS) << listed.reason();
    ConstValueRef const found = listed.read_value();
    EXPECT_EQ(json_text(found["PLC1.Main.values.3"]), R"("SYMBOL_INVALID_DOMAIN")");
    EXPECT_EQ(json_text(found["TestExtension.Tree.count"]), R"("SYMBOL_INVALID_SYMBOL")");
    EXPECT_EQ(json_text(found["TestExtension.Tree.text"]), R"("SYMBOL_SCHEMA_DIFFERENCE")");
    for (char const* current : {"TestExtension.Speed", "TestExtension.Tree.point"}) {
        EXPECT_FALSE(found[current].bound()) << current << " " << json_text(found);
    }
    Command const one_domain = ask(R"({"symbol": "ListOutdatedSymbols", "writeValue": {"domain": "PLC1"}})");
    EXPECT_EQ(json_text(one_domain.read_value()), R"({"PLC1.Main.values.3":"SYMBOL_INVALID_DOMAIN"})");
}

TEST_F(SymbolCommands, list_internal_symbols_asks_every_domain_with_a_symbol_tree) {
    Command const listed = ask(R"({"symbol": "ListInternalSymbols"})");
    ASSERT_EQ(listed.result(), ErrorValue::SUCCESS) << listed.reason();
    ConstValueRef const read = listed.read_value();
    EXPECT_TRUE(read["OrvixSrv"]["properties"].bound()) << json_text(read);
    ConstValueRef const extension = read["TestExtension"];
    // The domain's own tree, and beside it the symbols its manifest declares and its configuration.
    EXPECT_TRUE(extension["properties"]["Main"]["properties"]["speed"].bound()) << json_text(extension);
    for (char const* symbol : {"ListSymbols", "GetSchema", "Speed"}) {
        EXPECT_TRUE(extension["properties"][symbol].bound()) << symbol << " " << json_text(extension);
    }
    EXPECT_EQ(json_text(extension["properties"]["Config"]["visibility"]), R"("HideInEngineering")");
    ASSERT_TRUE(listed.has_symbol_options());
    EXPECT_EQ(ConstValueRef(*listed.symbol_options())["symbolVersion"].get_int32(),
              host_.schema_storage().change_count());
}

TEST_F(SymbolCommands, list_internal_symbols_fails_for_a_listed_domain_without_configuration_data) {
    Testing::add_online_domain(host_, "Ghost");
    Command const listed = ask(R"({"symbol": "ListInternalSymbols"})");
    EXPECT_EQ(listed.result(), ErrorValue::EXTENSION_CONFIG);
    EXPECT_STREQ(listed.reason(), "Ghost");
}

}  // namespace
}  // namespace OrvixSrv
