// What execute prepares before the Lua runtime runs a request: the runner chosen by the requested file, the
// script name, the request's locale and settings, and the script file cache brought up to date.

#include <gtest/gtest.h>

#include <string>

#include "Helper/binary_data.h"
#include "fake_script_runtime.h"
#include "json_values.h"
#include "lua_extension.h"
#include "lua_test_files.h"
#include "lua_test_host.h"
#include "null_connection.h"
#include "script_file_cache.h"

namespace OrvixLua::Testing {
namespace {

using OrvixSrv::BinaryData;
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;

// The script that partial requests run in place of the requested file; the last test also looks it
// up as an entry of the archive.
constexpr char kSnippet[] = "lp_snippets/config_snippet.lp";

// Drives an extension object made directly in the test, with a fake runtime that records each run
// in place of a Lua state. What execute prepared is then read from the recorded run.
class ExecuteTest : public ::testing::Test {
protected:
    ExecuteTest() : extension(&host), connection(7, "session-7") {
        // The fake runtime is reached through a function and outlives the fixture, so it is
        // cleared before and after each test; otherwise runs or a set result could leak into the
        // next one.
        fake_runtime().reset();
        EXPECT_EQ(extension.init(domain_context(kLuaDomain), Value()).result(), ErrorValue::SUCCESS);
        caller.set_domain(kLuaDomain);
        caller.session().set_socket_id(7);
        caller.session().set_id("session-7");
        // Not "en", so that a request whose locale is switched to English can be told from one
        // that keeps the caller's.
        caller.session().set_locale("de");
    }
    ~ExecuteTest() override { fake_runtime().reset(); }

    // Only the response carries the requested file name; execute derives the runner and the script
    // variables from it.
    ErrorValue execute(std::string const& file, Value& variables) {
        response.set_file_name(file);
        return extension.execute(caller, &connection, variables, &response);
    }

    // Built before the extension, which takes its address, and destroyed after it.
    LuaTestHost host;
    OrvixLua extension;
    OrvixSrv::Testing::NullConnection connection;
    Context caller;
    BinaryData response;
};

TEST_F(ExecuteTest, the_type_of_the_requested_file_chooses_the_runner) {
    // The kind is compared only where the file runs; for refused files it is a filler.
    struct Case {
        char const* file;
        ErrorValue result;
        bool runs;
        ScriptKind kind;
    };
    Case const cases[] = {
        {"Default.lp", ErrorValue::SUCCESS, true, ScriptKind::Page},
        {"/Config/Page.LP", ErrorValue::SUCCESS, true, ScriptKind::Page},
        {"tools/run.lua", ErrorValue::SUCCESS, true, ScriptKind::Script},
        // The type is everything after the first dot.
        {"x.min.lua", ErrorValue::INVALID_TYPE, false, ScriptKind::Script},
        {"v1.2/run.lua", ErrorValue::INVALID_TYPE, false, ScriptKind::Script},
        {"style.css", ErrorValue::INVALID_TYPE, false, ScriptKind::Script},
        {"README", ErrorValue::INVALID_TYPE, false, ScriptKind::Script},
    };
    // "v1.2/run.lua" is refused because the first dot is the one in the folder name, which makes
    // the type "2/run.lua". "/Config/Page.LP" runs as a page, so case does not matter.
    for (Case const& c : cases) {
        fake_runtime().reset();
        Value variables = json_value(R"({"REQUEST_METHOD": "GET"})");
        EXPECT_EQ(execute(c.file, variables), c.result) << c.file;
        std::vector<RecordedRun> const runs = fake_runtime().runs();
        // A refused file must not reach the runtime at all, so the number of runs is checked along
        // with the result.
        ASSERT_EQ(runs.size(), c.runs ? 1u : 0u) << c.file;
        if (c.runs) {
            EXPECT_EQ(runs[0].kind, c.kind) << c.file;
        }
    }
    // What the runtime answers is the result.
    fake_runtime().set_result(ErrorValue::INVALID_FIELD);
    Value variables;
    EXPECT_EQ(execute("Default.lp", variables), ErrorValue::INVALID_FIELD);
}

// The configuration pages' partial requests run the snippet; the runner is still chosen by the requested file.
TEST_F(ExecuteTest, partial_requests_of_the_configuration_pages_run_the_snippet) {
    // The file is what was requested, the script is what the variables must name afterwards.
    struct Case {
        char const* method;
        char const* query;
        char const* file;
        char const* script;
    };
    // Method and query have to fit together: Diagnostics runs the snippet for POST but not for
    // GET, SubContent for GET but not for POST. Upper and lower case count in the request method,
    // the query's key and its value, so "get", "Method=" and "subcontent" all leave the requested
    // file in place.
    Case const cases[] = {
        {"POST", "method=Diagnostics", "Default.lp", kSnippet},
        {"GET", "method=Diagnostics", "Default.lp", "Default.lp"},
        {"POST", "method=Certificate", "Default.lp", kSnippet},
        {"GET", "method=SubContent&Content=General", "run.lua", kSnippet},
        {"POST", "method=SubContent", "Default.lp", "Default.lp"},
        {"GET", "method=subcontent", "Default.lp", "Default.lp"},
        {"GET", "method=ExtensionState", "Default.lp", kSnippet},
        {"GET", "Method=ExtensionState", "Default.lp", "Default.lp"},
        {"get", "method=ExtensionState", "Default.lp", "Default.lp"},
    };
    for (Case const& c : cases) {
        fake_runtime().reset();
        Value variables;
        variables.ensure_object().insert("REQUEST_METHOD", Value(c.method));
        variables.ensure_object().insert("QUERY_STRING", Value(c.query));
        ASSERT_EQ(execute(c.file, variables), ErrorValue::SUCCESS) << c.query;
        // All three variables must name the same script, whether it was replaced or not.
        for (char const* name : {"SCRIPT_FILENAME", "PATH_TRANSLATED", "SCRIPT_NAME"}) {
            EXPECT_STREQ(variables[name].get_string(), c.script) << c.method << " " << c.query << " " << name;
        }
        std::vector<RecordedRun> const runs = fake_runtime().runs();
        ASSERT_EQ(runs.size(), 1u);
        // The request for "run.lua" with SubContent is the telling case: its script becomes the
        // ".lp" snippet, yet the run stays a Script.
        EXPECT_EQ(runs[0].kind, std::string(c.file).ends_with(".lp") ? ScriptKind::Page : ScriptKind::Script);
        EXPECT_EQ(json_text(runs[0].variables), json_text(variables)) << "the runtime sees the added members";
    }
}

TEST_F(ExecuteTest, the_request_carries_its_locale_rule_the_settings_and_the_hosts_faces) {
    struct Case {
        char const* query;  // null: no QUERY_STRING
        char const* locale;
    };
    // The rule looks for "HideNav" anywhere in the query and minds its case: "xHideNavigation=1"
    // switches to "en", while "hidenav=true" keeps the caller's "de".
    Case const cases[] = {
        {"HideNav=true", "en"},
        {"xHideNavigation=1", "en"},
        {"hidenav=true", "de"},
        {nullptr, "de"},
    };
    host.set_config(kLuaDomain, "HTML_ERRORS", Value(true));
    for (Case const& c : cases) {
        fake_runtime().reset();
        // Starts as Null. With a query, ensure_object has already made it a Struct before execute
        // sees it; without one, execute gets the Null itself.
        Value variables = json_value("null");
        if (c.query != nullptr) variables.ensure_object().insert("QUERY_STRING", Value(c.query));
        ASSERT_EQ(execute("Default.lp", variables), ErrorValue::SUCCESS);
        std::vector<RecordedRun> const runs = fake_runtime().runs();
        ASSERT_EQ(runs.size(), 1u);
        RecordedRun const& run = runs[0];
        EXPECT_STREQ(run.context.session().locale(), c.locale) << (c.query ? c.query : "no query");
        EXPECT_EQ(run.context.session().socket_id(), 7u);
        EXPECT_TRUE(run.html_errors);
        EXPECT_EQ(run.host, &host);
        // The host object has several interfaces, so the cast picks the address of the internal
        // one for the comparison.
        EXPECT_EQ(run.internal_host, static_cast<OrvixSrv::IInternalHost*>(&host));
        EXPECT_EQ(run.connection, &connection);
        EXPECT_EQ(run.response, &response);
        // A variables value that is no map becomes one; a Struct stays what it is.
        EXPECT_EQ(variables.type(), c.query == nullptr ? OrvixSrv::ValueType::Map : OrvixSrv::ValueType::Struct);
    }
    // The caller's own context is left as it was.
    EXPECT_STREQ(caller.session().locale(), "de");
    // Switched off on the same extension object, which shows that the setting is read for each
    // request and not kept from init.
    host.set_config(kLuaDomain, "HTML_ERRORS", Value(false));
    Value variables;
    ASSERT_EQ(execute("Default.lp", variables), ErrorValue::SUCCESS);
    EXPECT_FALSE(fake_runtime().runs().back().html_errors);
}

// Through the process-wide cache, which only this test fills: the archive while the cache is empty, then the
// domain's files, read again only after the domain's entry of the server's EXTENSIONS changed.
TEST_F(ExecuteTest, requests_fill_the_cache_and_a_changed_extensions_entry_reloads_the_domain) {
    // Holds a "config" folder with the archive and an "ExecDomain" folder with the domain's own
    // file.
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    write_archive(scratch / "config/OrvixSrv.dat", shipped_lua_files());
    write_text_file(scratch / "ExecDomain/a.lua", "return 'first'");
    // The PATH is only there to be changed later; the files are read from EXTENSION_DIR, whatever
    // this entry says.
    host.set_config(kServerDomain, "EXTENSIONS", json_value(R"({"ExecDomain": {"PATH": "one"}})"));
    Value variables;
    OrvixSrv::ObjectView const members = variables.ensure_object();
    members.insert("CONFIG_DIRECTORY", Value((scratch / "config").c_str()));
    members.insert("CURRENT_DOMAIN", Value("ExecDomain"));
    members.insert("EXTENSION_DIR", Value((scratch / "ExecDomain").c_str()));

    ScriptFileCache const& cache = ScriptFileCache::instance();
    // A precondition, as the archive is loaded only into an empty cache. The other tests here
    // leave it empty because their variables name neither a CONFIG_DIRECTORY nor an EXTENSION_DIR.
    ASSERT_TRUE(cache.empty());
    ASSERT_EQ(execute("run.lua", variables), ErrorValue::SUCCESS);
    EXPECT_TRUE(cache.read("wsapi/common.lua").has_value());
    EXPECT_TRUE(cache.read(kSnippet).has_value());
    // Cached as domain name, slash and file name, unlike the archive's entries above, which keep
    // their path inside the archive.
    EXPECT_EQ(cache.read("ExecDomain/a.lua").value_or(""), "return 'first'");
    std::vector<std::string> const reads = host.config_reads();
    EXPECT_NE(std::find(reads.begin(), reads.end(), "OrvixSrv/EXTENSIONS"), reads.end());

    // A new file on disk is not enough: the domain still has its record and its entry's hash is
    // the same, so the second request keeps serving "first".
    write_text_file(scratch / "ExecDomain/a.lua", "return 'second'");
    ASSERT_EQ(execute("run.lua", variables), ErrorValue::SUCCESS);
    EXPECT_EQ(cache.read("ExecDomain/a.lua").value_or(""), "return 'first'");

    // Going from "one" to "two" changes the hash of the entry. The next request then drops the
    // domain's record, loads its files again and replaces the cached text with "second".
    host.set_config(kServerDomain, "EXTENSIONS", json_value(R"({"ExecDomain": {"PATH": "two"}})"));
    ASSERT_EQ(execute("run.lua", variables), ErrorValue::SUCCESS);
    EXPECT_EQ(cache.read("ExecDomain/a.lua").value_or(""), "return 'second'");
}

}  // namespace
}  // namespace OrvixLua::Testing
