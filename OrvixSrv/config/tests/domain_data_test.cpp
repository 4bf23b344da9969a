/*
 * Checks how an extension's configuration entry is read, how its path becomes a directory or a
 * binary file, and how a symbol is looked up in its manifest. Apart from one test of a fresh
 * record, each test runs a table of literal rows through one loop: an input is built, handed over
 * directly or inside a DomainData, and the result is compared with the expected column.
 * SCOPED_TRACE adds the row's input to a failure, since all rows share the same assertion lines.
 * The tests share no objects, but the path check reads the process environment, which its test
 * changes.
 */
#include "config/domain_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/environment.h"
#include "Helper/path_text.h"
#include "OrvixSrv/Views.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::json_value;

TEST(ExtensionEntry, readers_give_empty_false_and_zero_for_absent_members) {
    struct Case {
        char const* entry;
        char const* name;
        char const* path;
        bool enabled;
        bool required;
        int32_t process_id;
        char const* migration_version;
    };
    // The first three rows reach the defaults by different routes: no members, no object at all,
    // and members that are null or hollow. In the fourth, METADATA has previousVersions alone,
    // which must not be taken for migrationVersion.
    Case const cases[] = {
        {R"({})", "", "", false, false, 0, ""},
        {"null", "", "", false, false, 0, ""},
        {R"({"PROCESSID": null, "METADATA": {}})", "", "", false, false, 0, ""},
        {R"({"METADATA": {"previousVersions": ["1.0"]}})", "", "", false, false, 0, ""},
        {R"({"NAME": "OrvixLua", "PATH": "@{ORVIX}/lua", "ENABLED": true, "REQUIRED": true, "PROCESSID": 4711,
             "METADATA": {"migrationVersion": "2.1.0"}})",
         "OrvixLua", "@{ORVIX}/lua", true, true, 4711, "2.1.0"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry);
        Value const entry = json_value(c.entry);
        // EXPECT_STREQ tells a null pointer from an empty text, so a reader that returned null for
        // an absent NAME would fail here.
        EXPECT_STREQ(extension_entry_name(entry), c.name);
        EXPECT_STREQ(extension_entry_path(entry), c.path);
        EXPECT_EQ(extension_is_enabled(entry), c.enabled);
        EXPECT_EQ(extension_is_required(entry), c.required);
        EXPECT_EQ(extension_process_id(entry), c.process_id);
        EXPECT_EQ(extension_migration_version(entry), c.migration_version);
    }
}

TEST(DomainData, a_record_from_a_name_and_an_entry_starts_clean) {
    // The domain key and the entry's NAME differ, so a constructor that took one for the other
    // would fail below.
    DomainData const data("Lua2", json_value(R"({"NAME": "OrvixLua"})"));
    EXPECT_EQ(data.domain, "Lua2");
    EXPECT_STREQ(extension_entry_name(data.entry), "OrvixLua");
    EXPECT_EQ(data.manifest.type(), ValueType::Null);
    EXPECT_FALSE(data.no_schema);
    EXPECT_EQ(data.load_result.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(data.policies, 0u);
}

TEST(DomainData, configured_directory_takes_the_resolved_directory_or_path_without_one_trailing_backslash) {
    struct Case {
        char const* path;
        char const* resolved;  // null: no resolver
        char const* expected;
    };
    // At most one backslash is trimmed and a forward slash is kept: the literal with four
    // backslashes is a path ending in two, of which one stays. The resolver's answer is trimmed
    // the same way, so the backslash after /srv/moved goes too.
    Case const cases[] = {
        {"/opt/ext", nullptr, "/opt/ext"},
        {"/opt/ext\\", nullptr, "/opt/ext"},
        {"/opt/ext\\\\", nullptr, "/opt/ext\\"},
        {"/opt/ext/", nullptr, "/opt/ext/"},
        {"/opt/ext", "", "/opt/ext"},
        {"/opt/ext", "/srv/moved\\", "/srv/moved"},
        {"", nullptr, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        Value entry = json_value(R"({"NAME": "OrvixLua"})");
        entry.get_object().insert_or_update("PATH", c.path);
        DomainData const data("Lua2", entry);

        std::vector<std::string> asked;
        // Left default-constructed for rows without a resolver, so configured_directory has to
        // cope with one that holds no callable.
        ExtensionDirectoryResolver resolve;
        if (c.resolved != nullptr) {
            resolve = [&](std::string const& name, std::string const& domain, std::string const& path) {
                asked = {name, domain, path};
                return std::string(c.resolved);
            };
        }
        EXPECT_EQ(data.configured_directory(resolve), c.expected);
        if (c.resolved != nullptr) {
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // arguments. The order is entry NAME, domain key, path; as all three are strings, a
            // swap would compile unnoticed.
            EXPECT_EQ(asked, (std::vector<std::string>{"OrvixLua", "Lua2", c.path}));
        }
    }
}

TEST(DomainData, the_directory_of_an_entry_is_its_path_made_absolute) {
    std::string const cwd = File::make_absolute("");
    struct Case {
        char const* entry;
        std::string expected;
    };
    // In the raw literal the two backslashes are a JSON escape for one, which is trimmed as in
    // configured_directory. The relative row is expected under make_absolute's own base, so it
    // holds wherever the program is started.
    Case const cases[] = {
        {R"({"PATH": "/opt/ext\\"})", "/opt/ext"},
        {R"({"PATH": "ext/lua"})", cwd + "/ext/lua"},
        {R"({"NAME": "OrvixLua"})", cwd},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(extension_directory(ConstValueRef(json_value(c.entry))), c.expected);
    }
}

TEST(DomainData, extension_binary_path_prefers_the_file_then_the_server_program_then_the_named_binary) {
    std::string const cwd = File::make_absolute("");
    struct Case {
        char const* name;
        char const* path;
        char const* file;
        char const* prefix;
        char const* suffix;
        std::string expected;
    };
    // A given file name wins, even for the entry named OrvixSrv, and takes neither prefix nor
    // suffix: OrvixSrv.dat stays as it is beside lib and .so. Without a file, the exact name
    // OrvixSrv gives OrvixSrv.exe although the suffix is .dll, while orvixsrv falls through to
    // prefix, name and suffix.
    Case const cases[] = {
        {"OrvixSrv", "/opt/srv", "", "", ".dll", "/opt/srv/OrvixSrv.exe"},
        {"OrvixSrv", "/opt/srv", "OrvixSrv.dat", "", ".dll", "/opt/srv/OrvixSrv.dat"},
        {"OrvixLua", "/opt/lua", "OrvixSrv.dat", "lib", ".so", "/opt/lua/OrvixSrv.dat"},
        {"OrvixLua", "/opt/lua", "", "", ".dll", "/opt/lua/OrvixLua.dll"},
        {"OrvixLua", "/opt/lua\\", "", "lib", ".so", "/opt/lua/libOrvixLua.so"},
        {"OrvixLua", "ext/lua", "", "", ".dll", cwd + "/ext/lua/OrvixLua.dll"},
        {"orvixsrv", "/opt/srv", "", "", ".dll", "/opt/srv/orvixsrv.dll"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.path + " " + c.file);
        Value entry = json_value("{}");
        entry.get_object().insert_or_update("NAME", c.name);
        entry.get_object().insert_or_update("PATH", c.path);
        EXPECT_EQ(extension_binary_path(DomainData("D", entry), c.file, c.prefix, c.suffix), c.expected);
    }
}

TEST(ExtensionPath, a_reference_to_an_undefined_variable_fails_with_the_path_and_the_reference) {
    ASSERT_TRUE(Environment::set("ORVIX_TEST_EXT_ROOT", "/opt/orvix", true));
    Environment::set("ORVIX_TEST_EXT_UNDEFINED", "", true);

    struct Case {
        char const* path;
        ErrorValue result;
        char const* text;
    };
    // The third row holds two references and the message quotes the second, so a defined one is
    // passed over. The path is quoted as configured, with nothing expanded in it. A reference with
    // no name between its braces is refused as well.
    Case const cases[] = {
        {"/opt/ext", ErrorValue::SUCCESS, ""},
        {"@{ORVIX_TEST_EXT_ROOT}/ext", ErrorValue::SUCCESS, ""},
        {"@{ORVIX_TEST_EXT_ROOT}/@{ORVIX_TEST_EXT_UNDEFINED}/x", ErrorValue::EXTENSION_LOAD,
         "The extension path '@{ORVIX_TEST_EXT_ROOT}/@{ORVIX_TEST_EXT_UNDEFINED}/x' contains "
         "'@{ORVIX_TEST_EXT_UNDEFINED}', which is no reference to a defined environment variable."},
        {"/opt/@{}", ErrorValue::EXTENSION_LOAD,
         "The extension path '/opt/@{}' contains '@{}', which is no reference to a defined environment variable."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        ResultPair const result = check_extension_path(c.path);
        EXPECT_EQ(result.result(), c.result);
        EXPECT_STREQ(result.text(), c.text);
    }
    // The environment belongs to the whole process, so the value is cleared for tests that run
    // later.
    Environment::set("ORVIX_TEST_EXT_ROOT", "", true);
}

TEST(ExtensionEntry, builtin_extensions_are_matched_by_exact_name) {
    struct Case {
        char const* entry;
        bool builtin;
    };
    // Case and a trailing space both count, and sharing the Orvix beginning is not enough, as
    // OrvixReportGenerator shows.
    Case const cases[] = {
        {R"({"NAME": "OrvixSrv"})", true},
        {R"({"NAME": "OrvixSqliteStorage"})", true},
        {R"({"NAME": "OrvixTextStorage"})", true},
        {R"({"NAME": "OrvixSqliteLogger"})", true},
        {R"({"NAME": "OrvixUserManagement"})", true},
        {R"({"NAME": "OrvixPyx"})", true},
        {R"({"NAME": "OrvixLua"})", true},
        {R"({"NAME": "orvixlua"})", false},
        {R"({"NAME": "OrvixLua "})", false},
        {R"({"NAME": "MyExtension"})", false},
        {R"({"NAME": "OrvixReportGenerator"})", false},
        {R"({})", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(is_builtin_extension(json_value(c.entry)), c.builtin);
    }
}

TEST(DomainData, a_manifest_symbol_is_copied_out_when_the_manifest_has_it_in_its_symbols_object) {
    struct Case {
        char const* manifest;
        char const* symbol;
        char const* expected;
    };
    // Whatever is missing on the way to the symbol, the answer is null and not an error. In the
    // list row the name does occur, but as an element and not as a key.
    Case const cases[] = {
        {R"({"symbols": {"RemoveUser": {"readValue": {"function": true}, "writeValue": {"type": "string"}}}})",
         "RemoveUser", R"({"readValue":{"function":true},"writeValue":{"type":"string"}})"},
        {R"({"symbols": {"RemoveUser": {}}})", "AddUser", "null"},
        {R"({"symbols": ["RemoveUser"]})", "RemoveUser", "null"},
        {R"({"version": "1.0"})", "RemoveUser", "null"},
        {"null", "RemoveUser", "null"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.manifest);
        GuardedDomainData guarded("Auth", Value());
        {
            // The inner braces release the mutex before manifest_symbol receives the guarded
            // record, so this test does not hold the lock during that call.
            MutexLock const lock(guarded.mutex);
            guarded.data.manifest = json_value(c.manifest);
        }
        EXPECT_EQ(Testing::json_text(DomainData::manifest_symbol(guarded, c.symbol)), c.expected);
    }
}

}  // namespace
}  // namespace OrvixSrv
