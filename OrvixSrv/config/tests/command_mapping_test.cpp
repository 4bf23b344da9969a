// Mapping commands onto configured symbols: the state a mapped command carries (symbol name, domain,
// mapping, mapped path, state bits), unknown symbols and malformed names, the versioned part of function
// symbols, and the paging that such a command parks in its request until the answer is built.

#include "config/command_mapping.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_values.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// The symbol store as the mapping reads it: settings by name, and the schema of a version.
class FakeSymbolStorage final : public ISymbolStorage {
public:
    void add(std::string const& name, SymbolSettings settings, std::string_view schema = {}) {
        settings.name = name;
        Value const schema_value = schema.empty() ? Value() : json_value(schema);
        definitions_.insert_or_assign(name, SymbolDefinition(store_, std::move(settings), schema_value));
    }

    String symbol_domain(char const*, bool&) override { return String(); }
    std::optional<SymbolSettings> symbol_settings(char const* name) override {
        ++settings_lookups;
        auto const found = definitions_.find(name);
        if (found == definitions_.end()) return std::nullopt;
        return found->second.settings();
    }
    JsonSchemaPtr symbol_schema(char const* name, double version) override {
        auto const found = definitions_.find(name);
        if (found == definitions_.end()) return nullptr;
        return found->second.schema_for_version(version);
    }
    String domain_status_text(char const*, int32_t) override { return String(); }
    uint32_t handshake_value(Session const&) override { return 0; }
    ErrorValue export_symbol_definition(char const*, Value&, SymbolDefinition const&) override {
        return ErrorValue::SUCCESS;
    }
    ErrorValue write_symbols(Value&) override { return ErrorValue::SUCCESS; }

    int settings_lookups = 0;

private:
    JsonSchemaStorage store_;
    std::map<std::string, SymbolDefinition> definitions_;
};

// A schema with a function member "run" (with members of its own below it) beside a plain member.
constexpr std::string_view kCalculatorSchema{R"({"type": "object", "properties": {
    "run": {"function": true, "writeValue": {"type": "integer"}, "properties": {"x": {}, "y": {}}},
    "plain": {"type": "integer"}}})"};
// A symbol that is a function itself.
constexpr std::string_view kFunctionSchema{R"({"function": true, "writeValue": {"type": "integer"}})"};

SymbolSettings settings_of(int32_t access, std::string mapping, std::string domain,
                           std::string subsymbol_mapping = {}) {
    return SymbolSettings(access, std::move(mapping), std::move(domain), std::move(subsymbol_mapping));
}

class CommandMapping : public ::testing::Test {
protected:
    CommandMapping() {
        symbols_.add("UserSelectType", settings_of(1, "Config::USERSELECTTYPE", "OrvixSrv"));
        symbols_.add("OrvixSrv.Config", settings_of(3, "Config", "OrvixSrv"));
        symbols_.add("Lua2.Config", settings_of(3, "Config", "Lua2"));
        symbols_.add("Plc.Speed", settings_of(3, "Line::{key}::Speed", "Plc"), R"({"type": "integer"})");
        symbols_.add("Plc.Motor", settings_of(3, "Drives", "Plc", "::Motor[2]"));
        SymbolSettings kept_here = settings_of(3, "Tank", "Plc");
        kept_here.use_mapping = false;
        symbols_.add("Plc.Tank", std::move(kept_here));
        symbols_.add("Calc", settings_of(3, "Calc", "Math"), kCalculatorSchema);
        symbols_.add("Dev.Calc", settings_of(3, "Devices::Calc", "Math"), kCalculatorSchema);
        symbols_.add("Fn", settings_of(3, "Fn", "Math"), kFunctionSchema);
        symbols_.add("Dev.Fn", settings_of(3, "Devices::Fn", "Math"), kFunctionSchema);
        SymbolSettings skipped = settings_of(3, "Valve", "Plc");
        skipped.reserved_flag = 1;
        symbols_.add("Plc.Valve", std::move(skipped), R"({"type": "integer"})");
    }

    FakeSymbolStorage symbols_;
};

constexpr uint32_t kNewCommandFlags = 0x40001;

uint32_t flags_of(Command const& command) { return command.mapper()->state_flags(); }

// ---- Mapped state.

TEST_F(CommandMapping, a_mapped_command_carries_the_symbols_domain_mapping_path_and_state_bits) {
    constexpr uint32_t kSub = kCommandStateSub;
    constexpr uint32_t kKey = kCommandStateKeyAccess | kCommandStateSub;
    constexpr uint32_t kConfig = kCommandStateConfig | kCommandStateConfigSymbol;
    struct Case {
        char const* name;
        char const* symbol;
        char const* domain;
        char const* mapping;
        char const* path;
        uint32_t set;
        uint32_t clear;
        std::vector<std::string> elements;
    } const cases[] = {
        // The mapping's path after "Config" is the configuration key: the editor needs bit 0x800.
        {"UserSelectType",
         "UserSelectType",
         "OrvixSrv",
         "Config",
         "USERSELECTTYPE",
         kConfig | kSub,
         kCommandStateKeyAccess,
         {}},
        {"UserSelectType::Mode",
         "UserSelectType",
         "OrvixSrv",
         "Config",
         "USERSELECTTYPE::Mode",
         kConfig | kSub,
         0,
         {"Mode"}},
        {"UserSelectType[2]", "UserSelectType", "OrvixSrv", "Config", "USERSELECTTYPE[2]", kConfig | kSub, 0, {"2"}},
        // A placeholder in the name is not a path element, but what follows it is.
        {"UserSelectType::{key}::NAME",
         "UserSelectType",
         "OrvixSrv",
         "Config",
         "USERSELECTTYPE::NAME",
         kConfig | kKey,
         0,
         {"NAME"}},
        // A domain's configuration symbol: the sub-path is the path inside the configuration.
        {"Lua2.Config", "Lua2.Config", "Lua2", "Config", "", kConfig, kSub, {}},
        {"Lua2.Config::ENDPOINTS[1]::URL",
         "Lua2.Config",
         "Lua2",
         "Config",
         "ENDPOINTS[1]::URL",
         kConfig | kSub,
         0,
         {"ENDPOINTS", "1", "URL"}},
        {"Lua2.Config[+03]", "Lua2.Config", "Lua2", "Config", "[3]", kConfig | kSub, 0, {"+03"}},
        {"{key}::Lua2.Config::A", "Lua2.Config", "Lua2", "Config", "A", kConfig | kKey, 0, {"A"}},
        {"OrvixSrv.Config::SYMBOLS",
         "OrvixSrv.Config",
         "OrvixSrv",
         "Config",
         "SYMBOLS",
         kConfig | kSub,
         0,
         {"SYMBOLS"}},
        // A placeholder in the symbol's mapping is left out of the mapped path.
        {"Plc.Speed::Value", "Plc.Speed", "Plc", "Line", "Speed::Value", kKey, kConfig, {"Value"}},
        // A sub-symbol mapping is only marked here; the request run resolves it in the answer.
        {"Plc.Motor", "Plc.Motor", "Plc", "Drives", "", kCommandStateSubsymbolMapping, kSub | kConfig, {}},
        // A symbol that does not use its mapping counts as one whose value the server keeps.
        {"Plc.Tank::Level",
         "Plc.Tank",
         "Plc",
         "Tank",
         "Level",
         kCommandStateOffline | kCommandStateConfigSymbol | kSub,
         kCommandStateConfig,
         {"Level"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Command command(c.name);
        std::optional<SymbolSettings> settings;
        ASSERT_EQ(map_command_symbol(symbols_, command, settings, nullptr), ErrorValue::SUCCESS);
        EXPECT_STREQ(command.mapper()->source_name(), c.symbol);
        EXPECT_STREQ(command.domain(), c.domain);
        EXPECT_STREQ(command.mapping(), c.mapping);
        EXPECT_STREQ(command.path(), c.path);
        uint32_t const flags = flags_of(command);
        EXPECT_EQ(flags & (c.set | kCommandStatePrepared), c.set | kCommandStatePrepared) << std::hex << flags;
        EXPECT_EQ(flags & c.clear, 0u) << std::hex << flags;
        EXPECT_EQ(flags & (kCommandStateNotFound | kCommandStateMethod), 0u) << std::hex << flags;
        // The SDK's changed bit is kept.
        EXPECT_TRUE(command.changed());
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->name, c.symbol);
        EXPECT_EQ(settings->further_list, c.elements);
    }
}

TEST_F(CommandMapping, the_two_settings_flags_set_skip_and_keep_or_clear_the_null_read_bit) {
    struct Case {
        char const* name;
        bool skip;
        bool keep_null_read;
    } const cases[] = {
        // The flags come from the symbol's definition: a domain's configuration has a value, a function
        // has a write value but no value of its own.
        {"Lua2.Config", false, true},
        // Without a schema of its own a symbol has no value: a new command's bit is cleared.
        {"Plc.Motor", false, false},
        {"UserSelectType", false, false},
        {"Plc.Speed", false, true},
        // Having a write value does not keep a function from running; only the settings' skip flag does.
        {"Fn", false, false},
        {"Plc.Valve", true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Command command(c.name);
        ASSERT_EQ(flags_of(command) & kCommandStateKeepNullRead, kCommandStateKeepNullRead);
        std::optional<SymbolSettings> settings;
        ASSERT_EQ(map_command_symbol(symbols_, command, settings, nullptr), ErrorValue::SUCCESS);
        EXPECT_EQ((flags_of(command) & kCommandStateSkip) != 0, c.skip);
        EXPECT_EQ((flags_of(command) & kCommandStateKeepNullRead) != 0, c.keep_null_read);
    }
}

// ---- Names that map onto nothing.

TEST_F(CommandMapping, unknown_symbols_and_malformed_names_are_refused_with_what_was_found_so_far) {
    struct Case {
        char const* name;
        ErrorValue result;
        uint32_t flags;
        char const* symbol;
        int lookups;
    } const cases[] = {
        {"Nobody", ErrorValue::SYMBOL_NOT_MAPPED, kNewCommandFlags | 0x1A, "Nobody", 1},
        // The walk stops at the unknown symbol: nothing after it is looked at.
        {"Nobody::A::{key}", ErrorValue::SYMBOL_NOT_MAPPED, kNewCommandFlags | 0x1A, "Nobody", 1},
        {"{key}::Nobody", ErrorValue::SYMBOL_NOT_MAPPED, kNewCommandFlags | 0x1A | 0x8200, "Nobody", 1},
        // Only placeholders, or nothing at all, name no symbol.
        {"", ErrorValue::SYMBOL_NOT_MAPPED, kNewCommandFlags | 0x1A, "", 0},
        {"{key}", ErrorValue::SYMBOL_NOT_MAPPED, kNewCommandFlags | 0x1A | 0x8200, "", 0},
        // A prefix of a configured name is not that name.
        {"Lua2", ErrorValue::SYMBOL_NOT_MAPPED, kNewCommandFlags | 0x1A, "Lua2", 1},
        {"a::::b", ErrorValue::INVALID_PATH, kNewCommandFlags | 0x10, "", 0},
        {"::Lua2.Config", ErrorValue::INVALID_PATH, kNewCommandFlags | 0x10, "", 0},
        {"Lua2.Config::", ErrorValue::INVALID_PATH, kNewCommandFlags | 0x10, "", 0},
        // An empty index is an empty element; the symbol before it was already found.
        {"Lua2.Config::A[]", ErrorValue::INVALID_PATH, kNewCommandFlags | 0x10 | 0x200, "Lua2.Config", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSymbolStorage& symbols = symbols_;
        int const lookups_before = symbols.settings_lookups;
        Command command(c.name);
        std::optional<SymbolSettings> settings = SymbolSettings();
        ErrorValue const result = map_command_symbol(symbols, command, settings, nullptr);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(flags_of(command), c.flags) << std::hex << flags_of(command);
        EXPECT_STREQ(command.mapper()->source_name(), c.symbol);
        EXPECT_EQ(symbols.settings_lookups - lookups_before, c.lookups);
        EXPECT_STREQ(command.domain(), "");
        EXPECT_STREQ(command.mapping(), "");
        EXPECT_STREQ(command.path(), "");
        if (result == ErrorValue::SYMBOL_NOT_MAPPED) {
            EXPECT_FALSE(settings.has_value());
        }
    }
}

// ---- Function symbols and their versioned part.

TEST_F(CommandMapping, a_command_below_a_function_loses_its_read_value_and_parks_its_paging) {
    struct Case {
        char const* name;
        bool method;
        bool below;
        char const* mapping;
        char const* path;
    } const cases[] = {
        {"Calc::run", true, false, "Calc", "run"},
        {"Calc::run::x", true, true, "Calc", "run"},
        {"Dev.Calc::run::x", true, true, "Devices", "Calc::run"},
        {"Calc::plain", false, false, "Calc", "plain"},
        {"Calc", false, false, "Calc", ""},
        // A symbol that is a function itself answers as a whole.
        {"Fn", true, false, "Fn", ""},
        {"Fn::a", true, true, "Fn", ""},
        {"Fn[1]", true, true, "Fn", ""},
        {"Dev.Fn::a::b", true, true, "Devices", "Fn"},
        {"Dev.Fn[4]", true, true, "Devices", "Fn"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Command command(c.name);
        command.set_read_value(Value(7));
        *command.paging() = json_value(R"({"limit": 5, "offset": 2})");
        CommandPagingStore parked;
        std::optional<SymbolSettings> settings;
        ASSERT_EQ(map_command_symbol(symbols_, command, settings, &parked), ErrorValue::SUCCESS);
        EXPECT_EQ((flags_of(command) & kCommandStateMethod) != 0, c.method);
        EXPECT_STREQ(command.mapping(), c.mapping);
        EXPECT_STREQ(command.path(), c.path);
        if (c.below) {
            EXPECT_EQ(command.read_value().type(), ValueType::Null);
            EXPECT_EQ(json_text(*command.paging()), "{}");
            ASSERT_EQ(parked.size(), 1u);
            EXPECT_EQ(json_text(parked.begin()->second), R"({"limit":5,"offset":2})");
        } else {
            EXPECT_EQ(json_text(command.read_value()), "7");
            EXPECT_EQ(json_text(*command.paging()), R"({"limit":5,"offset":2})");
            EXPECT_TRUE(parked.empty());
        }
    }
}

TEST_F(CommandMapping, without_a_paging_store_a_command_below_a_function_keeps_its_paging) {
    Command command("Calc::run::y");
    command.set_read_value(Value(7));
    *command.paging() = json_value(R"({"limit": 5})");
    std::optional<SymbolSettings> settings;
    ASSERT_EQ(map_command_symbol(symbols_, command, settings, nullptr), ErrorValue::SUCCESS);
    EXPECT_EQ(command.read_value().type(), ValueType::Null);
    EXPECT_EQ(json_text(*command.paging()), R"({"limit":5})");
}

// ---- The paging store.

TEST(CommandPaging, parked_paging_comes_back_once_to_the_command_that_parked_it_even_after_a_move) {
    CommandPagingStore store;
    Command first("A");
    Command second("B");
    *first.paging() = json_value(R"({"offset": 1})");
    *second.paging() = json_value(R"({"offset": 2})");
    save_command_paging(store, first);
    save_command_paging(store, second);
    ASSERT_EQ(store.size(), 2u);
    EXPECT_EQ(first.paging()->type(), ValueType::Struct);
    EXPECT_EQ(json_text(*first.paging()), "{}");
    EXPECT_FALSE(first.has_paging());

    // The command's state travels with it, and its parked paging with the state.
    Command moved(std::move(first));
    restore_command_paging(store, moved);
    EXPECT_EQ(json_text(*moved.paging()), R"({"offset":1})");
    EXPECT_EQ(store.size(), 1u);

    // A second restore finds nothing and leaves the command alone.
    *moved.paging() = json_value(R"({"limit": 9})");
    restore_command_paging(store, moved);
    EXPECT_EQ(json_text(*moved.paging()), R"({"limit":9})");

    restore_command_paging(store, second);
    EXPECT_EQ(json_text(*second.paging()), R"({"offset":2})");
    EXPECT_TRUE(store.empty());
}

TEST(CommandPaging, a_command_without_paging_parks_nothing) {
    CommandPagingStore store;
    Command none("A");
    Command empty("B");
    *empty.paging() = json_value("{}");
    save_command_paging(store, none);
    save_command_paging(store, empty);
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(json_text(*empty.paging()), "{}");
}

}  // namespace
}  // namespace OrvixSrv
