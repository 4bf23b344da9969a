// The server domain's command loop and its command table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace OrvixSrv {
namespace {

using Testing::EngineFixture;

class ServerGroup : public EngineFixture {};

TEST(ServerCommandTable, holds_the_57_built_in_commands_in_byte_order) {
    auto const& table = server_command_table();
    EXPECT_EQ(table.size(), 57u);
    for (char const* name : {"AddOrChangeUser", "GetConfiguration", "Login", "ListDomains", "Upload",
                             "UpdateEventsSubscription", "Shutdown", "SetLocale"}) {
        EXPECT_EQ(table.count(name), 1u) << name;
    }
    for (char const* name : {"listdomains", "LISTDOMAINS", "Listdomains", "ListDomains ", ""}) {
        EXPECT_EQ(table.count(name), 0u) << name;
    }
    EXPECT_EQ(table.begin()->first, "AddOrChangeUser");
    EXPECT_EQ(table.rbegin()->first, "Upload");
}

TEST_F(ServerGroup, each_command_gets_the_outcome_of_its_table_entry) {
    struct Case {
        char const* symbol;
        ErrorValue code;
        char const* reason;
    };
    // A handler's result is the command's, its failures too (the connection's session is not in the store);
    // a mapping that differs in case only, or is not in the table at all, is no method of the server.
    Case const cases[] = {
        {"ListDomains", ErrorValue::SUCCESS, ""},
        {"Heartbeat", ErrorValue::SESSION_NOT_FOUND, ""},
        {"listdomains", ErrorValue::INVALID_METHOD, ""},
        {"Unlisted", ErrorValue::INVALID_METHOD, ""},
    };
    std::vector<std::string> symbols;
    for (Case const& c : cases) symbols.emplace_back(c.symbol);
    auto const answer = run_once(symbols);
    ASSERT_TRUE(answer);
    CommandGroup const& group = answer->command_groups.at("OrvixSrv");
    ASSERT_EQ(group.size(), std::size(cases));
    for (std::size_t i = 0; i < group.size(); ++i) {
        SCOPED_TRACE(cases[i].symbol);
        EXPECT_EQ(group[i]->server_result(), cases[i].code);
        EXPECT_EQ(group[i]->extension_result(), static_cast<uint32_t>(cases[i].code));
        EXPECT_STREQ(group[i]->reason(), cases[i].reason);
    }
}

TEST_F(ServerGroup, a_request_is_answered_once_and_a_refused_command_keeps_its_refusal) {
    auto const connection = std::make_shared<Testing::RecordingConnection>(9, "session-9");
    auto const request = decode(R"({"requestType": "ReadWrite", "commands": [
        {"symbol": "ListDomains"}, {"symbol": "Heartbeat"}]})");
    // The access check keeps a command's refusal: a symbol the server does not know is answered there.
    auto const unknown = decode(R"({"requestType": "ReadWrite", "id": 2, "commands": [{"symbol": "Nowhere.Thing"}]})");
    start(connection, request);
    ASSERT_TRUE(Testing::eventually([&] { return connection->answer_count() == 1; }));
    EXPECT_EQ(connection->answer(0)->run_count, 1u);
    start(connection, unknown);
    ASSERT_TRUE(Testing::eventually([&] { return connection->answer_count() == 2; }));
    auto const answered = connection->answer(1);
    ASSERT_EQ(answered->command_groups.size(), 1u);
    Command const& command = *answered->command_groups.begin()->second[0];
    EXPECT_NE(command.server_result(), ErrorValue::SUCCESS);
    EXPECT_NE(command.server_result(), ErrorValue::NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace OrvixSrv
