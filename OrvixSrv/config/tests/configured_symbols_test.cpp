// The configured symbols of the server's SYMBOLS as the symbol look-ups see them, and the commands served
// from the value the server keeps for a symbol that does not use its mapping.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config_write.h"
#include "flow_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::load_domain;

// Covers how ConfigHandler turns SYMBOLS entries into symbol settings and how it serves commands
// for symbols marked as offline. write_symbols() commits entries and then notifies the handler,
// after which symbol_settings shows the new state. For offline symbols, mapped() first resolves
// the name, which marks the command as offline, and execute_stored_symbol then reads or writes the
// kept value. Entries and kept values live in the handler, so the steps within a test build on one
// another and their order counts.
constexpr std::string_view kSymbolServerSchema = R"({
    "type": "object",
    "properties": {
        "SYMBOLS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {
                "ACCESS": {"type": "integer"},
                "DOMAIN": {"type": "string"},
                "MAPPING": {"type": "string"},
                "USEMAPPING": {"type": "boolean"},
                "OPTIONS": {"type": "object", "additionalProperties": true},
                "SCHEMA": {"type": "object", "properties": {"type": {"type": "string"}}}
            }}}
    }
})";

class ConfiguredSymbols : public ::testing::Test {
protected:
    void SetUp() override {
        schema_ = compile_schema(host_.schemas, kSymbolServerSchema);
        ASSERT_TRUE(schema_);
        handler_.set_flow_host(&host_);
        // The schema is compiled into the host's store, the same one the domain is loaded with.
        // SYMBOLS starts empty, so settings found before the first write_symbols can only be
        // registered by the handler itself.
        load_domain(handler_, host_.schemas, "OrvixSrv", schema_, R"({"SYMBOLS": {}})");
    }

    // The fake committer tells no on_* listener; the symbol table hears of the commit as the host's
    // committer would tell it.
    void write_symbols(char const* json) {
        Value symbols = json_value(json);
        // If the commit fails, this ASSERT returns from the helper before on_change, so the symbol
        // table is not told of a change that did not happen.
        ASSERT_EQ(handler_.write_symbols(symbols), ErrorValue::SUCCESS);
        handler_.on_change(Context("OrvixSrv"), "SYMBOLS", "");
    }

    // The settings found on the way are dropped; the test needs only the command, which resolving
    // has prepared for execute_stored_symbol.
    Command mapped(char const* name) {
        Command command(name);
        std::optional<SymbolSettings> settings;
        EXPECT_EQ(handler_.resolve_command_symbol(command, settings, nullptr), ErrorValue::SUCCESS) << name;
        return command;
    }

    Testing::FakeFlowHost host_;
    ConfigHandler handler_;
    JsonSchemaPtr schema_;
};

TEST_F(ConfiguredSymbols, follow_the_server_symbols_and_a_built_in_name_follows_its_entry_while_it_has_one) {
    EXPECT_FALSE(handler_.symbol_settings("Plc.Speed"));
    // Taken before the first commit, so a greater number later shows that the symbol table noticed
    // the change.
    uint32_t const before = handler_.symbol_version();
    // Deletes through a config command and then calls on_delete in place of the committer. A
    // failed ASSERT in here leaves only the lambda, not the test.
    auto const remove = [&](char const* path) {
        Command removal = Testing::config_command("OrvixSrv", path, nullptr, ConfigWriteOption::kDelete);
        ASSERT_EQ(handler_.execute_config_command(Context("OrvixSrv"), &removal, ConfigWriteOptions{}, "guid", false,
                                                  std::nullopt),
                  ErrorValue::SUCCESS);
        Value const removed;
        handler_.on_delete(Context("OrvixSrv"), path, ConstValueRef(removed), "");
    };

    // SYMBOLS is still empty, so this definition comes from the handler. The values are checked
    // again at the end, when the entry that overrides them is removed.
    std::optional<SymbolSettings> const built_in = handler_.symbol_settings("UserSelectType");
    ASSERT_TRUE(built_in);
    EXPECT_EQ(built_in->access, 1);
    EXPECT_EQ(built_in->mapping, "Config::USERSELECTTYPE");
    std::optional<SymbolSettings> const server = handler_.symbol_settings("OrvixSrv.Config");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->access, 0) << "the server's configuration is registered as every domain's is";
    EXPECT_EQ(server->mapping, "Config");

    // One new symbol and two names that already have settings. For those two the entry must win
    // while it exists: UserSelectType moves to another domain and mapping, and the access of
    // OrvixSrv.Config goes from 0 to 1.
    write_symbols(R"({"Plc.Speed": {"ACCESS": 1, "DOMAIN": "Plc", "MAPPING": "Speed"},
                      "UserSelectType": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Other"},
                      "OrvixSrv.Config": {"ACCESS": 1, "DOMAIN": "OrvixSrv", "MAPPING": "Config"}})");
    std::optional<SymbolSettings> speed = handler_.symbol_settings("Plc.Speed");
    ASSERT_TRUE(speed);
    EXPECT_EQ(speed->access, 1);
    EXPECT_EQ(speed->domain, "Plc");
    EXPECT_GT(handler_.symbol_version(), before);
    std::optional<SymbolSettings> const replaced = handler_.symbol_settings("UserSelectType");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->access, 3);
    EXPECT_EQ(replaced->domain, "Plc");
    EXPECT_EQ(replaced->mapping, "Other");
    std::optional<SymbolSettings> const opened = handler_.symbol_settings("OrvixSrv.Config");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->access, 1);
    EXPECT_EQ(opened->mapping, "Config");

    // Only Plc.Speed is named, yet the entry for UserSelectType stays: its removal further down
    // has to succeed, so it must still be there.
    write_symbols(R"({"Plc.Speed": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Speed"}})");
    speed = handler_.symbol_settings("Plc.Speed");
    ASSERT_TRUE(speed);
    EXPECT_EQ(speed->access, 3);

    // A removed entry is gone; a built-in name takes its own definition back.
    remove("SYMBOLS::Plc.Speed");
    EXPECT_FALSE(handler_.symbol_settings("Plc.Speed"));
    remove("SYMBOLS::UserSelectType");
    std::optional<SymbolSettings> const restored = handler_.symbol_settings("UserSelectType");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->access, 1);
    EXPECT_EQ(restored->domain, "OrvixSrv");
    EXPECT_EQ(restored->mapping, "Config::USERSELECTTYPE");
}

TEST_F(ConfiguredSymbols, an_offline_symbol_is_served_from_the_value_the_server_keeps) {
    // The two symbols keep their values in different ways. Plc.Tank has a persistedOfflineValue
    // and no SCHEMA, so its value starts with level.max at 9. Plc.Count has a SCHEMA and no value
    // yet, so a write to it is checked against integer.
    write_symbols(R"({
        "Plc.Tank": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Tank", "USEMAPPING": false,
                     "OPTIONS": {"persistedOfflineValue": {"level": {"max": 9}}}},
        "Plc.Count": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Count", "USEMAPPING": false,
                      "SCHEMA": {"type": "integer"}}
    })");
    struct Case {
        char const* name;
        // Null makes the command a read; otherwise the value is set on the command before it runs.
        char const* write;
        ErrorValue result;
        // The command's read value afterwards. A successful write returns the value now held, a
        // refused one returns null.
        char const* read;
    } const cases[] = {
        {"Plc.Tank", nullptr, ErrorValue::SUCCESS, R"({"level":{"max":9}})"},
        {"Plc.Tank::level::max", nullptr, ErrorValue::SUCCESS, "9"},
        {"Plc.Tank::volume", nullptr, ErrorValue::INVALID_SUBSYMBOL, "null"},
        // Without a schema a write below the symbol replaces what is there and makes nothing new.
        {"Plc.Tank::level::max", "4", ErrorValue::SUCCESS, "4"},
        {"Plc.Tank::volume", "1", ErrorValue::INVALID_SUBSYMBOL, "null"},
        {"Plc.Tank", nullptr, ErrorValue::SUCCESS, R"({"level":{"max":4}})"},
        {"Plc.Count", "5", ErrorValue::SUCCESS, "5"},
        {"Plc.Count", R"("five")", ErrorValue::TYPE_MISMATCH, "null"},
        // The refused write left the value before it.
        {"Plc.Count", nullptr, ErrorValue::SUCCESS, "5"},
    };
    // The cases depend on their order because the handler is shared: the 4 written to level::max
    // in the fourth row is what the sixth reads in the whole tank, and the last row still finds
    // the 5 written to Plc.Count.
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.write != nullptr ? std::string(" = ") + c.write : ""));
        Command command = mapped(c.name);
        // USEMAPPING false in the entry sets this flag when the symbol is resolved, for the symbol
        // itself and for paths below it alike.
        EXPECT_NE(command_state(command) & kCommandStateOffline, 0u);
        if (c.write != nullptr) command.set_write_value(json_value(c.write));
        EXPECT_EQ(handler_.execute_stored_symbol(command), c.result);
        EXPECT_EQ(json_text(command.read_value()), c.read);
        if (c.result == ErrorValue::TYPE_MISMATCH) {
            EXPECT_STRNE(command.reason(), "");
        }
    }
    // The symbol with a persisted value wrote its change there.
    Value persisted;
    // Reads the configuration directly and not through the symbol, to show that the 4 reached the
    // persisted value in SYMBOLS. The refused write to volume left no member there.
    handler_.get_value(ValueRef(persisted), "SYMBOLS::Plc.Tank::OPTIONS::persistedOfflineValue", "OrvixSrv");
    EXPECT_EQ(json_text(persisted), R"({"level":{"max":4}})");

    Command unknown("Plc.Nothing");
    // This command skips mapped(), so the source name is set by hand. No entry has that name, and
    // the look-up itself has to fail.
    unknown.mapper()->set_source_name("Plc.Nothing");
    EXPECT_EQ(handler_.execute_stored_symbol(unknown), ErrorValue::INVALID_SUBSYMBOL);
}

}  // namespace
}  // namespace OrvixSrv
