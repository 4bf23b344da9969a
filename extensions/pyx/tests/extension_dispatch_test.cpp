// How one request's commands reach the extension's methods and its runtimes.

#include <gtest/gtest.h>

#include "extension_harness.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::Command;

using DispatchTest = ExtensionTest;

std::pair<uint32_t, std::string> outcome_of(Command const& command) {
    return {command.extension_result(), command.reason()};
}

TEST_F(DispatchTest, methods_run_without_a_port_and_touch_no_runtime) {
    host_.set_config(R"({"RUNTIMES": {}})");
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    cut_router();
    std::vector<Command> const answered =
        request({make_command("Diagnostics", "", std::nullopt, 2.0), make_command("PyxSyncReadStateReq", "", R"("X")"),
                 make_command("ListSymbols")});
    EXPECT_EQ(outcome_of(answered[0]), std::pair(0u, std::string()));
    EXPECT_EQ(json_text(answered[0].read_value()), R"({"domainError":"","domainState":"Good","runtimes":{}})");
    EXPECT_EQ(outcome_of(answered[1]), std::pair(uint32_t{OrvixSrv::HMI_PYX_E_INVALID_RUNTIME},
                                                 std::string("No runtime with name 'X' configured.")));
    EXPECT_EQ(outcome_of(answered[2]),
              std::pair(uint32_t{OrvixSrv::HMI_PYX_E_EMPTY},
                        std::string("Got no data for any of the configured runtimes, none of which is disabled.")));
    EXPECT_TRUE(extension().state().runtime_names().empty());
}

TEST_F(DispatchTest, a_command_is_served_by_its_method_its_runtime_or_told_what_is_wrong) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    struct Case {
        char const* mapping;
        char const* path;
        uint32_t code;
        char const* text;
    };
    Case const cases[] = {
        // A command without mapping is dispatched by its path.
        {"", "", OrvixSrv::HMI_PYX_E_INVALID_SYMBOL, "Empty method specified."},
        {"", "Nope", OrvixSrv::HMI_PYX_E_INVALID_SYMBOL, "No handler for method 'Nope' found."},
        {"", "Diagnostics", 0, ""},
        {"X", "MAIN::nCounter", OrvixSrv::HMI_PYX_E_UPLOAD_DATA, "There is no runtime called 'X'."},
        // Configured, but not checked yet: its first refresh is pending.
        {"PLC1", "MAIN::nCounter", OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
         "Initial refresh of symbol information hasn't finished, yet. [PLC1]"},
        // An index cannot start a path; only that command fails.
        {"PLC1", "[2]::x", OrvixSrv::HMI_PYX_E_INVALID_SYMBOL, "indices have no parent."},
    };
    std::vector<Command> commands;
    for (Case const& row : cases) commands.push_back(make_command(row.mapping, row.path));
    std::vector<Command> const answered = request(std::move(commands));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].mapping) + " " + cases[i].path);
        EXPECT_EQ(outcome_of(answered[i]), std::pair(cases[i].code, std::string(cases[i].text)));
    }
    // The unknown runtime has an entry now (the watcher drops it at its next tick).
    std::vector<std::string> const names = extension().state().runtime_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "X"), names.end());
    EXPECT_TRUE(timers_.tick());
    std::vector<std::string> const after = extension().state().runtime_names();
    EXPECT_EQ(std::find(after.begin(), after.end(), "X"), after.end());
}

TEST_F(DispatchTest, a_runtime_being_reloaded_answers_at_once_while_the_others_are_served) {
    host_.set_config(R"({"RUNTIMES": {"PLC1": {"NETID": "5.23.100.7.1.1", "PORT": 851, "ENABLED": true},
                                      "PLC2": {"NETID": "5.23.100.7.1.1", "PORT": 801, "ENABLED": true}},
                        "TIMEOUT": "PT2S", "RUNTIME_STATE_CHECK_TIMEOUT": "PT1S", "RUNTIME_STATE_CHECK_INTERVAL": "PT1S",
                        "ENABLE_READ_BEFORE_WRITE": true, "RESPONSE_SIZE_LIMIT": -1})");
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    // Two ticks: the first finds the symbols changed, the second the symbol version taken over.
    ASSERT_TRUE(timers_.tick());
    ASSERT_TRUE(timers_.tick());
    extension().state().get_or_add_runtime("PLC2")->reloading.store(true);
    std::vector<Command> const answered =
        request({make_command("PLC1", "MAIN::nCounter"), make_command("PLC2", "MAIN::nCounter")});
    EXPECT_EQ(outcome_of(answered[0]), std::pair(uint32_t{0}, std::string()));
    EXPECT_EQ(answered[0].read_value().get_int32(), 7);
    EXPECT_EQ(outcome_of(answered[1]), std::pair(uint32_t{OrvixSrv::HMI_PYX_E_PENDING_ONLINE_CHANGE},
                                                 std::string("Command processing skipped.")));
    EXPECT_EQ(answered[1].read_value().type(), OrvixSrv::ValueType::Null);
}

TEST_F(DispatchTest, without_a_port_symbol_commands_fail_and_methods_still_run) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    ASSERT_TRUE(timers_.tick());
    cut_router();
    std::vector<Command> const answered =
        request({make_command("PLC1", "MAIN::nCounter"), make_command("Diagnostics")});
    EXPECT_EQ(
        outcome_of(answered[0]),
        std::pair(uint32_t{OrvixSrv::HMI_PYX_E_STATE},
                  std::string("Couldn't establish a connection (communication port) to the Velmar message router.")));
    EXPECT_EQ(answered[1].extension_result(), 0u);
}

TEST_F(DispatchTest, a_request_that_throws_fails_only_the_commands_it_had_not_answered) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    host_.throw_on_read = true;
    std::vector<Command> const answered = request(
        {make_command("PLC1", "[1]"), make_command("PyxSyncReadStateReq"), make_command("PLC1", "MAIN::nCounter")});
    // Answered before the configuration became unreadable: kept.
    EXPECT_EQ(answered[0].extension_result(), uint32_t{OrvixSrv::HMI_PYX_E_INVALID_SYMBOL});
    EXPECT_EQ(outcome_of(answered[1]),
              std::pair(uint32_t{OrvixSrv::HMI_PYX_E_MISSING_PARAMETER}, std::string("No write-value given.")));
    EXPECT_EQ(outcome_of(answered[2]),
              std::pair(uint32_t{OrvixSrv::HMI_PYX_E_UNEXPECTED}, std::string("configuration unreadable.")));
    host_.throw_on_read = false;
}

}  // namespace
}  // namespace OrvixPyx::Testing
