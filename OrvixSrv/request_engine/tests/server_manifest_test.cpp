// The server's manifest beside the program declares one symbol per built-in command: without it a command
// never reaches its handler. Each carries the access its kind of command needs, and the guests get exactly
// the commands a client uses before it has logged in.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "Helper/data_directories.h"
#include "Helper/file.h"
#include "Helper/path_text.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/Views.h"
#include "json_values.h"
#include "request_engine/command_handler.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

struct Expected {
    int access;
    bool guests;
};

// Queries, listings and a client's own session answer at 3; whatever changes the server, its users, files or
// other sessions is for administrators (0).
std::map<std::string, Expected> const kExpected = {
    {"AddOrChangeUser", {0, false}},
    {"AddSymbol", {0, false}},
    {"AddSymbols", {0, false}},
    {"AddToConfiguration", {0, false}},
    {"ChangeUserSettings", {3, false}},
    {"ConfirmAlarm", {3, false}},
    {"Copy", {0, false}},
    {"CreateEvent", {0, false}},
    {"DefaultAuthExtension", {3, true}},
    {"DefaultUserGroup", {3, false}},
    {"Delete", {0, false}},
    {"DeleteConfiguration", {0, false}},
    {"Diagnostics", {3, false}},
    {"Export", {3, false}},
    {"ForceLogout", {0, false}},
    {"GetConfiguration", {3, false}},
    {"GetCurrentUser", {3, true}},
    {"GetDefinitions", {3, false}},
    {"GetFileInformation", {3, false}},
    {"GetSchema", {3, false}},
    {"GetServerInformation", {3, true}},
    {"GetSymbolAccess", {3, false}},
    {"Heartbeat", {3, true}},
    {"Import", {0, false}},
    {"IsAuthRequired", {3, true}},
    {"IsSymbolOutdated", {3, false}},
    {"ListActiveSessions", {3, false}},
    {"ListConfigurations", {3, false}},
    {"ListDomains", {3, true}},
    {"ListEvents", {3, false}},
    {"ListFiles", {3, false}},
    {"ListInternalSymbols", {3, false}},
    {"ListOutdatedSymbols", {3, false}},
    {"ListSymbolNames", {3, false}},
    {"ListSymbols", {3, false}},
    {"ListUserGroups", {3, false}},
    {"ListUserNames", {3, false}},
    {"ListUsers", {3, false}},
    {"LocalizeText", {3, true}},
    {"Login", {3, true}},
    {"Logout", {3, true}},
    {"RefreshDefinitions", {0, false}},
    {"Remove", {0, false}},
    {"RemoveFromConfiguration", {0, false}},
    {"RemoveUnusedDefinitions", {0, false}},
    {"RemoveUser", {0, false}},
    {"Rename", {0, false}},
    {"RenameConfiguration", {0, false}},
    {"Restart", {0, false}},
    {"SetConfiguration", {0, false}},
    {"SetLocale", {3, true}},
    {"Shutdown", {0, false}},
    {"SubscribeEvents", {3, false}},
    {"Unsubscribe", {3, false}},
    {"UnsubscribeEvents", {3, false}},
    {"UpdateEventsSubscription", {3, false}},
    {"Upload", {0, false}},
};

TEST(ServerManifest, declares_every_built_in_command_with_its_access_and_the_guests_grants) {
    std::string const text =
        File::testing::file_text(File::combine(File::application_directory(), "OrvixSrv.Config.json"));
    ASSERT_FALSE(text.empty());
    Value const manifest = json_value(text);
    ConstValueRef const symbols = ConstValueRef(manifest)["symbols"];
    ASSERT_TRUE(symbols.bound() && (symbols.type() == ValueType::Map || symbols.type() == ValueType::Struct));

    std::set<std::string> declared;
    for (auto const& [key, definition] : symbols.get_object().entries()) declared.emplace(key);
    std::set<std::string> commands;
    for (auto const& [name, handler] : server_command_table()) commands.insert(name);
    EXPECT_EQ(declared, commands);
    std::set<std::string> listed;
    for (auto const& [name, expected] : kExpected) listed.insert(name);
    EXPECT_EQ(listed, commands);

    for (auto const& [name, expected] : kExpected) {
        SCOPED_TRACE(name);
        ConstValueRef const definition = symbols[name.c_str()];
        ASSERT_TRUE(definition.bound());
        // A call: the symbol's check judges the argument by "writeValue" alone, and any argument (none as
        // well) passes, so each handler answers its own codes. Without "function" the answer's schema would
        // judge the argument, and a command without one would be refused before its handler.
        EXPECT_EQ(json_text(Value(definition["writeValue"])), "{}");
        EXPECT_EQ(definition["readValue"]["function"].type(), ValueType::Bool);
        EXPECT_TRUE(definition["readValue"]["function"].get_bool());
        EXPECT_EQ(definition["access"].get_int32(), expected.access);
        ConstValueRef const groups = definition["userGroups"];
        EXPECT_EQ(groups.bound() ? json_text(Value(groups)) : std::string(),
                  expected.guests ? R"(["__SystemGuests"])" : "");
    }
}

}  // namespace
}  // namespace OrvixSrv
