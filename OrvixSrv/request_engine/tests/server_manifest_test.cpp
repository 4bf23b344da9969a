// The server's manifest beside the program declares one symbol per built-in command: without it a command
// never reaches its handler. Each carries the access its kind of command needs, the guests get exactly the
// commands a client uses before it has logged in, and the administrators' own commands name their group.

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

constexpr char kGuests[] = R"(["__SystemGuests"])";
constexpr char kAdministrators[] = R"(["__SystemAdministrators"])";

struct Expected {
    int access;
    // The manifest's userGroups as JSON text; empty when it has none.
    char const* groups;
};

// Queries, listings and a client's own session answer at 3; whatever changes the server, its users, files or
// other sessions, or shows other sessions, is for administrators (0). A guest reads its own settings and lists
// the files its FILEACCESS lets it see.
std::map<std::string, Expected> const kExpected = {
    {"AddOrChangeUser", {0, ""}},
    {"AddSymbol", {0, ""}},
    {"AddSymbols", {0, ""}},
    {"AddToConfiguration", {0, ""}},
    {"ChangeUserSettings", {3, R"({"__SystemGuests":1})"}},
    {"ConfirmAlarm", {3, ""}},
    {"Copy", {0, ""}},
    {"CreateEvent", {0, ""}},
    {"DefaultAuthExtension", {3, kGuests}},
    {"DefaultUserGroup", {3, ""}},
    {"Delete", {0, ""}},
    {"DeleteConfiguration", {0, ""}},
    {"Diagnostics", {3, ""}},
    {"Export", {3, ""}},
    {"ForceLogout", {0, ""}},
    {"GetConfiguration", {3, ""}},
    {"GetCurrentUser", {3, kGuests}},
    {"GetDefinitions", {3, ""}},
    {"GetFileInformation", {3, ""}},
    {"GetSchema", {3, ""}},
    {"GetServerInformation", {3, kGuests}},
    {"GetSymbolAccess", {3, ""}},
    {"Heartbeat", {3, kGuests}},
    {"Import", {0, ""}},
    {"IsAuthRequired", {3, kGuests}},
    {"IsSymbolOutdated", {3, ""}},
    {"ListActiveSessions", {0, kAdministrators}},
    {"ListConfigurations", {3, ""}},
    {"ListDomains", {3, kGuests}},
    {"ListEvents", {3, ""}},
    {"ListFiles", {3, kGuests}},
    {"ListInternalSymbols", {3, ""}},
    {"ListOutdatedSymbols", {3, ""}},
    {"ListSymbolNames", {3, ""}},
    {"ListSymbols", {3, ""}},
    {"ListUserGroups", {3, ""}},
    {"ListUserNames", {3, ""}},
    {"ListUsers", {3, ""}},
    {"LocalizeText", {3, kGuests}},
    {"Login", {3, kGuests}},
    {"Logout", {3, kGuests}},
    {"RefreshDefinitions", {0, ""}},
    {"Remove", {0, ""}},
    {"RemoveFromConfiguration", {0, ""}},
    {"RemoveUnusedDefinitions", {0, ""}},
    {"RemoveUser", {0, ""}},
    {"Rename", {0, ""}},
    {"RenameConfiguration", {0, ""}},
    {"Restart", {0, ""}},
    {"SetConfiguration", {0, ""}},
    {"SetLocale", {3, kGuests}},
    {"Shutdown", {0, ""}},
    {"SubscribeEvents", {3, ""}},
    {"Unsubscribe", {3, ""}},
    {"UnsubscribeEvents", {3, ""}},
    {"UpdateEventsSubscription", {3, ""}},
    {"Upload", {0, ""}},
};

// The commands whose handlers tell versions apart, with the versions a client may ask for; every other
// command takes any version. A version the manifest does not list never reaches the handler.
std::map<std::string, std::string> const kVersions = {
    {"AddSymbols", "[1,2]"},       {"CreateEvent", "[1,2]"}, {"GetSchema", "[1,2]"},
    {"IsSymbolOutdated", "[1,2]"}, {"ListUsers", "[1,2]"},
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
        EXPECT_EQ(groups.bound() ? json_text(Value(groups)) : std::string(), expected.groups);
        ConstValueRef const versions = definition["readValue"]["versions"];
        auto const listed_versions = kVersions.find(name);
        EXPECT_EQ(versions.bound() ? json_text(Value(versions)) : std::string(),
                  listed_versions != kVersions.end() ? listed_versions->second : std::string());
    }
}

}  // namespace
}  // namespace OrvixSrv
