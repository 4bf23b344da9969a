// What a write to a configured symbol must pass before it runs (the symbol, the schema down the command's
// sub-path, a paged write's read of the whole value), the removal of the SYMBOLS entries a domain no longer
// provides, and the names of the extensions that ship with the server.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "shipped_server_config.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// Obj has a function as its member f and Fn is a function itself, so a path can meet one below the
// symbol or at its top. Cfg maps to the server's Config and has an integer schema on purpose: a
// text that passes there shows that this schema was not applied.
constexpr char kWriteSymbols[] = R"({
    "Obj": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Obj", "SCHEMA": {"type": "object", "properties": {
        "a": {"type": "integer"},
        "b": {"type": "string"},
        "f": {"function": true, "writeValue": {"type": "integer"}}}}},
    "Fn": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Fn",
           "SCHEMA": {"function": true, "writeValue": {"type": "integer"}}},
    "Cfg": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Config", "SCHEMA": {"type": "integer"}}
})";

class SymbolWriteChecks : public Testing::ShippedServerConfig {
protected:
    void SetUp() override {
        ShippedServerConfig::SetUp();
        set_server_value("SYMBOLS", kWriteSymbols);
        handler_.reload_configured_symbols();
    }

    // The symbol and the path below it are passed apart from the command, which supplies the write
    // value and any paging. The command is taken by reference because a refusal leaves its reason
    // on it.
    ErrorValue check(Command& command, std::vector<std::string> const& segments, char const* symbol) {
        return handler_.check_symbol_write_value(Context("OrvixSrv"), command, segments, symbol);
    }

    static Command write_of(char const* json) {
        Command command("Obj");
        command.set_write_value(json_value(json));
        return command;
    }
    // Setting the paging is all that makes the write a paged one. The tests rely on its presence
    // and not on the offset or limit.
    static Command paged_write_of(char const* json) {
        Command command = write_of(json);
        *command.paging() = json_value(R"({"offset": 1, "limit": 1})");
        return command;
    }
};

// The segments are followed through the schema one by one, and the write value is checked against
// the schema they end at. {"a","x"} fails because the integer a has nothing below it, while
// {"f","x"} stops at f and checks 5 against its integer writeValue.
TEST_F(SymbolWriteChecks, a_write_is_checked_against_the_schema_down_its_path) {
    struct Case {
        char const* symbol;
        // The path below the symbol. An empty one means the whole value.
        std::vector<std::string> segments;
        char const* write;
        ErrorValue code;
    } const cases[] = {
        // The configuration itself is the change flow's to validate.
        {"Cfg", {"x"}, R"("not an integer")", ErrorValue::SUCCESS},
        {"OrvixSrv.Config", {"NOSUCHKEY"}, "[1, 2]", ErrorValue::SUCCESS},
        {"Nope", {}, "1", ErrorValue::SYMBOL_NOT_MAPPED},
        {"Obj", {"a"}, "5", ErrorValue::SUCCESS},
        {"Obj", {"a"}, R"("s")", ErrorValue::TYPE_MISMATCH},
        {"Obj", {}, R"({"a": 1, "b": "x"})", ErrorValue::SUCCESS},
        {"Obj", {}, R"({"a": "one"})", ErrorValue::TYPE_MISMATCH},
        {"Obj", {"c"}, "5", ErrorValue::ENTRY_NOT_FOUND},
        {"Obj", {"a", "x"}, "5", ErrorValue::ENTRY_NOT_FOUND},
        // The descent ends at a function, which takes its write value whatever lies below it.
        {"Obj", {"f", "x"}, "5", ErrorValue::SUCCESS},
        {"Obj", {"f", "x"}, R"("s")", ErrorValue::TYPE_MISMATCH},
        {"Fn", {"x", "y"}, "5", ErrorValue::SUCCESS},
        {"Fn", {}, R"("s")", ErrorValue::TYPE_MISMATCH},
    };
    for (Case const& c : cases) {
        std::string label = c.symbol;
        // Rebuilds the path for the failure message, for example "Obj::f::x = 5".
        for (std::string const& segment : c.segments) label += "::" + segment;
        SCOPED_TRACE(label + " = " + c.write);
        Command command(c.symbol);
        command.set_write_value(json_value(c.write));
        EXPECT_EQ(check(command, c.segments, c.symbol), c.code);
        if (c.code == ErrorValue::TYPE_MISMATCH) {
            // The validator's own text is the reason.
            EXPECT_NE(std::string(command.reason()).find("Expected"), std::string::npos) << command.reason();
        } else {
            // A symbol or path that was not found gives only its code, without a text.
            EXPECT_STREQ(command.reason(), "");
        }
    }
    // No command in the table has paging, so the host must not have been asked for a single read.
    EXPECT_EQ(flow_.paged_reads, 0);
}

// The host's read may replace the command's write value, and the check has to come after it. The
// number of paged reads is never reset, so the expected counts grow through the test.
TEST_F(SymbolWriteChecks, a_paged_write_reads_the_whole_value_first) {
    Command paged = paged_write_of(R"({"a": 1})");
    EXPECT_EQ(check(paged, {}, "Obj"), ErrorValue::SUCCESS);
    EXPECT_EQ(flow_.paged_reads, 1);

    // What the read made of the write is what is validated, not the page the client sent.
    char const* whole = R"({"a": "merged"})";
    // The pointer is captured by reference, so assigning a new text to whole changes what the next
    // read puts into the command without setting the hook again.
    flow_.on_paged_read = [&whole](Command& command) {
        command.set_write_value(json_value(whole));
        return ResultPair();
    };
    Command merged = paged_write_of(R"({"a": 1})");
    // The page {"a": 1} would pass on its own. The refusal can only come from the "merged" text
    // that the read put in.
    EXPECT_EQ(check(merged, {}, "Obj"), ErrorValue::TYPE_MISMATCH);
    whole = R"({"a": 2, "b": "x"})";
    // The reverse case: the page has a text for the integer a and would be refused, but the value
    // after the read is valid.
    Command mended = paged_write_of(R"({"a": "page"})");
    EXPECT_EQ(check(mended, {}, "Obj"), ErrorValue::SUCCESS);
    EXPECT_EQ(flow_.paged_reads, 3);

    // A failed read is the answer, with its text, and nothing is validated.
    flow_.on_paged_read = [](Command&) { return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, "read refused"); };
    // This value would give TYPE_MISMATCH if it were validated, so the access code shows that the
    // check stopped at the failed read.
    Command refused = paged_write_of(R"({"a": "never looked at"})");
    EXPECT_EQ(check(refused, {}, "Obj"), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_STREQ(refused.reason(), "read refused");
    EXPECT_EQ(flow_.paged_reads, 4);

    // A paged method call answers a part of the function's own answer: nothing to read first.
    Command method = paged_write_of("5");
    // The hook still refuses every read, so the SUCCESS below is possible only if the method state
    // skips the read. The 5 then fits the integer writeValue of f.
    method.mapper()->set_state_flags(kCommandStateMethod);
    EXPECT_EQ(check(method, {"f"}, "Obj"), ErrorValue::SUCCESS);
    EXPECT_EQ(flow_.paged_reads, 4);
}

TEST_F(SymbolWriteChecks, a_paged_write_without_a_host_to_read_from_is_not_done) {
    // The same write passes in the test before, where there is a host. Without one the whole value
    // can't be read, and the page is not checked in its place.
    handler_.set_flow_host(nullptr);
    Command paged = paged_write_of(R"({"a": 1})");
    EXPECT_EQ(check(paged, {}, "Obj"), ErrorValue::NOT_IMPLEMENTED);
}

// The hook below deletes entries for real through the handler, so the tests can compare the
// deletions asked for, the configuration left behind and the loaded symbols.
class UnmappedSymbolPrune : public Testing::ShippedServerConfig {
protected:
    void SetUp() override {
        ShippedServerConfig::SetUp();
        // Each entry isolates one condition. Plc.Dyn and Plc.NoFlag share the mapping of Plc.Gone
        // but are dynamic or lack the flag, and Other.Old has the mapping of Plc.Old in another
        // domain.
        set_server_value("SYMBOLS", R"({
            "Plc.Old": {"DOMAIN": "Plc", "DYNAMIC": false, "MAPPING": "Old"},
            "Plc.Keep": {"DOMAIN": "Plc", "DYNAMIC": false, "MAPPING": "Keep"},
            "Plc.Gone": {"DOMAIN": "Plc", "DYNAMIC": false, "MAPPING": "Gone"},
            "Plc.Dyn": {"DOMAIN": "Plc", "DYNAMIC": true, "MAPPING": "Gone"},
            "Plc.NoFlag": {"DOMAIN": "Plc", "MAPPING": "Gone"},
            "Plc.Config": {"DOMAIN": "Plc", "DYNAMIC": false, "MAPPING": "Config"},
            "Other.Old": {"DOMAIN": "Other", "DYNAMIC": false, "MAPPING": "Old"}})");
        handler_.reload_configured_symbols();
        // The host runs each deletion as a configuration command of the server, as a client's would run.
        flow_.on_access = [this](Command& command) {
            // Noted before a possible refusal, so refused attempts are listed too. The number
            // after the name is the count of internal changes at that moment, as in
            // "OrvixSrv.Config::SYMBOLS::Plc.Old 1".
            deletions.push_back(std::string(command.name()) + " " +
                                std::to_string(handler_.internal_change_count().load()));
            if (refused == command.name()) return ErrorValue::INSUFFICIENT_ACCESS;
            // Takes off the configuration symbol's name, so "OrvixSrv.Config::SYMBOLS::Plc.Old"
            // becomes the path "SYMBOLS::Plc.Old".
            std::string const path = std::string(command.name()).substr(std::string("OrvixSrv.Config::").size());
            // The options are passed on because the Delete option is among them. There is no value
            // to write.
            Command run = Testing::config_command("OrvixSrv", path.c_str(), nullptr, command_options(command));
            ConfigWriteOptions options;
            // The tests look at the configuration and the symbols as soon as the pruning returns,
            // so the commit must be finished by then.
            options.commit_synchronously = true;
            return handler_.execute_config_command(Context("OrvixSrv"), &run, options, "guid", false, std::nullopt);
        };
    }

    // Lists the keys in the configuration itself. The loaded symbols are asked for separately
    // through symbol_settings().
    std::set<std::string> stored_names() {
        Value symbols;
        handler_.get_value(ValueRef(symbols), "SYMBOLS", "OrvixSrv");
        std::set<std::string> names;
        for (auto const& [key, entry] : ConstValueRef(symbols).get_object().entries()) names.emplace(key);
        return names;
    }

    std::vector<std::string> deletions;
    // The full name of the one deletion that the host turns down. The first test leaves it unset,
    // and every deletion runs.
    std::string refused;
};

TEST_F(UnmappedSymbolPrune, removes_only_the_fixed_entries_of_the_domain_whose_mapping_went) {
    uint32_t const version = handler_.symbol_version();
    // The set holds the mappings the domain still provides. Old and Gone are not in it, which
    // makes their two fixed entries the ones to go.
    handler_.prune_unmapped_symbols("Plc", {"Keep", "Config"});

    // One deletion per entry, in name order, each while the server's own maintenance is marked.
    EXPECT_EQ(deletions, (std::vector<std::string>{"OrvixSrv.Config::SYMBOLS::Plc.Gone 1",
                                                   "OrvixSrv.Config::SYMBOLS::Plc.Old 1"}));
    ASSERT_EQ(flow_.access_calls.size(), 2u);
    for (auto const& call : flow_.access_calls) {
        EXPECT_EQ(call.domain, "OrvixSrv");
        EXPECT_TRUE(call.check);
        EXPECT_EQ(call.configuration, "default");
        EXPECT_EQ(call.options & static_cast<uint32_t>(CommandOption::Delete),
                  static_cast<uint32_t>(CommandOption::Delete));
    }
    // The mark that was 1 during the deletions has to be taken back at the end.
    EXPECT_EQ(handler_.internal_change_count().load(), 0);

    std::set<std::string> const kept{"Other.Old", "Plc.Config", "Plc.Dyn", "Plc.Keep", "Plc.NoFlag"};
    for (std::string const& name : stored_names()) {
        // Other names that may stand under SYMBOLS are passed over, and only the two prefixes used
        // by this test are compared.
        if (name.starts_with("Plc.") || name.starts_with("Other.")) {
            EXPECT_TRUE(kept.contains(name)) << name;
        }
    }
    // The loop above finds entries that should have gone, and this one finds entries that should
    // have stayed.
    for (std::string const& name : kept) EXPECT_TRUE(stored_names().contains(name)) << name;
    // The test does not reload: the committed deletions alone must have removed the loaded
    // symbols.
    EXPECT_FALSE(handler_.symbol_settings("Plc.Old"));
    EXPECT_FALSE(handler_.symbol_settings("Plc.Gone"));
    EXPECT_TRUE(handler_.symbol_settings("Plc.Dyn"));
    EXPECT_TRUE(handler_.symbol_settings("Other.Old"));
    // Once for each removed symbol.
    EXPECT_EQ(handler_.symbol_version(), version + 2);
}

TEST_F(UnmappedSymbolPrune, a_refused_deletion_keeps_its_entry_and_the_others_go_on) {
    refused = "OrvixSrv.Config::SYMBOLS::Plc.Gone";
    uint32_t const version = handler_.symbol_version();
    // Config is missing from the set this time, so Plc.Config is removed like any other entry and
    // three deletions are tried.
    handler_.prune_unmapped_symbols("Plc", {"Keep"});

    EXPECT_EQ(deletions.size(), 3u);
    EXPECT_TRUE(stored_names().contains("Plc.Gone"));
    EXPECT_TRUE(handler_.symbol_settings("Plc.Gone"));
    EXPECT_FALSE(stored_names().contains("Plc.Old"));
    EXPECT_FALSE(stored_names().contains("Plc.Config"));
    EXPECT_FALSE(handler_.symbol_settings("Plc.Old"));
    // Only the two deletions that went through count. The refused one does not raise the version.
    EXPECT_EQ(handler_.symbol_version(), version + 2);
    EXPECT_EQ(handler_.internal_change_count().load(), 0);
}

TEST(BuiltinExtensionNames, are_the_three_shipped_extensions_in_name_order) {
    // A std::set iterates in sorted order, so copying it to a vector compares the names in a fixed
    // order.
    std::set<std::string> names = ConfigHandler::builtin_extension_names();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
              (std::vector<std::string>{"OrvixLua", "OrvixSqliteLogger", "OrvixUserManagement"}));
    // Each caller gets its own set.
    names.clear();
    EXPECT_EQ(ConfigHandler::builtin_extension_names().size(), 3u);
}

}  // namespace
}  // namespace OrvixSrv
