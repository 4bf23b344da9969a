// The configured symbols whose value the server keeps, read and written at paths below them, over the server
// configuration as it ships.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shipped_server_config.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// The three entries differ in where their value starts. Tank has no persistedOfflineValue, so it
// starts from its schema's default {"a":1,"b":"x"}. Kept has one, which wins over the same
// default, so it first reads {"a":7,"b":"p"}. Fresh has the option but holds null there, and
// starts from its default {"a":3}.
constexpr char kStoredSymbols[] = R"({
    "Tank": {"DOMAIN": "OrvixSrv", "MAPPING": "Tank", "USEMAPPING": false,
             "SCHEMA": {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
                        "default": {"a": 1, "b": "x"}}},
    "Kept": {"DOMAIN": "OrvixSrv", "MAPPING": "Kept", "USEMAPPING": false,
             "OPTIONS": {"persistedOfflineValue": {"a": 7, "b": "p"}},
             "SCHEMA": {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
                        "default": {"a": 1, "b": "x"}}},
    "Fresh": {"DOMAIN": "OrvixSrv", "MAPPING": "Fresh", "USEMAPPING": false,
              "OPTIONS": {"persistedOfflineValue": null},
              "SCHEMA": {"type": "object", "properties": {"a": {"type": "integer"}}, "default": {"a": 3}}}
})";

// Commands go through the handler in two steps, as mapped() and the tests do it: resolve the name
// first, then run the command against the stored value. The handler keeps that value between
// commands, so the steps within one test build on each other.
class StoredSymbols : public Testing::ShippedServerConfig {
protected:
    void SetUp() override {
        ShippedServerConfig::SetUp();
        // The entries have to be in the configuration before the reload, which builds the symbols
        // that mapped() resolves from them.
        set_server_value("SYMBOLS", kStoredSymbols);
        handler_.reload_configured_symbols();
    }

    // A command as the mapping leaves it; `write` is JSON text or null for a read.
    Command mapped(char const* name, char const* write = nullptr) {
        Command command(name);
        std::optional<SymbolSettings> settings;
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
        // A failed resolution is reported with the name, and the command is returned all the same.
        EXPECT_EQ(handler_.resolve_command_symbol(command, settings, nullptr), ErrorValue::SUCCESS) << name;
        EXPECT_NE(command_state(command) & kCommandStateOffline, 0u) << name;
        // Set after the resolution, which therefore sees a command without a write value. The text
        // "null" is not the same as nullptr here: it sets a Null write value, which counts as a
        // write only together with kCommandStateWriteGiven.
        if (write != nullptr) command.set_write_value(json_value(write));
        return command;
    }

    // What a read of the symbol path answers, or the error code's number.
    std::string read(char const* name) {
        Command command = mapped(name);
        ErrorValue const result = handler_.execute_stored_symbol(command);
        // The code becomes text so that a failed read shows up as a mismatch in the caller's
        // comparison, with the number in the message.
        if (result != ErrorValue::SUCCESS) return std::to_string(static_cast<int>(result));
        return json_text(command.read_value());
    }

    // Asks the configuration and not the stored symbol, so a test can tell what was persisted from
    // what is only in memory. A symbol without the option gives "null", the same text as one whose
    // option holds null.
    std::string persisted(char const* symbol) {
        Value value;
        handler_.get_value(ValueRef(value),
                           (std::string("SYMBOLS::") + symbol + "::OPTIONS::persistedOfflineValue").c_str(),
                           "OrvixSrv");
        return json_text(value);
    }
};

// The rows run in order on the same symbols, so a row starts from what the earlier ones left.
// Tank's member a goes from 1 to 5, stays 5 through the two refused writes, and becomes 2 when the
// whole value is replaced.
TEST_F(StoredSymbols, are_read_and_written_at_their_members) {
    struct Case {
        char const* name;
        // JSON text of the value to write, or nullptr for a row that reads.
        char const* write;
        ErrorValue result;
        // The answer of the command, then the whole value read afterwards.
        char const* answer;
        // The value of the whole symbol even when the row names a member, so a change to a
        // neighbouring member would show.
        char const* after;
    } const cases[] = {
        {"Tank", nullptr, ErrorValue::SUCCESS, R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
        {"Tank::a", nullptr, ErrorValue::SUCCESS, "1", R"({"a":1,"b":"x"})"},
        {"Tank::c", nullptr, ErrorValue::INVALID_SUBSYMBOL, "null", R"({"a":1,"b":"x"})"},
        {"Tank::a", "5", ErrorValue::SUCCESS, "5", R"({"a":5,"b":"x"})"},
        // The schema refuses the whole value with the member changed: nothing is kept of it.
        {"Tank::a", R"("s")", ErrorValue::TYPE_MISMATCH, "null", R"({"a":5,"b":"x"})"},
        {"Tank::c", "1", ErrorValue::INVALID_SUBSYMBOL, "null", R"({"a":5,"b":"x"})"},
        {"Tank", R"({"a":2,"b":"y"})", ErrorValue::SUCCESS, R"({"a":2,"b":"y"})", R"({"a":2,"b":"y"})"},
        // A member the value lacks but the schema describes is made on the way, with its default.
        {"Fresh::a", "4", ErrorValue::SUCCESS, "4", R"({"a":4})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.write != nullptr ? std::string(" = ") + c.write : ""));
        Command command = mapped(c.name, c.write);
        EXPECT_EQ(handler_.execute_stored_symbol(command), c.result);
        // The code must be left on the command as well as returned.
        EXPECT_EQ(command.server_result(), c.result);
        // A successful member write answers with the member alone, "5" for Tank::a, and a refused
        // command has a Null read value.
        EXPECT_EQ(json_text(command.read_value()), c.answer);
        // A refusal by the schema must also say why. The text itself is left open here.
        if (c.result == ErrorValue::TYPE_MISMATCH) {
            EXPECT_STRNE(command.reason(), "");
        }
        // Cuts the name at its first colon: for "Tank::a" find gives 4, which leaves "Tank". A
        // name without a colon gives npos, which is no usable length, so the full size is taken
        // instead.
        std::string const symbol(c.name, std::string_view(c.name).find(':') == std::string_view::npos
                                             ? std::string_view(c.name).size()
                                             : std::string_view(c.name).find(':'));
        // Read with a new command, so the comparison is with the stored value and not with what
        // the first command still carries.
        EXPECT_EQ(read(symbol.c_str()), c.after);
    }

    // No entry has this name, so the command can't go through mapped(), which expects the
    // resolution to succeed. Its source name is set by hand instead.
    Command unknown("Nothing");
    unknown.mapper()->set_source_name("Nothing");
    EXPECT_EQ(handler_.execute_stored_symbol(unknown), ErrorValue::INVALID_SUBSYMBOL);
    EXPECT_EQ(unknown.server_result(), ErrorValue::INVALID_SUBSYMBOL);
}

// Each successful write to Kept is looked up twice, through the symbol and in the configuration,
// and the reloads in between show that the persisted value alone is enough to restore the symbol.
TEST_F(StoredSymbols, with_a_persisted_value_keep_every_change_in_the_configuration) {
    EXPECT_EQ(read("Kept"), R"({"a":7,"b":"p"})");

    Command first = mapped("Kept::a", "8");
    ASSERT_EQ(handler_.execute_stored_symbol(first), ErrorValue::SUCCESS);
    // The whole value is persisted and not just the written member: b is still "p" next to the new
    // 8.
    EXPECT_EQ(persisted("Kept"), R"({"a":8,"b":"p"})");
    EXPECT_EQ(read("Kept::a"), "8");

    // The commit enters the changed entry again, from the persisted value: a later write builds on it.
    handler_.reload_configured_symbols();
    EXPECT_EQ(read("Kept"), R"({"a":8,"b":"p"})");
    // Writes only b. If the reload had gone back to the schema's default, a would now be 1 and not
    // 8.
    Command second = mapped("Kept::b", R"("q")");
    ASSERT_EQ(handler_.execute_stored_symbol(second), ErrorValue::SUCCESS);
    handler_.reload_configured_symbols();
    EXPECT_EQ(read("Kept"), R"({"a":8,"b":"q"})");
    EXPECT_EQ(persisted("Kept"), R"({"a":8,"b":"q"})");

    // A refused write persists nothing.
    Command refused = mapped("Kept::a", R"("s")");
    EXPECT_EQ(handler_.execute_stored_symbol(refused), ErrorValue::TYPE_MISMATCH);
    EXPECT_EQ(persisted("Kept"), R"({"a":8,"b":"q"})");

    // A Null persisted value becomes the schema's default, which is then what is persisted, even when the
    // write that found it is refused.
    EXPECT_EQ(persisted("Fresh"), "null");
    // The text "s" is no integer, so the schema refuses it, but by then the default {"a":3} has
    // taken the place of null. That is why the null had to be checked before any command touched
    // Fresh.
    Command wrong = mapped("Fresh::a", R"("s")");
    EXPECT_EQ(handler_.execute_stored_symbol(wrong), ErrorValue::TYPE_MISMATCH);
    EXPECT_EQ(persisted("Fresh"), R"({"a":3})");
    EXPECT_EQ(read("Fresh"), R"({"a":3})");
    // A symbol without the option keeps its value in memory only.
    Command memory = mapped("Tank::a", "6");
    ASSERT_EQ(handler_.execute_stored_symbol(memory), ErrorValue::SUCCESS);
    // The write has succeeded in memory, yet the configuration has gained no option for Tank.
    EXPECT_EQ(persisted("Tank"), "null");
}

TEST_F(StoredSymbols, a_failed_persistence_is_reported_while_the_value_stays_changed) {
    // Set before the command runs, so that the save which follows the change of the value is what
    // fails.
    flow_.storage_ext.fail_at = 1;
    Command write = mapped("Kept::a", "9");
    EXPECT_EQ(handler_.execute_stored_symbol(write), ErrorValue::STORAGE_WRITE);
    EXPECT_EQ(write.server_result(), ErrorValue::STORAGE_WRITE);
    // The 9 replaces the configured 7 although the command failed. STORAGE_WRITE therefore does
    // not mean that the old value is still in place: the change is not rolled back.
    EXPECT_EQ(read("Kept::a"), "9");
}

TEST_F(StoredSymbols, tell_the_previous_value_stamp_the_command_and_count_a_given_null_as_a_write) {
    Command write = mapped("Tank::a", "5");
    // The previousValue key under OrvixSrv asks for the old value. The same key under Other
    // belongs to someone else and has to come back as the 0 it was.
    write.set_extension_data(json_value(R"({"OrvixSrv": {"previousValue": null}, "Other": {"previousValue": 0}})"));
    // Taken before the command runs, so the stamp can't be earlier. The comparison below allows
    // equal times, since the clock need not advance between the two calls.
    int64_t const before = Timestamp::now().nanoseconds();
    ASSERT_EQ(handler_.execute_stored_symbol(write), ErrorValue::SUCCESS);
    EXPECT_GE(write.mapper()->time_stamp(), before);
    // The old value is that of the whole symbol, b included, although the write addressed only a.
    EXPECT_EQ(json_text(write.extension_data()),
              R"({"OrvixSrv":{"previousValue":{"a":1,"b":"x"}},"Other":{"previousValue":0}})");

    // Without the mark a Null write value is a read.
    Command read_null = mapped("Tank::a", "null");
    ASSERT_EQ(handler_.execute_stored_symbol(read_null), ErrorValue::SUCCESS);
    // The 5 comes from the write at the start of the test: the Null write value has changed
    // nothing.
    EXPECT_EQ(json_text(read_null.read_value()), "5");

    // With it the member becomes Null, and the schema decides.
    Command given = mapped("Tank::a", "null");
    // The flag is added to the state that mapped() left, so that the offline flag checked there is
    // passed on with it.
    given.mapper()->set_state_flags(command_state(given) | kCommandStateWriteGiven);
    // Member a must be an integer, so a Null is refused and the 5 stays. Only at the top of the
    // value does a Null stand for the default.
    EXPECT_EQ(handler_.execute_stored_symbol(given), ErrorValue::TYPE_MISMATCH);
    EXPECT_EQ(read("Tank::a"), "5");
    // A Null write of the whole value gives it the schema's default.
    Command reset = mapped("Tank", "null");
    reset.mapper()->set_state_flags(command_state(reset) | kCommandStateWriteGiven);
    ASSERT_EQ(handler_.execute_stored_symbol(reset), ErrorValue::SUCCESS);
    // The answer is the value after the default was filled in, not the Null that was sent: a is
    // back from 5 to 1.
    EXPECT_EQ(json_text(reset.read_value()), R"({"a":1,"b":"x"})");
}

// ---- Symbol entries written for a client

class SymbolEntries : public Testing::ShippedServerConfig {
protected:
    // The entry is handed over by reference because add_symbol works on the caller's value: it may
    // cut SCHEMA, and NAME must be there again afterwards.
    ErrorValue add(char const* name, Value& entry) {
        return handler_.add_symbol(Context("Caller"), groups_, command_, ValueRef(entry), name, "OrvixSrv");
    }

    // Only the groups are filled in. They have to arrive unchanged at the access check, where the
    // first test compares them.
    ValueRecord groups_ = [] {
        ValueRecord record;
        record.groups = json_value(R"(["Engineers"])");
        return record;
    }();
    // Shared by all add() calls of a test. The reason of a refused write is read from it
    // afterwards.
    Command command_{"AddSymbol"};
};

// Each row adds one entry and looks at the configuration write that reached the host. In the row
// "Part" the path ::x leads to property x, so the written schema is just {"type":"integer"}.
TEST_F(SymbolEntries, are_written_through_the_access_check_with_name_set_aside) {
    struct Case {
        char const* label;
        // The key under SYMBOLS, given apart from the entry's own NAME. The row "Whole" has no
        // NAME at all and is still written under this key.
        char const* name;
        char const* entry;
        ErrorValue result;
        // What the write carried; null when nothing was written.
        char const* written;
    } const cases[] = {
        {"a name the key rules refuse", "a::b", R"({"NAME": "a::b", "DOMAIN": "Ext", "MAPPING": "M"})",
         ErrorValue::INVALID_PATH, nullptr},
        {"a plain entry", "Pump", R"({"NAME": "Pump", "DOMAIN": "Ext", "MAPPING": "M"})", ErrorValue::SUCCESS,
         R"({"DOMAIN":"Ext","MAPPING":"M"})"},
        {"the schema cut at the sub-symbol path", "Part",
         R"({"NAME": "Part", "DOMAIN": "Ext", "MAPPING": "M", "SUBSYMBOL_MAPPING": "::x",
             "SCHEMA": {"type": "object", "properties": {"x": {"type": "integer"}}}})",
         ErrorValue::SUCCESS,
         R"({"DOMAIN":"Ext","MAPPING":"M","SCHEMA":{"type":"integer"},"SUBSYMBOL_MAPPING":"::x"})"},
        {"an empty sub-symbol path keeps the schema", "Whole",
         R"({"DOMAIN": "Ext", "MAPPING": "M", "SUBSYMBOL_MAPPING": "", "SCHEMA": {"type": "integer"}})",
         ErrorValue::SUCCESS, R"({"DOMAIN":"Ext","MAPPING":"M","SCHEMA":{"type":"integer"},"SUBSYMBOL_MAPPING":""})"},
        {"a schema that does not compile", "Broken",
         R"({"NAME": "Broken", "DOMAIN": "Ext", "MAPPING": "M", "SUBSYMBOL_MAPPING": "x",
             "SCHEMA": {"type": 5}})",
         ErrorValue::SYNTAX, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // The calls would otherwise add up over the rows, and the count of one below would fail
        // from the second written entry on.
        flow_.access_calls.clear();
        Value entry = json_value(c.entry);
        // Kept for comparing NAME later, since the call may change the entry itself.
        Value const before = entry;
        ErrorValue const result = add(c.name, entry);
        EXPECT_EQ(result, c.result);
        if (c.written == nullptr) {
            // A bad name or a broken schema is turned down before the host is asked for anything.
            EXPECT_TRUE(flow_.access_calls.empty());
        } else {
            // ASSERT, because front() must not be called on an empty list.
            ASSERT_EQ(flow_.access_calls.size(), 1u);
            Testing::FakeFlowHost::AccessCall const& call = flow_.access_calls.front();
            // The write runs as the caller who adds the symbol, not as the server, so the caller's
            // own rights decide.
            EXPECT_EQ(call.domain, "Caller");
            EXPECT_EQ(call.name, std::string("OrvixSrv.Config::SYMBOLS::") + c.name);
            // Compared as text, so the expected keys stand in name order: SCHEMA comes before
            // SUBSYMBOL_MAPPING even where the entry has them the other way round.
            EXPECT_EQ(call.write, c.written);
            EXPECT_TRUE(call.check);
            EXPECT_EQ(call.configuration, "default");
            EXPECT_EQ(call.groups, R"(["Engineers"])");
        }
        // NAME is back where it was; only SCHEMA may have been cut.
        EXPECT_EQ(json_text(ConstValueRef(entry)["NAME"]), json_text(ConstValueRef(before)["NAME"]));
    }
}

TEST_F(SymbolEntries, equal_to_the_stored_one_write_nothing_and_a_refusal_keeps_its_reason) {
    // Stored without NAME, as add_symbol writes it. The entry added next has a NAME and must still
    // count as equal.
    set_server_value("SYMBOLS", R"({"Pump": {"DOMAIN": "Ext", "MAPPING": "M"}})");
    Value same = json_value(R"({"NAME": "Pump", "DOMAIN": "Ext", "MAPPING": "M"})");
    EXPECT_EQ(add("Pump", same), ErrorValue::SUCCESS);
    EXPECT_TRUE(flow_.access_calls.empty());
    // NAME must be put back on this path too, where the call ends without a write.
    EXPECT_STREQ(ConstValueRef(same)["NAME"].get_string(), "Pump");

    // Plays a host that refuses the write and leaves its reason on the write's own command.
    // add_symbol has to carry that text over to command_.
    flow_.on_access = [](Command& write) {
        write.set_reason("not yours");
        return ErrorValue::INSUFFICIENT_ACCESS;
    };
    // MAPPING is N where the stored entry has M, so this one does need a write.
    Value changed = json_value(R"({"NAME": "Pump", "DOMAIN": "Ext", "MAPPING": "N"})");
    EXPECT_EQ(add("Pump", changed), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_STREQ(command_.reason(), "not yours");
    EXPECT_STREQ(ConstValueRef(changed)["NAME"].get_string(), "Pump");

    // The write's own result counts as well as the check's.
    flow_.on_access = [](Command& write) {
        // The hook returns SUCCESS but leaves a failure on the command, so a caller looking at the
        // return value alone would miss it.
        write.set_server_result(ErrorValue::TYPE_MISMATCH);
        write.set_reason("bad entry");
        return ErrorValue::SUCCESS;
    };
    // The same entry can be added again because the refused write stored nothing, so it still
    // differs from the stored one.
    EXPECT_EQ(add("Pump", changed), ErrorValue::TYPE_MISMATCH);
    EXPECT_STREQ(command_.reason(), "bad entry");
}

// ---- Definitions of manifest symbols

class ManifestDefinitions : public Testing::ShippedServerConfig {
protected:
    // Parses a new entry on each call. What the rendering changes in the entry is dropped here, so
    // tests that look at those changes call the handler directly.
    std::string definition(char const* entry_json, char const* domain = "Ext") {
        Value entry = json_value(entry_json);
        return json_text(handler_.manifest_symbol_definition("Speed", domain, ValueRef(entry)));
    }
};

TEST_F(ManifestDefinitions, render_the_schema_with_the_visibility_asked_for) {
    struct Case {
        char const* entry;
        char const* definition;
    } const cases[] = {
        {R"({"readValue": {"type": "integer"}, "visibility": "Visible"})", R"({"type":"integer"})"},
        {R"({"readValue": {"type": "integer"}, "visibility": "AlwaysHide"})",
         R"({"type":"integer","visibility":"AlwaysHide"})"},
        // Any "hidden" hides the symbol in engineering, and so does the lack of both.
        {R"({"readValue": {"type": "integer"}, "hidden": false, "visibility": "AlwaysHide"})",
         R"({"type":"integer","visibility":"HideInEngineering"})"},
        {R"({"readValue": {"type": "integer"}})", R"({"type":"integer","visibility":"HideInEngineering"})"},
        {R"({"readValue": {"type": "null", "description": "nothing"}, "visibility": "Visible"})", R"({"type":"null"})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry);
        // The whole text is compared, so extra keys fail too: "Visible" must add no visibility,
        // and the description beside the type null must be gone.
        EXPECT_EQ(definition(c.entry), c.definition);
    }
}

TEST_F(ManifestDefinitions, fold_a_write_value_into_the_read_value_of_the_entry) {
    Value entry = json_value(R"({"writeValue": {"type": "integer"}, "visibility": "Visible"})");
    // The call changes the entry it is given as well as returning a definition, so both are
    // checked.
    Value const rendered = handler_.manifest_symbol_definition("Start", "Ext", ValueRef(entry));
    EXPECT_EQ(json_text(ConstValueRef(entry)["readValue"]), R"({"writeValue":{"type":"integer"}})");
    EXPECT_EQ(json_text(ConstValueRef(rendered)["writeValue"]), R"({"type":"integer"})");
    // A read value that is no object becomes one.
    Value scalar = json_value(R"({"readValue": 5, "writeValue": {"type": "string"}, "visibility": "Visible"})");
    // Only the change to the entry matters here, so the returned definition is ignored. The 5
    // gives way to an object holding the write value.
    handler_.manifest_symbol_definition("Start", "Ext", ValueRef(scalar));
    EXPECT_EQ(json_text(ConstValueRef(scalar)["readValue"]), R"({"writeValue":{"type":"string"}})");
}

TEST_F(ManifestDefinitions, are_kept_once_per_distinct_entry_even_when_hashes_meet) {
    char const* const entry = R"({"readValue": {"type": "integer"}, "visibility": "Visible"})";
    // The same entry under two domains must give the same text and, as the count below shows, a
    // single kept definition.
    EXPECT_EQ(definition(entry, "Ext"), definition(entry, "Other"));
    EXPECT_EQ(handler_.manifest_cache_size(), 1u);

    // Every entry files under one hash: the entry itself tells them apart.
    ConfigHandler colliding;
    // A handler of its own starts with an empty cache, so the count at the end covers only the
    // entries rendered through it.
    colliding.set_flow_host(&flow_);
    // Set before the first rendering, so that no entry is filed under its real hash.
    colliding.set_manifest_entry_hash([](ConstValueRef) { return 7u; });
    // Builds a new value for each call, so a kept definition can only be found again by the
    // entry's content.
    auto render = [&](char const* json) {
        Value value = json_value(json);
        return json_text(colliding.manifest_symbol_definition("Speed", "Ext", ValueRef(value)));
    };
    char const* const text = R"({"readValue": {"type": "string"}, "visibility": "Visible"})";
    EXPECT_EQ(render(entry), R"({"type":"integer"})");
    EXPECT_EQ(render(text), R"({"type":"string"})");
    // The integer entry is asked for again after the string entry was filed under the same hash.
    // It must find its own definition and not the latest one.
    EXPECT_EQ(render(entry), R"({"type":"integer"})");
    // Three renderings of two distinct entries leave two definitions.
    EXPECT_EQ(colliding.manifest_cache_size(), 2u);
}

}  // namespace
}  // namespace OrvixSrv
