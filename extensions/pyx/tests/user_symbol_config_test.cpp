// The user symbols of the configuration: loaded into their runtime's manager at start, followed on every change,
// removal and rename, and mapped as server symbols through the two commands the extension hands to the server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension_harness.h"
#include "user_symbol_manager.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::ErrorValue;
using OrvixSrv::ResultPair;

// Configuration paths are split at the double colon, so the last step alone is the symbol's name
// and a dot inside it is part of that name.
constexpr char kLevelPath[] = "RUNTIMES::PLC1::SYMBOLS::Level";
// The command sent first when a symbol is mapped. It asks for the DOMAIN of the server symbol
// PLC1.__Manual.Level, whose dots belong to the one name, while the double colons separate the
// path's steps.
constexpr char kLookupCommand[] = "OrvixSrv.Config::SYMBOLS::PLC1.__Manual.Level::DOMAIN";

// Starts the extension on the harness's host and then calls the configuration listener by hand, so
// a test decides when a change, a removal or a rename is reported and what the host holds at that
// moment.
class UserSymbolConfigTest : public ExtensionTest {
protected:
    // The second runtime has to be in the configuration before a test calls start, as the move
    // between runtimes needs a manager for PLC2. It is given no SYMBOLS, so that manager begins
    // empty.
    void SetUp() override {
        ExtensionTest::SetUp();
        host_.set_at("RUNTIMES::PLC2", R"({"NETID": "5.23.100.8.1.1", "PORT": 851, "ENABLED": true})");
        // The server has no symbol of that name until AddSymbol made one.
        host_.exec_handler = [this](OrvixSrv::Command& command) {
            // Commands other than AddSymbol are answered as the lookup: INVALID_SUBSYMBOL as long
            // as added_ is false, then SUCCESS with the domain as the read value.
            if (std::string(command.name()) == "AddSymbol") {
                added_ = true;
                return ErrorValue::SUCCESS;
            }
            if (added_) command.set_read_value(OrvixSrv::Value("OrvixPyx"));
            return added_ ? ErrorValue::SUCCESS : ErrorValue::INVALID_SUBSYMBOL;
        };
    }
    // The symbols are stored before start, so they go through the load at start and not through
    // on_change. A failed ASSERT leaves only this helper; the calling test runs on.
    void start_with_symbols(std::string_view symbols_json) {
        host_.set_at("RUNTIMES::PLC1::SYMBOLS", symbols_json);
        ASSERT_EQ(start(), ResultPair());
    }
    // The pointer is dereferenced unchecked, so the runtime has to be one the state has a manager
    // for. Here these are PLC1 and PLC2.
    UserSymbolManager& manager(std::string const& runtime) { return *extension().state().user_symbol_manager(runtime); }
    // Stores the entry first and reports it afterwards. The listener is handed the path without a
    // value, so it has to find the new entry in the host; the other order would show it the old
    // one.
    ResultPair change(std::string const& path, std::string_view entry) {
        host_.set_at(path, entry);
        return extension().config_listener().on_change(context_, path.c_str(), nullptr);
    }
    // Only the report is made: the host's configuration is not moved, so no entry stands at the
    // new path when the listener runs.
    ResultPair rename(std::string const& from, std::string const& to) {
        return extension().config_listener().on_rename(context_, from.c_str(), to.c_str(), nullptr);
    }
    // Tests take this count after start and compare differences, so whatever start itself added
    // does not matter.
    uint64_t schema_changes() { return extension().schema_cache().change_count(); }
    // The names in the order the host ran the commands, so a comparison also checks that the
    // lookup comes before AddSymbol.
    std::vector<std::string> executed_names() const {
        std::vector<std::string> names;
        for (ConfigHost::ExecutedCommand const& command : host_.executed()) names.push_back(command.name);
        return names;
    }

    // Stays true once AddSymbol has run. googletest builds a new fixture object for each test, so
    // no test inherits it.
    bool added_ = false;
};

TEST_F(UserSymbolConfigTest, at_start_the_well_formed_entries_are_loaded_and_the_others_passed_over) {
    // 4294967295 is the largest 32-bit number and is taken for group and offset alike; 4294967296
    // is one more and would become 0 if its upper bits were cut off. Good and bad entries stand
    // together to show that a bad one does not stop the load of its neighbours.
    start_with_symbols(R"({
        "Level": {"INDEXGROUP": 16416, "INDEXOFFSET": 4, "TYPENAME": "int16"},
        "Top": {"INDEXGROUP": 4294967295, "INDEXOFFSET": 4294967295, "TYPENAME": "UINT8"},
        "A.B": {"INDEXGROUP": 16416, "INDEXOFFSET": 0, "TYPENAME": "INT16"},
        "NoType": {"INDEXGROUP": 16416, "INDEXOFFSET": 0},
        "TextGroup": {"INDEXGROUP": "16416", "INDEXOFFSET": 0, "TYPENAME": "INT16"},
        "Wrapped": {"INDEXGROUP": 4294967296, "INDEXOFFSET": 0, "TYPENAME": "INT16"},
        "Negative": {"INDEXGROUP": 16416, "INDEXOFFSET": -1, "TYPENAME": "INT16"},
        "NotCommon": {"INDEXGROUP": 16416, "INDEXOFFSET": 0, "TYPENAME": "BOOL"}})");
    // Despite its name, rename_symbol is used here as a getter: it answers the stored record, or
    // an empty one for an unknown name. The type given as int16 comes back in capitals, and 16416
    // is 0x4020.
    EXPECT_EQ(manager("PLC1").rename_symbol("Level"), (UserSymbol{"Level", "INT16", 0x4020, 4}));
    EXPECT_EQ(manager("PLC1").rename_symbol("Top"), (UserSymbol{"Top", "UINT8", 0xFFFFFFFFu, 0xFFFFFFFFu}));
    // One reason each: no type name, a group given as text, a group above 32 bits, an offset below
    // zero, and a type that is not among the common ones.
    for (char const* skipped : {"NoType", "TextGroup", "Wrapped", "Negative", "NotCommon"}) {
        EXPECT_FALSE(manager("PLC1").contains(skipped)) << skipped;
    }
    // Nothing is mapped at start.
    EXPECT_TRUE(host_.executed().empty());
    // Symbols belong to the runtime whose path they stand under, so those of PLC1 do not show up
    // in PLC2.
    EXPECT_TRUE(manager("PLC2").empty());
}

TEST_F(UserSymbolConfigTest, a_changed_entry_that_the_manager_refuses_answers_258_and_changes_nothing) {
    start_with_symbols("{}");
    struct Case {
        char const* name;
        char const* entry;
    };
    // 4294983712 is 4294967296 + 16416, which is why its low 32 bits look like a good group. 61568
    // is 0xF080, a group that is refused although the number fits. INT fails because the common
    // type is called INT16.
    Case const refused[] = {
        {"A.B", R"({"INDEXGROUP": 16416, "INDEXOFFSET": 0, "TYPENAME": "INT16"})"},
        {"X[1]", R"({"INDEXGROUP": 16416, "INDEXOFFSET": 0, "TYPENAME": "INT16"})"},
        {"Level", R"({"INDEXGROUP": 16416, "INDEXOFFSET": 0, "TYPENAME": "INT"})"},
        {"Level", R"({"INDEXGROUP": 16416, "INDEXOFFSET": 0, "TYPENAME": ""})"},
        {"Level", R"({"INDEXGROUP": 16416, "INDEXOFFSET": 0})"},
        // Out of the 32 bits: refused, never stored as the low bits (group 0x4020 and offset 0xFFFFFFFF).
        {"Level", R"({"INDEXGROUP": 4294983712, "INDEXOFFSET": 0, "TYPENAME": "INT16"})"},
        {"Level", R"({"INDEXGROUP": 16416, "INDEXOFFSET": -1, "TYPENAME": "INT16"})"},
        {"Level", R"({"INDEXGROUP": 16416.5, "INDEXOFFSET": 0, "TYPENAME": "INT16"})"},
        // The device's own sum-read service is no address for a user symbol.
        {"Level", R"({"INDEXGROUP": 61568, "INDEXOFFSET": 0, "TYPENAME": "INT16"})"},
    };
    // Taken after start, so the comparison below covers the refused changes alone.
    uint64_t const changes = schema_changes();
    for (Case const& row : refused) {
        SCOPED_TRACE(std::string(row.name) + " " + row.entry);
        // The entry is already in the host when the listener refuses it; what stays unchanged is
        // the extension's own state.
        ResultPair const answer = change(std::string("RUNTIMES::PLC1::SYMBOLS::") + row.name, row.entry);
        EXPECT_EQ(answer.result(), ErrorValue::UNEXPECTED);
        // Checked in each round, so an entry wrongly taken is reported under its own row and not
        // under a later one.
        EXPECT_TRUE(manager("PLC1").empty());
    }
    // A refusal ends the change before the schema is rebuilt and before the mapping starts, so
    // there is neither a lookup nor a message about a failed one.
    EXPECT_EQ(schema_changes(), changes);
    EXPECT_TRUE(host_.executed().empty());
    EXPECT_TRUE(host_.sent("AUTOMAP_FAILED").empty());
}

// The refusal comes before the entry is stored, with a reason that names the symbol and what is wrong; the
// check itself registers nothing.
TEST_F(UserSymbolConfigTest, an_entry_the_manager_would_refuse_is_refused_before_it_is_stored) {
    start_with_symbols("{}");
    struct Case {
        char const* name;
        char const* entry;
        char const* reason;  // empty: taken
    };
    // The whole reason is compared, so rewording a message in the manager means changing it here
    // too. The STRING(80) row uses the raw string delimiter j because its text contains a closing
    // bracket followed by a quote, which would end a plain raw string.
    Case const cases[] = {
        {"BadType", R"({"INDEXGROUP": 16416, "INDEXOFFSET": 0, "TYPENAME": "NO_SUCH_TYPE"})",
         "The user symbol 'BadType' of the runtime 'PLC1' is refused: the type name 'NO_SUCH_TYPE' is no known type."},
        {"A.B", R"({"INDEXGROUP": 16416, "INDEXOFFSET": 0, "TYPENAME": "INT16"})",
         "The user symbol 'A.B' of the runtime 'PLC1' is refused: its name holds one of '#', ',', '.' and '['."},
        {"X[1]", R"({"INDEXGROUP": 16416, "INDEXOFFSET": 0, "TYPENAME": "INT16"})",
         "The user symbol 'X[1]' of the runtime 'PLC1' is refused: its name holds one of '#', ',', '.' and '['."},
        {"Level", R"({"INDEXGROUP": 16416, "INDEXOFFSET": 0})",
         "The user symbol 'Level' of the runtime 'PLC1' is refused: it has no type name."},
        {"Level", R"({"INDEXGROUP": 61568, "INDEXOFFSET": 0, "TYPENAME": "INT16"})",
         "The user symbol 'Level' of the runtime 'PLC1' is refused: its index group belongs to a device service."},
        {"Level", R"({"INDEXGROUP": 16416, "INDEXOFFSET": 4, "TYPENAME": "int16"})", ""},
        {"Text", R"j({"INDEXGROUP": 16416, "INDEXOFFSET": 4, "TYPENAME": "STRING(80)"})j", ""},
    };
    uint64_t const changes = schema_changes();
    for (Case const& row : cases) {
        std::string const path = std::string("RUNTIMES::PLC1::SYMBOLS::") + row.name;
        SCOPED_TRACE(path + " " + row.entry);
        // Parsed anew for each row, because the listener gets a reference it could write through;
        // the comparison after the call proves that it did not.
        OrvixSrv::Value entry = json_value(row.entry);
        // Called without storing the entry in the host, so the verdict can only come from the
        // value that is handed over.
        ResultPair const answer =
            extension().config_listener().before_change(context_, path.c_str(), OrvixSrv::ValueRef(entry), nullptr);
        if (*row.reason == '\0') {
            EXPECT_EQ(answer, ResultPair());
        } else {
            EXPECT_EQ(answer.result(), ErrorValue::UNEXPECTED);
            EXPECT_EQ(std::string(answer.text()), row.reason);
        }
        // Untouched, and nothing registered by the check.
        EXPECT_EQ(entry, json_value(row.entry));
        // This holds for the accepted rows as well: a good entry enters the manager through
        // on_change, not through this check.
        EXPECT_TRUE(manager("PLC1").empty());
    }
    // Other paths are not the listener's to refuse.
    OrvixSrv::Value other = json_value(R"({"TYPENAME": "NO_SUCH_TYPE"})");
    // The path has one step more than a symbol's entry, so a type name that is refused for a
    // symbol passes here.
    EXPECT_EQ(extension().config_listener().before_change(context_, "RUNTIMES::PLC1::SYMBOLS::A::B",
                                                          OrvixSrv::ValueRef(other), nullptr),
              ResultPair());
    EXPECT_EQ(schema_changes(), changes);
    EXPECT_TRUE(host_.executed().empty());
}

TEST_F(UserSymbolConfigTest, an_added_symbol_is_mapped_and_a_changed_type_replaces_it_without_a_second_mapping) {
    start_with_symbols("{}");
    // Both changes below are measured from this count, hence first + 1 and later + 2: one rebuild
    // for each change.
    uint64_t const changes = schema_changes();
    ASSERT_EQ(change(kLevelPath, R"({"INDEXGROUP": 16416, "INDEXOFFSET": 4, "TYPENAME": "int16"})"), ResultPair());
    EXPECT_EQ(manager("PLC1").rename_symbol("Level"), (UserSymbol{"Level", "INT16", 0x4020, 4}));
    EXPECT_EQ(schema_changes(), changes + 1);
    EXPECT_NE(extension().schema_cache().find_item("PLC1"), nullptr);

    // A copy, since the host's list is cleared before the second change.
    std::vector<ConfigHost::ExecutedCommand> const executed = host_.executed();
    ASSERT_EQ(executed.size(), 2u);
    // The lookup asks for the error message; AddSymbol sends its write value too.
    EXPECT_EQ(executed[0].name, kLookupCommand);
    // The options are bits: 2 for the lookup, and 2 + 1 = 3 for AddSymbol, which has a value to
    // write. The lookup has none, so its write value is null.
    EXPECT_EQ(executed[0].options, 2u);
    EXPECT_EQ(executed[0].write_json, "null");
    EXPECT_EQ(executed[1].name, "AddSymbol");
    EXPECT_EQ(executed[1].options, 3u);
    // Both sides are parsed before they are compared, so spacing in the command's text does not
    // matter. NAME joins the steps with dots, MAPPING joins the same steps with double colons.
    EXPECT_EQ(json_value(executed[1].write_json),
              json_value(R"({"DOMAIN": "OrvixPyx", "AUTOMAP": true, "NAME": "PLC1.__Manual.Level",
                             "MAPPING": "PLC1::__Manual::Level"})"));
    EXPECT_EQ(executed[1].domain, "OrvixPyx");

    // Without this the list would still hold the two commands of the first change and hide whether
    // AddSymbol ran again.
    host_.clear_executed();
    // Same path, other type. The fixture's handler has seen AddSymbol by now, so the lookup
    // answers with a domain.
    ASSERT_EQ(change(kLevelPath, R"({"INDEXGROUP": 16416, "INDEXOFFSET": 4, "TYPENAME": "UINT32"})"), ResultPair());
    EXPECT_EQ(manager("PLC1").rename_symbol("Level").type_text, "UINT32");
    EXPECT_EQ(schema_changes(), changes + 2);
    // The server symbol is there: looked up, not added again.
    EXPECT_EQ(executed_names(), std::vector<std::string>{kLookupCommand});
    EXPECT_TRUE(host_.sent("AUTOMAP_FAILED").empty());
}

TEST_F(UserSymbolConfigTest, the_server_answers_decide_whether_the_symbol_is_added_and_a_failure_is_logged) {
    start_with_symbols("{}");
    // How the server answers each command: exec's own code, and the command's result, extension result and
    // read value.
    struct Answer {
        // The defaults describe a command that succeeds without a read value, so an empty pair of
        // braces in the table means just that.
        ErrorValue exec = ErrorValue::SUCCESS;
        ErrorValue result = ErrorValue::SUCCESS;
        uint32_t extension_result = 0;
        char const* read_json = nullptr;
    };
    struct Case {
        char const* what;
        Answer lookup;
        Answer add;
        // Whether AddSymbol has to follow the lookup.
        bool adds;
        char const* logged_code;  // null: no AUTOMAP_FAILED; else the code in eight hexadecimal digits
    };
    // Only exec's own code is set; the command's result stays SUCCESS, so this code alone has to
    // be enough to count as a missing symbol.
    Answer const no_symbol{ErrorValue::INVALID_SUBSYMBOL};
    // The symbol counts as missing in three cases: INVALID_SUBSYMBOL from exec, the same from the
    // command, or a DOMAIN that is no text. Another lookup failure is logged and nothing is added.
    // An extension result is not logged as itself: 0x100036 appears as 0x00000800.
    Case const cases[] = {
        {"no such symbol from exec", no_symbol, {}, true, nullptr},
        {"no such symbol from the command", {ErrorValue::SUCCESS, ErrorValue::INVALID_SUBSYMBOL}, {}, true, nullptr},
        {"a DOMAIN that is no text", {ErrorValue::SUCCESS, ErrorValue::SUCCESS, 0, "5"}, {}, true, nullptr},
        {"the symbol exists", {ErrorValue::SUCCESS, ErrorValue::SUCCESS, 0, R"("OrvixPyx")"}, {}, false, nullptr},
        {"exec refuses the lookup", {ErrorValue::FAIL}, {}, false, "0x00000101"},
        {"the lookup fails", {ErrorValue::SUCCESS, ErrorValue::INVALID_SYMBOL}, {}, false, "0x00000125"},
        {"an extension failure", {ErrorValue::SUCCESS, ErrorValue::SUCCESS, 0x100036}, {}, false, "0x00000800"},
        {"exec refuses AddSymbol", no_symbol, {ErrorValue::NOT_IMPLEMENTED}, true, "0x00000110"},
        {"AddSymbol fails", no_symbol, {ErrorValue::SUCCESS, ErrorValue::INVALID_DOMAIN}, true, "0x00000802"},
    };
    for (Case const& row : cases) {
        SCOPED_TRACE(row.what);
        // Commands and messages are both cleared, so each row is counted alone.
        host_.clear_executed();
        host_.clear_messages();
        // Takes the place of the fixture's handler, so added_ plays no part here and the row
        // decides both answers.
        host_.exec_handler = [&row](OrvixSrv::Command& command) {
            Answer const& answer = std::string(command.name()) == "AddSymbol" ? row.add : row.lookup;
            command.set_server_result(answer.result);
            command.set_extension_result(answer.extension_result);
            // Left unset when the row gives no text, which is how a successful answer without a
            // DOMAIN is made.
            if (answer.read_json != nullptr) command.set_read_value(json_value(answer.read_json));
            return answer.exec;
        };
        // The change succeeds whatever the mapping gave.
        EXPECT_EQ(change(kLevelPath, R"({"INDEXGROUP": 16416, "INDEXOFFSET": 4, "TYPENAME": "INT16"})"), ResultPair());
        // The lookup is expected in each round although the entry is the same each time: a
        // reported change is mapped again even if nothing in it differs.
        std::vector<std::string> expected{kLookupCommand};
        if (row.adds) expected.push_back("AddSymbol");
        EXPECT_EQ(executed_names(), expected);
        std::vector<SentMessage> const messages = host_.messages();
        if (row.logged_code == nullptr) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        // ASSERT and not EXPECT, because the lines below index the first message.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].name, "AUTOMAP_FAILED");
        EXPECT_EQ(messages[0].severity, OrvixSrv::Severity::Error);
        // Parameter 0 is the mapping and parameter 1 the code, for example 0x00000101 when exec
        // refuses the lookup with FAIL.
        EXPECT_EQ(messages[0].parameters,
                  std::string(R"({"0":"PLC1::__Manual::Level","1":")") + row.logged_code + R"("})");
    }
}

TEST_F(UserSymbolConfigTest, a_removed_symbol_leaves_its_manager_and_its_runtime_schema_is_built_again) {
    start_with_symbols(R"({"Level": {"INDEXGROUP": 16416, "INDEXOFFSET": 4, "TYPENAME": "INT16"}})");
    uint64_t const changes = schema_changes();
    // The entry is gone from the host before the report, and the old value handed over is empty,
    // so the listener has the path alone to go by.
    host_.set_at(kLevelPath, std::nullopt);
    EXPECT_EQ(extension().config_listener().on_delete(context_, kLevelPath, OrvixSrv::ConstValueRef(), nullptr),
              ResultPair());
    EXPECT_FALSE(manager("PLC1").contains("Level"));
    EXPECT_EQ(schema_changes(), changes + 1);
    // Removing the symbol sends the server no command, so the server symbol made by an earlier
    // mapping is not touched from here.
    EXPECT_TRUE(host_.executed().empty());
}

TEST_F(UserSymbolConfigTest, a_renamed_symbol_keeps_its_record_and_a_move_rebuilds_both_runtimes) {
    start_with_symbols(R"({"Level": {"INDEXGROUP": 16416, "INDEXOFFSET": 4, "TYPENAME": "INT16"}})");
    uint64_t changes = schema_changes();
    // Old and new path lie in the same runtime, so its schema is rebuilt once.
    ASSERT_EQ(rename(kLevelPath, "RUNTIMES::PLC1::SYMBOLS::Height"), ResultPair());
    EXPECT_FALSE(manager("PLC1").contains("Level"));
    EXPECT_EQ(manager("PLC1").rename_symbol("Height"), (UserSymbol{"Height", "INT16", 0x4020, 4}));
    EXPECT_EQ(schema_changes(), changes + 1);

    // Taken anew, so the steps of this test do not add up.
    changes = schema_changes();
    // The record leaves one manager and enters another with its type, group and offset. Two
    // runtimes change, which gives two rebuilds.
    ASSERT_EQ(rename("RUNTIMES::PLC1::SYMBOLS::Height", "RUNTIMES::PLC2::SYMBOLS::Height"), ResultPair());
    EXPECT_TRUE(manager("PLC1").empty());
    EXPECT_EQ(manager("PLC2").rename_symbol("Height"), (UserSymbol{"Height", "INT16", 0x4020, 4}));
    EXPECT_EQ(schema_changes(), changes + 2);
    EXPECT_NE(extension().schema_cache().find_item("PLC1"), nullptr);
    EXPECT_NE(extension().schema_cache().find_item("PLC2"), nullptr);

    // Level became Height above and is no longer known under its old path. Nothing is registered
    // under Other, and no schema is rebuilt.
    changes = schema_changes();
    ResultPair const unknown = rename(kLevelPath, "RUNTIMES::PLC1::SYMBOLS::Other");
    EXPECT_EQ(unknown.result(), ErrorValue::UNEXPECTED);
    EXPECT_STREQ(unknown.text(), "The user symbol that is renamed is not known by the extension.");
    EXPECT_EQ(schema_changes(), changes);
    // A new name the manager refuses: the old one is gone all the same, and the answer says so.
    EXPECT_EQ(rename("RUNTIMES::PLC2::SYMBOLS::Height", "RUNTIMES::PLC2::SYMBOLS::A.B").result(),
              ErrorValue::UNEXPECTED);
    // Shows the order of the steps: the old name is taken out before the new one is tried, and a
    // refused new name does not bring it back.
    EXPECT_TRUE(manager("PLC2").empty());
    // A rename maps nothing.
    EXPECT_TRUE(host_.executed().empty());
}

}  // namespace
}  // namespace OrvixPyx::Testing
