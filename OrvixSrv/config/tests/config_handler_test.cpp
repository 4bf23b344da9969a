/*
 * Checks ConfigHandler from the outside with gtest: reads and schema lookups in its per-domain
 * stores, handshake records, symbol definitions, pending commits, request hash counts and server
 * alarms. Tests that need a handler build their own, and several build one per table row, so no
 * state carries over from one to the next. Data reaches a store through store_configuration or
 * directly through a DomainStore::WriteGuard, and comes back through the handler's lookups or a
 * ReadGuard. The order that matters throughout is the writer's: change the unread copy, publish,
 * then make the same change in the old copy. Two of the store tests run real threads against that
 * order, and another runs threads against the pending commit count.
 */
#include "config/config_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/native_extension.h"
#include "json_values.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"
#include "patience.h"

namespace OrvixSrv {
namespace {

using Testing::json_value;

// Puts `value` as the named configuration (and `schema`) into both copies of the domain's store, the way
// the editor does: change the unread copy, publish, change the old one.
void store_configuration(ConfigHandler& handler, char const* domain, char const* name, Value const& value,
                         JsonSchemaPtr const& schema = {}) {
    // One guard spans both passes, so the two copies are brought level within a single write. The
    // schema is replaced as well, which means a call without one clears whatever schema the domain
    // had.
    DomainStore::WriteGuard guard(handler.find_domain_config(domain));
    for (int pass = 0; pass < 2; ++pass) {
        // After publish the guard points at the other copy, so the same statement writes to a
        // different place in the second pass. Without that pass the next writer would start from a
        // copy lacking this configuration.
        guard->configurations[name] = value;
        guard->schema = schema;
        if (pass == 0) guard.publish();
    }
}

// Only the socket id is set, because the handshake tests need nothing more to tell one connection
// from another.
Session session_on_socket(uint32_t socket_id) {
    Session session;
    session.set_socket_id(socket_id);
    return session;
}

// Turns a String into a std::string so that EXPECT_EQ compares characters and prints them on
// failure.
std::string text(String const& s) { return s.name(); }

// The read tests depend on these exact contents: two ENDPOINTS make [2] the first index out of
// range, and the FILES keys begin with a slash to show that a slash does not split a path.
Value const kHandlerServerConfig = json_value(R"({
    "REQUIREAUTH": true,
    "FILES": {"/a": {"ACCESS": 1}, "/b": {"ACCESS": 3}},
    "ENDPOINTS": ["http://127.0.0.1:80", "https://[::]:443"],
    "USERS": {"__SystemAdministrator": {"ENABLED": true, "NAME": "admin"}}
})");

}  // namespace

// ---- Reads

TEST(ConfigHandlerStore, reads_of_missing_things_are_null_with_the_reason_inside) {
    ConfigHandler handler;
    store_configuration(handler, "OrvixSrv", "default", kHandlerServerConfig);
    // The configuration name exists here but holds Null. lookup_value reports that just like a
    // missing name, while lookup_value_at further down accepts it.
    store_configuration(handler, "Empty", "default", Value());

    struct Case {
        char const* what;
        char const* domain;
        char const* configuration;
        char const* path;
        ErrorValue result;
    };
    // The rows also fix the order of the checks. "A::B" on a never-loaded domain gives
    // EXTENSION_CONFIG and not INVALID_SUBSYMBOL, so the configuration has to be found before the
    // path counts for anything.
    Case const cases[] = {
        {"never-loaded domain", "NeverLoaded", "default", "", ErrorValue::EXTENSION_CONFIG},
        {"never-loaded domain, a path", "NeverLoaded", "default", "A::B", ErrorValue::EXTENSION_CONFIG},
        {"a Null configuration", "Empty", "default", "", ErrorValue::EXTENSION_CONFIG},
        {"missing configuration name", "OrvixSrv", "other", "", ErrorValue::EXTENSION_CONFIG},
        {"missing key", "OrvixSrv", "default", "NOPE", ErrorValue::INVALID_SUBSYMBOL},
        {"missing key below a present one", "OrvixSrv", "default", "USERS::nobody", ErrorValue::INVALID_SUBSYMBOL},
        {"index beyond the vector", "OrvixSrv", "default", "ENDPOINTS[2]", ErrorValue::INVALID_SUBSYMBOL},
        {"name on a vector", "OrvixSrv", "default", "ENDPOINTS::x", ErrorValue::INVALID_SUBSYMBOL},
        {"index on an object", "OrvixSrv", "default", "USERS[0]", ErrorValue::INVALID_SUBSYMBOL},
        {"a path with an empty segment", "OrvixSrv", "default", "USERS::::x", ErrorValue::INVALID_SUBSYMBOL},
        {"no domain name", nullptr, "default", "", ErrorValue::INVALID_POINTER},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(handler.lookup_value(c.path, c.domain, c.configuration).result, c.result);
        // The target starts with old content, so the Null check below proves that a failed
        // get_value overwrites its target and does not just leave it alone.
        Value target = json_value(R"({"stale": 1})");
        handler.get_value(target, c.path, c.domain, c.configuration);
        EXPECT_EQ(target.type(), ValueType::Null);
    }
    // The read of a never-loaded domain left its store behind, still empty.
    EXPECT_TRUE(DomainStore::ReadGuard(handler.find_domain_config("NeverLoaded"))->configurations.empty());
}

TEST(ConfigHandlerStore, reads_find_the_whole_configuration_and_values_at_paths) {
    ConfigHandler handler;
    store_configuration(handler, "OrvixSrv", "default", kHandlerServerConfig);
    // "night" holds the opposite REQUIREAUTH value from "default", so reading the wrong
    // configuration would show up as true where false is expected.
    store_configuration(handler, "OrvixSrv", "night", json_value(R"({"REQUIREAUTH": false})"));

    struct Case {
        char const* configuration;
        char const* path;
        char const* expected;
    };
    // "{key}" as the last segment lists what can be stepped into: member names for an object, and
    // indices from 0 for a vector, so two endpoints give [0, 1].
    Case const cases[] = {
        {"default", "USERS::__SystemAdministrator::NAME", R"("admin")"},
        {"default", "ENDPOINTS[1]", R"("https://[::]:443")"},
        {"default", "FILES::/b", R"({"ACCESS": 3})"},
        {"default", "FILES::{key}", R"(["/a", "/b"])"},
        {"default", "ENDPOINTS::{key}", R"([0, 1])"},
        {"night", "REQUIREAUTH", "false"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        ConfigLookup const found = handler.lookup_value(c.path, "OrvixSrv", c.configuration);
        EXPECT_EQ(found.result, ErrorValue::SUCCESS);
        EXPECT_EQ(found.value, json_value(c.expected));
    }
    // Paths of member names take a shorter walk than those with indices or "{key}": the same refusals.
    for (char const* path : {"USERS::", "::USERS", "USERS::nobody::NAME", "ENDPOINTS::1", "FILES::/b::ACCESS::x",
                             "USERS::__SystemAdministrator::NAME::"}) {
        SCOPED_TRACE(path);
        // Empty segments at either end are refused, not skipped. "ENDPOINTS::1" fails as well,
        // because a vector element is reached only with brackets and a bare 1 counts as a member
        // name.
        EXPECT_EQ(handler.lookup_value(path, "OrvixSrv", "default").result, ErrorValue::INVALID_SUBSYMBOL);
    }
    // The empty and the null path give the whole configuration; "{key}" changed nothing in the store.
    for (char const* path : {"", static_cast<char const*>(nullptr)}) {
        Value target;
        // The configuration name is left out, and the comparison below shows that this reads
        // "default".
        handler.get_value(target, path, "OrvixSrv");
        EXPECT_EQ(target, kHandlerServerConfig);
    }
}

TEST(ConfigHandlerStore, reads_by_keys_step_member_by_member) {
    ConfigHandler handler;
    store_configuration(handler, "OrvixSrv", "default", kHandlerServerConfig);
    store_configuration(handler, "Empty", "default", Value());

    struct Case {
        char const* domain;
        std::vector<std::string> keys;
        ErrorValue result;
        // A null pointer stands for the whole kHandlerServerConfig, which is what an empty key
        // list must return; the text "null" stands for a Null value.
        char const* expected;
    };
    Case const cases[] = {
        {"OrvixSrv", {"USERS", "__SystemAdministrator", "ENABLED"}, ErrorValue::SUCCESS, "true"},
        {"OrvixSrv", {"FILES", "/a"}, ErrorValue::SUCCESS, R"({"ACCESS": 1})"},
        {"OrvixSrv", {}, ErrorValue::SUCCESS, nullptr},
        {"OrvixSrv", {"USERS", "missing", "ENABLED"}, ErrorValue::INVALID_SUBSYMBOL, "null"},
        // A key is a plain member name: no path syntax inside it.
        {"OrvixSrv", {"USERS::__SystemAdministrator"}, ErrorValue::INVALID_SUBSYMBOL, "null"},
        // A Null configuration is not refused here; there is just nothing below it.
        {"Empty", {}, ErrorValue::SUCCESS, "null"},
        {"Empty", {"A"}, ErrorValue::INVALID_SUBSYMBOL, "null"},
        {"NeverLoaded", {"A"}, ErrorValue::EXTENSION_CONFIG, "null"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.keys));
        ConfigLookup const found = handler.lookup_value_at(c.keys, c.domain);
        EXPECT_EQ(found.result, c.result);
        // Starting from 1 makes a target that was never written differ from the expected Null in
        // the failing rows.
        Value target(1);
        handler.get_value_at(target, c.keys, c.domain);
        EXPECT_EQ(target, c.expected != nullptr ? json_value(c.expected) : kHandlerServerConfig);
    }
}

TEST(ConfigHandlerStore, schema_of_a_domain_and_below_a_path) {
    ConfigHandler handler;
    JsonSchemaStorage store;
    // USERS describes its members only through additionalProperties, so any user name leads to the
    // same member schema. The path lookups below rely on that.
    JsonSchemaResult const compiled = JsonSchema::from_value(store, server_schema_key("orvix:server"), json_value(R"({
        "type": "object",
        "properties": {"USERS": {"type": "object", "additionalProperties": {
            "type": "object", "properties": {"ENABLED": {"type": "boolean"}}}}}
    })"),
                                                             0, {});
    // Stops here with the compiler's message if the schema did not compile, since a null schema
    // would make the comparisons below meaningless.
    ASSERT_TRUE(compiled.schema) << compiled.result.text();
    store_configuration(handler, "OrvixSrv", "default", kHandlerServerConfig, compiled.schema);

    // These compare pointers: with an empty or null path the domain hands out the very schema
    // object that was stored, not an equal one.
    EXPECT_EQ(handler.get_schema("OrvixSrv", ""), compiled.schema);
    EXPECT_EQ(handler.get_schema("OrvixSrv", nullptr), compiled.schema);
    // A path starts with the symbol's name, which names the configuration itself.
    JsonSchemaPtr const enabled = handler.get_schema("OrvixSrv", "OrvixSrv.Config::USERS::anyone::ENABLED");
    // "anyone" is not a user in the stored configuration. The lookup still succeeds because it
    // walks the schema and not the data, going through additionalProperties to the Bool of
    // ENABLED.
    ASSERT_TRUE(enabled);
    EXPECT_EQ(enabled->type(), ValueType::Bool);
    JsonSchemaPtr const root = handler.get_schema("OrvixSrv", "OrvixSrv.Config");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->type(), ValueType::Struct);
    // The root schema lists only USERS and has nothing for other names, so the walk ends at NOPE
    // and gives a null pointer.
    EXPECT_FALSE(handler.get_schema("OrvixSrv", "OrvixSrv.Config::NOPE::x"));
    EXPECT_FALSE(handler.get_schema("NeverLoaded", ""));
    EXPECT_FALSE(handler.get_schema("NeverLoaded", "USERS"));
}

TEST(ConfigHandlerStore, a_reader_inside_before_a_publish_keeps_the_old_copy_and_the_writer_waits) {
    ConfigHandler handler;
    store_configuration(handler, "Ext", "default", json_value(R"({"A": 1})"));
    DomainStorePtr const store = handler.find_domain_config("Ext");
    // Asking again gives the same store object, so a pointer taken once stays good for guards
    // created later, also on other threads.
    EXPECT_EQ(handler.find_domain_config("Ext"), store);

    // Held through a unique_ptr so the test can end this read at a chosen moment, not at the end
    // of the scope.
    auto early = std::make_unique<DomainStore::ReadGuard>(store);
    std::atomic<bool> published{false};
    std::thread writer([&] {
        DomainStore::WriteGuard guard(store);
        guard->configurations["default"] = json_value(R"({"A": 2})");
        // Switches new readers to the changed copy and then blocks until readers of the old copy
        // have left. The flag set on the next line therefore tells whether that wait is over.
        guard.publish();
        published = true;
        // Now touches the old copy, which has no readers left once publish has returned.
        guard->configurations["default"] = json_value(R"({"A": 2})");
    });
    // New readers see the published copy without waiting, while the writer still waits for the early one.
    Value seen;
    // Spins until the new value shows up, which proves that the switch has happened and that the
    // checks below look at a writer already inside publish or past it.
    do {
        handler.get_value(seen, "A", "Ext");
    } while (seen != Value(2));
    // Gives a writer that failed to wait enough time to set the flag; without the pause the check
    // below could pass by luck.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(published.load());
    EXPECT_EQ((*early)->configurations.at("default"), json_value(R"({"A": 1})"));
    // Must come before the join: the writer cannot leave publish while this reader is inside, so
    // the opposite order would hang.
    early.reset();
    writer.join();
    EXPECT_TRUE(published.load());
}

TEST(ConfigHandlerStore, readers_never_see_half_of_a_two_command_change) {
    // Every change writes "A" and then "B" (two commands, the writer yielding in between) to the next
    // number, publishes once and applies both to the old copy. A reader must always find A == B, and the
    // number never going back, in whatever it reads: the whole configuration or the nested values.
    ConfigHandler handler;
    store_configuration(handler, "Ext", "default", json_value(R"({"A": {"v": 0}, "B": {"v": 0}})"));
    DomainStorePtr const store = handler.find_domain_config("Ext");

    constexpr int kReaders = 4;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::atomic<long> reads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        // r is captured by value because the loop goes on changing it while the thread runs;
        // everything else is shared by reference and outlives the threads, which are joined below.
        readers.emplace_back([&, r] {
            int64_t last = 0;
            while (!done.load()) {
                int64_t a = 0;
                int64_t b = 0;
                // Even readers take a copy of the whole configuration through the handler, odd
                // ones read in place under a guard, so both ways of reading face the same writer.
                if (r % 2 == 0) {
                    Value whole;
                    handler.get_value(whole, "", "Ext");
                    a = whole["A"]["v"].get_int64();
                    b = whole["B"]["v"].get_int64();
                } else {
                    // One guard covers both reads. With a guard for each, a publish could fall
                    // between them and A and B could rightly differ.
                    DomainStore::ReadGuard const data(store);
                    ConstValueRef const config = data->configurations.at("default");
                    a = config["A"]["v"].get_int64();
                    b = config["B"]["v"].get_int64();
                }
                // A pair such as A = 5 with B = 4 is a half-applied change, and A = 4 after an
                // earlier 5 is a step back to an older copy. Either one counts as broken.
                if (a != b || a < last) ++broken;
                last = a;
                ++reads;
            }
        });
    }

    // Two seconds of changes at least, and on a loaded machine on until the readers have read a few times.
    auto const give_up = deadline + OrvixSrv::Testing::kPatience;
    int changes = 0;
    while (std::chrono::steady_clock::now() < deadline ||
           (reads.load() < kReaders && std::chrono::steady_clock::now() < give_up)) {
        ++changes;
        DomainStore::WriteGuard guard(store);
        for (int pass = 0; pass < 2; ++pass) {
            // The reference is taken anew in each pass because publish moves the guard to the
            // other copy. One kept from the first pass would write into the copy that readers are
            // now using.
            Value& config = guard->configurations["default"];
            config["A"]["v"] = changes;
            // Invites a reader in while A is already new and B still old, the moment at which an
            // unprotected reader would see a mismatch.
            std::this_thread::yield();
            config["B"]["v"] = changes;
            if (pass == 0) guard.publish();
        }
    }
    done = true;
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(reads.load(), 0);
    Value last;
    // With the readers gone, the value read must be the last number written, which shows that no
    // change was lost on the way.
    handler.get_value(last, "B::v", "Ext");
    EXPECT_EQ(last, Value(changes));
}

// ---- Framework handshake, hints, file rules

TEST(ConfigHandlerHandshake, only_the_two_known_versions_are_stored) {
    struct Case {
        char const* version;
        ErrorValue result;
        char const* stored;
        uint32_t value;
    };
    Case const cases[] = {
        {"1.0.0.1", ErrorValue::SUCCESS, "1.0.0.1", 8192},         {"1.0.0.0", ErrorValue::SUCCESS, "1.0.0.0", 8192},
        {"1.0.0.2", ErrorValue::INTERFACE_VERSION, "0.0.0.0", 0},  {"1.0", ErrorValue::INTERFACE_VERSION, "0.0.0.0", 0},
        {"1.0.0.1 ", ErrorValue::INTERFACE_VERSION, "0.0.0.0", 0}, {"", ErrorValue::INTERFACE_VERSION, "0.0.0.0", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.version);
        ConfigHandler handler;
        Session const session = session_on_socket(7);
        ResultPair const result = handler.framework_handshake(session, c.version);
        EXPECT_EQ(result.result(), c.result);
        EXPECT_STREQ(result.text(), c.result == ErrorValue::SUCCESS ? "" : "Invalid framework API version.");
        EXPECT_EQ(handler.framework_version(session), c.stored);
        EXPECT_EQ(handler.handshake_value(session), c.value);
    }
}

TEST(ConfigHandlerHandshake, records_are_per_connection_and_a_bad_version_keeps_the_stored_one) {
    ConfigHandler handler;
    Session const first = session_on_socket(1);
    Session const second = session_on_socket(2);
    EXPECT_EQ(handler.framework_version(first), "0.0.0.0");
    EXPECT_EQ(handler.handshake_value(first), 0u);

    ASSERT_EQ(handler.framework_handshake(first, "1.0.0.0").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(handler.framework_handshake(first, "2.0").result(), ErrorValue::INTERFACE_VERSION);
    EXPECT_EQ(handler.framework_version(first), "1.0.0.0");
    EXPECT_EQ(handler.handshake_value(first), 8192u);
    // The second session differs only in its socket id, so finding defaults here shows that the
    // record is looked up by connection.
    EXPECT_EQ(handler.framework_version(second), "0.0.0.0");
    EXPECT_EQ(handler.handshake_value(second), 0u);
}

TEST(ConfigHandlerHints, hint_names) {
    struct Case {
        int32_t code;
        char const* name;
    };
    // Code 4 lies inside the range but has no name. It gives an empty string, as do codes outside
    // the range, so a caller gets text to print and not a null pointer.
    Case const cases[] = {
        {1, "NO_ACTIVE_CLIENT_CERT"},
        {2, "ACTIVE_LOCKOUT_PROTECTION"},
        {3, "USERGROUP_IS_ADMIN"},
        {5, "NO_VALID_AUTH_EXTENSION_HINT"},
        {6, "WEBSERVER_DIAGNOSTICS_LOGGED_HINT"},
        {7, "DIAGNOSTICS_LOGGED_HINT"},
        {8, "FDESCFS_NOT_ENABLED_HINT"},
        {9, "CONFIG_OVERWRITE_USED"},
        {10, "REQUIREAUTH_REMOTE_HINT"},
        {11, "HTTPS_REMOTE_HINT"},
        {12, "ENDPOINTS_OVERWRITTEN_HINT"},
        {13, "AUTO_LOGIN_CONFIG_ACCESS_HINT"},
        {14, "ENDPOINT_NOT_STARTED_HINT"},
        {4, ""},
        {0, ""},
        {15, ""},
        {-1, ""},
    };
    for (Case const& c : cases)
        EXPECT_STREQ(ConfigHandler::hint_name(static_cast<ConfigurationHint>(c.code)), c.name) << c.code;
}

// Fixes the order in which two matching file rules are weighed: key length first, then an
// exact-case match, then byte order. On a full tie the rule already chosen stays, so the outcome
// does not depend on which equal rule is met last.
TEST(ConfigHandlerFiles, file_rule_precedence) {
    struct Case {
        char const* what;
        FileRuleSlot best;
        std::string key;
        bool exact_case;
        bool wins;
    };
    // A slot lists key length, key, a flag that is true in each filled row, and whether its match
    // was in exact case. "/ab" beats an exact "/a" because 3 > 2 settles it before case is looked
    // at. "/A" beats "/a" at equal length because 'A' is 0x41 and 'a' is 0x61.
    Case const cases[] = {
        {"no best so far", {}, "/a", false, true},
        {"longer key", {2, "/a", true, true}, "/ab", false, true},
        {"shorter key", {3, "/ab", true, false}, "/a", true, false},
        {"equal, best exact", {2, "/b", true, true}, "/a", true, false},
        {"equal, candidate exact", {2, "/a", true, false}, "/b", true, true},
        {"equal, neither exact, candidate sorts first", {2, "/b", true, false}, "/a", false, true},
        {"equal, neither exact, candidate sorts after", {2, "/a", true, false}, "/b", false, false},
        {"equal, neither exact, the same key", {2, "/a", true, false}, "/a", false, false},
        {"byte order: upper case first", {2, "/a", true, false}, "/A", false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ConfigHandler::file_rule_precedes(c.best, c.key.size(), c.key, c.exact_case), c.wins);
    }
}

// ---- Configured symbols

TEST(ConfigHandlerSymbols, built_in_symbols) {
    ConfigHandler handler;
    EXPECT_EQ(handler.symbol_version(), 0u);

    struct Case {
        char const* name;
        uint8_t access;
        char const* mapping;
        bool is_config;
    };
    Case const cases[] = {
        {"OrvixSrv.Config", 0, "Config", true},
        {"UserSelectType", 1, "Config::USERSELECTTYPE", true},
        {"__FrameworkHandshake", 3, "__FrameworkHandshake", false},
        {"__ConfirmRequest", 3, "__ConfirmRequest", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SymbolSettings> const settings = handler.symbol_settings(c.name);
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->access, c.access);
        EXPECT_EQ(settings->domain, "OrvixSrv");
        EXPECT_EQ(settings->mapping, c.mapping);
        EXPECT_EQ(settings->subsymbol_mapping, "");
        EXPECT_TRUE(settings->use_mapping);
        EXPECT_EQ(settings->visibility, kVisibilityVisible);

        // Starts as the opposite of the expected answer, so the check fails if symbol_domain does
        // not write to it.
        bool is_config = !c.is_config;
        EXPECT_EQ(text(handler.symbol_domain(c.name, is_config)), "OrvixSrv");
        EXPECT_EQ(is_config, c.is_config);
        EXPECT_TRUE(handler.symbol_schema(c.name, 0) != nullptr);
    }
    // Still 0 after all the lookups: reading symbols must not count as a change to them.
    EXPECT_EQ(handler.symbol_version(), 0u);
}

TEST(ConfigHandlerSymbols, unknown_names) {
    ConfigHandler handler;
    // Both starting values are tried because an unknown name must leave the flag as it was. With
    // one value, a call that always wrote that value would go unnoticed.
    for (bool const flag : {false, true}) {
        bool is_config = flag;
        EXPECT_EQ(text(handler.symbol_domain("Nope.Config", is_config)), "");
        EXPECT_EQ(is_config, flag);
    }
    EXPECT_FALSE(handler.symbol_settings("Nope"));
    // The same letters as a built-in symbol but in lower case, so names are matched
    // case-sensitively.
    EXPECT_FALSE(handler.symbol_settings("orvixsrv.config"));
    EXPECT_FALSE(handler.symbol_schema("Nope", 0));

    // The command's own name is a known symbol, yet there is no mapping, because the lookup goes
    // by the source name kept in the mapper and none was set.
    Command unmapped("UserSelectType");
    EXPECT_FALSE(handler.resolve_command_mapping(unmapped));
}

TEST(ConfigHandlerSymbols, command_mapping_comes_from_the_name_before_mapping) {
    ConfigHandler handler;
    Command command("OrvixSrv.Config::USERS");
    // The command already carries its mapped name, so this recorded name is the only link back to
    // the symbol whose mapping is expected below.
    command.mapper()->set_source_name("UserSelectType");
    auto const mapping = handler.resolve_command_mapping(command);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->first, "Config::USERSELECTTYPE");
    EXPECT_EQ(mapping->second, "");
}

TEST(ConfigHandlerSymbols, export_keys_and_access_that_survives) {
    ConfigHandler handler;
    JsonSchemaStorage store;
    // Builds a definition called `name` with no subsymbol mapping and a Null schema, so the rows
    // differ only in what decides the export key.
    auto definition = [&](char const* domain, char const* name, char const* mapping, int32_t access) {
        SymbolSettings settings(access, mapping, domain, "");
        settings.name = name;
        Value const no_schema;
        return SymbolDefinition(store, settings, ConstValueRef(no_schema));
    };

    struct Case {
        char const* argument;
        char const* domain;
        char const* mapping;
        char const* key;
    };
    // The key is the bare name when the argument is "OrvixSrv" and the mapping is not exactly
    // "Config"; "Config::X" therefore still gives "Sym". Otherwise the domain goes in front, and
    // it is the definition's domain: argument "Other" with domain "Ext" gives "Ext.Sym".
    Case const cases[] = {
        {"OrvixSrv", "OrvixSrv", "GetCurrentUser", "Sym"},
        {"OrvixSrv", "OrvixSrv", "Config", "OrvixSrv.Sym"},
        {"OrvixSrv", "Ext", "Read", "Sym"},
        {"OrvixSrv", "OrvixSrv", "Config::X", "Sym"},
        {"Ext", "Ext", "Read", "Ext.Sym"},
        {"Ext", "Ext", "Config", "Ext.Sym"},
        {"Other", "Ext", "Read", "Ext.Sym"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.argument) + " " + c.mapping);
        // The export has to turn this number into a map holding just the one entry.
        Value symbols(5);  // not a map yet
        EXPECT_EQ(handler.export_symbol_definition(c.argument, symbols, definition(c.domain, "Sym", c.mapping, 2)),
                  ErrorValue::SUCCESS);
        ASSERT_EQ(symbols.type(), ValueType::Map);
        ASSERT_EQ(symbols.size(), 1u);
        ConstValueRef const entry = ConstValueRef(symbols)[c.key];
        ASSERT_TRUE(entry.bound());
        EXPECT_EQ(entry[kSymbolMapping], Value(c.mapping));
        EXPECT_EQ(entry[kSymbolAccess].get_int32(), 2);
        // The entry has a schema member even though the definition was made from a Null schema.
        EXPECT_TRUE(entry[kSymbolSchema].bound());
    }

    // An administrator's ACCESS survives the re-export; everything else comes from the definition.
    Value symbols = json_value(R"({"Ext.Sym": {"ACCESS": 1, "MAPPING": "Old"}, "Ext.Keep": {"ACCESS": 0}})");
    handler.export_symbol_definition("Ext", symbols, definition("Ext", "Sym", "Read", 3));
    // The stored 1 wins over the definition's 3, while MAPPING on the next line moves from "Old"
    // to "Read". Taking ACCESS from the definition would undo an administrator's setting at each
    // export.
    EXPECT_EQ(symbols["Ext.Sym"][kSymbolAccess].get_int32(), 1);
    EXPECT_EQ(symbols["Ext.Sym"][kSymbolMapping], Value("Read"));
    EXPECT_EQ(symbols["Ext.Keep"], json_value(R"({"ACCESS": 0})"));
    // An entry without ACCESS takes the definition's.
    Value bare = json_value(R"({"Ext.Sym": {"MAPPING": "Old"}})");
    handler.export_symbol_definition("Ext", bare, definition("Ext", "Sym", "Read", 3));
    EXPECT_EQ(bare["Ext.Sym"][kSymbolAccess].get_int32(), 3);
}

TEST(ConfigHandlerSymbols, write_symbols_gives_the_value_back) {
    // Without the change flow's host the server's domain has no extension GUID to write with.
    ConfigHandler handler;
    Value symbols = json_value(R"({"Ext.Sym": {"ACCESS": 1}})");
    // A separate copy to compare with, since write_symbols gets a value it can modify and must
    // hand it back unchanged when it fails.
    Value const before = symbols;
    EXPECT_EQ(handler.write_symbols(symbols), ErrorValue::EXTENSION_CONFIG);
    EXPECT_EQ(symbols, before);
}

// ---- Domain status texts

namespace {

// A minimal extension whose status texts read "native" plus the code, so a test can see from the
// text alone that this domain supplied it.
class StatusDomain final : public IExtensionDll {
public:
    explicit StatusDomain(GuardedDomainData const& creator) : IExtensionDll(creator) {}
    bool is_host_extension() const override { return false; }
    ResultPair load(IOrvixSrvExtHost*, std::string const&) override { return {}; }
    ResultPair init(Context const&, Value const&) override { return {}; }
    ErrorValue prepare_unload() override { return ErrorValue::SUCCESS; }
    String error_string(ErrorValue code) const override {
        return String(("native " + std::to_string(static_cast<int32_t>(code))).c_str());
    }
};

class Lookup final : public IDomainLookup {
public:
    // An unknown name gives a null pointer, which domain_status_text must turn into an empty text.
    // The name itself must not be null, because the map search makes a std::string from it.
    std::shared_ptr<IDomain> get_domain(char const* name) const override {
        auto const found = domains.find(name);
        return found != domains.end() ? found->second : nullptr;
    }
    std::map<std::string, std::shared_ptr<IDomain>> domains;
};

}  // namespace

TEST(ConfigHandlerSymbols, domain_status_texts) {
    ConfigHandler handler;
    EXPECT_EQ(text(handler.domain_status_text("OrvixSrv", 2054)), "EXTENSION_CONFIG");
    EXPECT_EQ(text(handler.domain_status_text("OrvixSrv", 0)), "SUCCESS");
    // Without the host's registry no other domain is known.
    EXPECT_EQ(text(handler.domain_status_text("Native", 5)), "");

    Lookup lookup;
    GuardedDomainData const creator("Native", json_value(R"({"NAME": "Native", "ENABLED": true})"));
    lookup.domains["Native"] = std::make_shared<StatusDomain>(creator);
    // The handler gets a bare pointer and uses it in the later calls, so the lookup has to stay
    // alive while they run.
    handler.set_domain_lookup(&lookup);
    EXPECT_EQ(text(handler.domain_status_text("Native", 5)), "native 5");
    EXPECT_EQ(text(handler.domain_status_text("Unknown", 5)), "");
    // The lookup has no "OrvixSrv" entry, so this shows that the handler still answers for the
    // server's own domain after a lookup is set.
    EXPECT_EQ(text(handler.domain_status_text("OrvixSrv", 2054)), "EXTENSION_CONFIG");
}

// ---- Pending commits of a request

TEST(ConfigHandlerPendingCommits, the_request_completes_after_its_last_commit_once) {
    struct Case {
        char const* what;
        // Steps: 'c' counts a commit, 'f' finishes one, 'd' completes the request.
        char const* steps;
        // How many continuations had run after each step.
        char const* runs;
    };
    // In "ccfdf" the count goes 2, then 1 at the first finish; 'd' only marks the request done,
    // and the last finish reaches 0 and runs the continuation, giving "00001". In "cfffd" the
    // surplus finishes leave the count at 0 and not below, so 'd' runs it at once.
    Case const cases[] = {
        {"two commits, the request done first", "ccdff", "00001"},
        {"two commits, the request done last", "ccffd", "00001"},
        {"the request done between the finishes", "ccfdf", "00001"},
        {"no commits", "d", "1"},
        {"a finish without a count stays at 0", "fd", "01"},
        {"a finish without a count does not hide a running commit", "cfffd", "00001"},
        {"nothing after the entry is gone", "dcfd", "1111"},
        {"not done: the entry stays with count 0", "cff", "000"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigHandler handler;
        int runs = 0;
        handler.on_commits_done(4.5, [&] { ++runs; });
        std::string seen;
        for (char const* step = c.steps; *step != '\0'; ++step) {
            if (*step == 'c') handler.count_pending_commit(4.5);
            if (*step == 'f') handler.finish_pending_commit(4.5);
            if (*step == 'd') handler.complete_pending_callback(4.5);
            // Notes the total after this step as one digit, so the string shows at which step the
            // continuation ran and that it did not run again.
            seen += static_cast<char>('0' + runs);
        }
        EXPECT_EQ(seen, c.runs);
    }
}

TEST(ConfigHandlerPendingCommits, ids_are_kept_apart_and_an_absent_id_counts_nothing) {
    ConfigHandler handler;
    std::vector<double> done;
    handler.on_commits_done(1.0, [&] { done.push_back(1.0); });
    handler.on_commits_done(1.5, [&] { done.push_back(1.5); });
    handler.count_pending_commit(1.0);
    // Neither call below may touch id 1.0. Its own count of 1 must still hold back the
    // continuation when the request completes.
    handler.count_pending_commit(std::nullopt);
    handler.finish_pending_commit(std::nullopt);
    handler.count_pending_commit(2.0);  // no entry: nothing

    handler.complete_pending_callback(1.5);
    // One commit is still counted for 1.0, so this only marks the request done; 1.5 had none and
    // ran at once, which is why it comes first in the list.
    handler.complete_pending_callback(1.0);
    EXPECT_EQ(done, (std::vector<double>{1.5}));
    handler.finish_pending_commit(1.0);
    EXPECT_EQ(done, (std::vector<double>{1.5, 1.0}));

    // A second registration for an id replaces the first continuation.
    int first = 0;
    int second = 0;
    handler.on_commits_done(3.0, [&] { ++first; });
    handler.on_commits_done(3.0, [&] { ++second; });
    handler.complete_pending_callback(3.0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(ConfigHandlerPendingCommits, the_continuation_runs_outside_the_table_lock) {
    // A continuation that registers and completes another request would deadlock under the table's mutex.
    ConfigHandler handler;
    int inner = 0;
    handler.on_commits_done(1.0, [&] {
        handler.on_commits_done(2.0, [&] { ++inner; });
        handler.complete_pending_callback(2.0);
    });
    handler.count_pending_commit(1.0);
    // Does not run the continuation yet, since one commit is open. It runs inside
    // finish_pending_commit below, so that call too must have released the table before calling
    // out.
    handler.complete_pending_callback(1.0);
    handler.finish_pending_commit(1.0);
    EXPECT_EQ(inner, 1);
}

TEST(ConfigHandlerPendingCommits, commits_finishing_on_many_threads_run_the_continuation_once) {
    constexpr int kCommits = 64;
    ConfigHandler handler;
    std::atomic<int> runs{0};
    handler.on_commits_done(9.0, [&] { ++runs; });
    // All commits are counted before a thread starts. Counting inside the threads could let the
    // number touch 0 early and run the continuation too soon.
    for (int i = 0; i < kCommits; ++i) handler.count_pending_commit(9.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Four threads with 16 finishes each make up the 64 counted commits.
            for (int i = 0; i < kCommits / 4; ++i) handler.finish_pending_commit(9.0);
        });
    }
    // Races with the finishes on purpose: whichever call sees both the count at 0 and the request
    // done must run the continuation, and no second call may.
    threads.emplace_back([&] { handler.complete_pending_callback(9.0); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(runs.load(), 1);
}

// ---- Request hashes

TEST(ConfigHandlerRequestHashes, uses_are_counted_per_domain_and_hash) {
    ConfigHandler handler;
    EXPECT_FALSE(handler.has_request_hashes("OrvixSrv"));
    EXPECT_FALSE(handler.remove_subscription_hash("OrvixSrv", 7));
    handler.add_subscription_hash("OrvixSrv", 7);
    handler.add_subscription_hash("OrvixSrv", 7);
    handler.add_subscription_hash("OrvixSrv", 8);
    EXPECT_TRUE(handler.has_request_hashes("OrvixSrv"));
    EXPECT_FALSE(handler.has_request_hashes("Ext"));
    EXPECT_FALSE(handler.remove_subscription_hash("Ext", 7));
    // Hash 7 was added twice, so the first removal only lowers its count to 1 and returns false.
    // The next one removes the last use and returns true, and a third finds nothing.
    EXPECT_FALSE(handler.remove_subscription_hash("OrvixSrv", 7));
    EXPECT_TRUE(handler.remove_subscription_hash("OrvixSrv", 7));
    EXPECT_FALSE(handler.remove_subscription_hash("OrvixSrv", 7));
    EXPECT_TRUE(handler.has_request_hashes("OrvixSrv"));
    EXPECT_TRUE(handler.remove_subscription_hash("OrvixSrv", 8));
    // With the last hash gone the domain counts as having none, just like one that never had any.
    EXPECT_FALSE(handler.has_request_hashes("OrvixSrv"));
}

// ---- Server alarms

namespace {

Alarm hint_alarm(char const* name, AlarmConfirmationState state) {
    Alarm alarm(Context(), name);
    alarm.set_domain("OrvixSrv");
    alarm.set_confirmation_state(state);
    return alarm;
}

}  // namespace

// An update in state Wait or Confirmed replaces the alarm stored under its name; an update in one
// of the other three states removes it.
TEST(ConfigHandlerAlarms, alarms_waiting_or_confirmed_are_kept_by_name) {
    struct Case {
        AlarmConfirmationState state;
        bool kept;
    };
    Case const cases[] = {
        {AlarmConfirmationState::Wait, true},          {AlarmConfirmationState::Confirmed, true},
        {AlarmConfirmationState::Reset, false},        {AlarmConfirmationState::NotRequired, false},
        {AlarmConfirmationState::NotSupported, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        ConfigHandler handler;
        Context const context;
        // A waiting alarm is stored first, so the rows that keep nothing must delete an existing
        // entry; merely ignoring the update would fail them.
        Alarm const waiting = hint_alarm("ENDPOINT_NOT_STARTED_HINT", AlarmConfirmationState::Wait);
        handler.update_server_alarm(context, waiting.as_alarm());
        ASSERT_TRUE(handler.find_server_alarm(waiting.as_alarm()));

        Alarm const update = hint_alarm("ENDPOINT_NOT_STARTED_HINT", c.state);
        handler.update_server_alarm(context, update.as_alarm());
        std::optional<Event> const found = handler.find_server_alarm(update.as_alarm());
        EXPECT_EQ(found.has_value(), c.kept);
        if (found) {
            EXPECT_STREQ(found->name(), "ENDPOINT_NOT_STARTED_HINT");
            // The state inside the stored event must be that of the update, so in the Confirmed
            // row the earlier Wait alarm has really been replaced.
            EXPECT_EQ(ConstValueRef(found->payload()).get_alarm().confirmation_state(), c.state);
        }
        // Same domain and state, different name: only the name can keep this one from being found.
        Alarm const other = hint_alarm("OTHER", AlarmConfirmationState::Wait);
        EXPECT_FALSE(handler.find_server_alarm(other.as_alarm()));
    }
}

}  // namespace OrvixSrv
