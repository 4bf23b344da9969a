// What the script file cache takes from the data archive and from a domain's directory, under which names,
// and when a domain's files are loaded again.

#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

#include "Helper/value_hash.h"
#include "fake_script_runtime.h"
#include "json_values.h"
#include "lua_test_files.h"
#include "module_loader.h"
#include "script_file_cache.h"

namespace OrvixLua::Testing {
namespace {

using OrvixSrv::Value;
using OrvixSrv::Testing::json_value;

// Fills a ScriptFileCache from a data archive or from a domain's directory and compares the texts
// it then holds under each name. A request is imitated by its variables: CURRENT_DOMAIN names the
// domain and EXTENSION_DIR its directory, and an empty argument here leaves the member out
// altogether. The domain tests write files, send a request and read the cache, and the recorded
// hash of the domain's EXTENSIONS entry shows whether the domain counts as loaded.
Value request_variables(std::string const& domain, std::string const& extension_directory) {
    Value variables;
    OrvixSrv::ObjectView const members = variables.ensure_object();
    if (!domain.empty()) members.insert("CURRENT_DOMAIN", Value(domain.c_str()));
    if (!extension_directory.empty()) members.insert("EXTENSION_DIR", Value(extension_directory.c_str()));
    return variables;
}

std::string cached(ScriptFileCache const& cache, std::string const& name) {
    return cache.read(name).value_or("<none>");
}

// The ending decides: .lua, .lp and .hmilp entries are taken under their full archive path, the
// others are left out. The placeholder in Log.hmilp must come back unchanged, as the cache holds
// the source and not a compiled page.
TEST(ScriptFileCacheArchive, an_empty_cache_takes_the_lua_and_page_entries_of_the_data_archive) {
    ScratchDirectory directory;
    ASSERT_TRUE(directory.valid());
    write_archive(directory / "OrvixSrv.dat", {{"wsapi/common.lua", "return {}"},
                                               {"pages/Default.lp", "<p>default</p>"},
                                               {"pages/Log.hmilp", "<p>{{ log }}</p>"},
                                               {"readme.txt", "not code"},
                                               {"lua/lua_template_parse.in", "@TEMPLATE@"}});
    ScriptFileCache cache;
    Value variables;
    // The variable names the directory; the archive in it is found by the fixed name OrvixSrv.dat.
    variables.ensure_object().insert("CONFIG_DIRECTORY", Value(directory.path().c_str()));
    load_data_archive(cache, variables);
    EXPECT_EQ(cached(cache, "wsapi/common.lua"), "return {}");
    EXPECT_EQ(cached(cache, "pages/Default.lp"), "<p>default</p>");
    EXPECT_EQ(cached(cache, "pages/Log.hmilp"), "<p>{{ log }}</p>");
    EXPECT_EQ(cached(cache, "readme.txt"), "<none>");
    EXPECT_EQ(cached(cache, "lua/lua_template_parse.in"), "<none>");
}

TEST(ScriptFileCacheArchive, the_archive_the_build_puts_beside_the_program_holds_the_lua_files) {
    ScriptFileCache cache;
    Value variables;
    variables.ensure_object().insert("CONFIG_DIRECTORY", Value(ORVIX_LUA_DIR));
    load_data_archive(cache, variables);
    for (char const* name :
         {"wsapi/common.lua", "wsapi/hmisrv.lua", "cgilua/lp.lua", "lp_snippets/config_snippet.lp"}) {
        SCOPED_TRACE(name);
        std::string const source = file_text(std::string(ORVIX_LUA_DATA_DIR) + "/" + name);
        // An empty source would make the comparison below prove nothing about the archive's
        // content.
        ASSERT_FALSE(source.empty());
        EXPECT_EQ(cached(cache, name), source);
    }
}

TEST(ScriptFileCacheArchive, a_missing_archive_or_directory_leaves_the_cache_empty) {
    ScratchDirectory directory;
    ASSERT_TRUE(directory.valid());
    ScriptFileCache cache;
    // In order: a directory without an archive, a value that is not a text, an empty text, and no
    // member at all.
    Value const cases[] = {
        json_value(R"({"CONFIG_DIRECTORY": ")" + directory.path() + R"("})"),
        json_value(R"({"CONFIG_DIRECTORY": 5})"),
        json_value(R"({"CONFIG_DIRECTORY": ""})"),
        json_value(R"({})"),
    };
    // Not even an archive in the working directory is taken for the configured one.
    write_archive(std::filesystem::current_path() / "OrvixSrv.dat", {{"stray.lua", "return 1"}});
    // One cache serves all cases, so an entry taken by one of them would also fail those after it.
    for (Value const& variables : cases) {
        load_data_archive(cache, variables);
        EXPECT_TRUE(cache.empty()) << OrvixSrv::Testing::json_text(variables);
    }
    // The working directory outlives the test, so the stray archive must not stay there for others
    // to find.
    std::filesystem::remove(std::filesystem::current_path() / "OrvixSrv.dat");
}

// Gives each test an empty cache and newly written directories for the domains D and E. The fake
// runtime is reached through a function and not owned here, so it is reset before and after each
// test to keep state bindings from leaking into the next one.
class DomainFilesTest : public ::testing::Test {
protected:
    DomainFilesTest() {
        EXPECT_TRUE(scratch.valid());
        fake_runtime().reset();
        write_text_file(root("D") / "a.lua", "return 'D a, first'");
        write_text_file(root("D") / "Page.lp", "<p>D's page</p>");
        write_text_file(root("D") / "ConfigResources" / "r.html", "<p>resource</p>");
        write_text_file(root("D") / "notes.txt", "not code");
        // Lies one directory deeper, to show that such a script does not turn up as "D/deep.lua".
        write_text_file(root("D") / "sub" / "deep.lua", "return 'deep'");
        write_text_file(root("E") / "Page.lp", "<p>E's page</p>");
    }
    ~DomainFilesTest() override { fake_runtime().reset(); }

    std::filesystem::path root(char const* domain) const { return scratch / domain; }

    // Takes the whole EXTENSIONS map, not just the domain's entry, since entries missing from it
    // matter too. The cache is kept between calls, so a second call shows what a later request
    // changes.
    void request(Value const& extensions, char const* domain) {
        refresh_domain_files(cache, extensions, request_variables(domain, root(domain).string()));
    }

    ScratchDirectory scratch;
    ScriptFileCache cache;
};

TEST_F(DomainFilesTest, a_domain_gives_its_scripts_under_its_name_and_its_pages_under_both_names) {
    Value const extensions = json_value(R"({"D": {"NAME": "D"}, "E": {"NAME": "E"}})");
    request(extensions, "D");
    EXPECT_EQ(cached(cache, "D/a.lua"), "return 'D a, first'");
    EXPECT_EQ(cached(cache, "a.lua"), "<none>");
    EXPECT_EQ(cached(cache, "D/Page.lp"), "<p>D's page</p>");
    EXPECT_EQ(cached(cache, "Page.lp"), "<p>D's page</p>");
    EXPECT_EQ(cached(cache, "r.html"), "<p>resource</p>");
    EXPECT_EQ(cached(cache, "notes.txt"), "<none>");
    EXPECT_EQ(cached(cache, "D/deep.lua"), "<none>");
    // The hash covers only the domain's own entry, so changes to other extensions leave it alone.
    EXPECT_EQ(cache.domain_hash("D"), OrvixSrv::Hash::value_hash(extensions["D"]));

    // A page of the same name from another domain takes the bare name; each domain keeps its own.
    request(extensions, "E");
    EXPECT_EQ(cached(cache, "Page.lp"), "<p>E's page</p>");
    EXPECT_EQ(cached(cache, "D/Page.lp"), "<p>D's page</p>");
    EXPECT_EQ(cached(cache, "E/Page.lp"), "<p>E's page</p>");
}

TEST_F(DomainFilesTest, a_changed_extensions_entry_reloads_the_domain_and_drops_its_compiled_modules) {
    lua_State* const state = luaL_newstate();
    luaL_openlibs(state);
    // load_module is given only the name "a"; the domain bound to the state leads it to "D/a.lua".
    fake_runtime().set_state_domain(state, "D");
    // The cache's own searcher step, in a state of a request of D.
    auto module_a = [&]() {
        lua_settop(state, 0);
        if (cache.load_module(state, "a") != 1) return std::string("<not found>");
        if (lua_pcall(state, 0, 1, 0) != LUA_OK) return std::string("<error>");
        std::string const text = lua_tostring(state, -1);
        lua_settop(state, 0);
        return text;
    };

    Value extensions = json_value(R"({"D": {"NAME": "D", "PATH": "one"}})");
    request(extensions, "D");
    EXPECT_EQ(module_a(), "D a, first");

    // The same entry: an edited file on disk is not seen.
    write_text_file(root("D") / "a.lua", "return 'D a, second'");
    request(extensions, "D");
    EXPECT_EQ(module_a(), "D a, first");

    // PATH changes only the hash of the entry here; the files still come from the directory that
    // request passes. The new text also shows that the module compiled from the first one is gone.
    extensions = json_value(R"({"D": {"NAME": "D", "PATH": "two"}})");
    request(extensions, "D");
    EXPECT_EQ(module_a(), "D a, second");

    // Removed from EXTENSIONS (seen by a request of another domain) and added back: loaded again.
    write_text_file(root("D") / "a.lua", "return 'D a, third'");
    request(json_value(R"({"E": {}})"), "E");
    EXPECT_FALSE(cache.domain_hash("D").has_value());
    // The entry is the same as before the removal, so only the dropped hash can cause this load.
    request(extensions, "D");
    EXPECT_EQ(module_a(), "D a, third");
    lua_close(state);
}

// The server's own domain is no extension: its files load once per process.
TEST_F(DomainFilesTest, a_domain_that_is_no_extension_is_loaded_once) {
    write_text_file(root("OrvixSrv") / "s.lua", "return 'server, first'");
    request(json_value(R"({"D": {}})"), "OrvixSrv");
    EXPECT_EQ(cached(cache, "OrvixSrv/s.lua"), "return 'server, first'");
    // A domain without an entry is recorded with the hash of an empty reference. That hash stays
    // the same whatever else EXTENSIONS holds, so the two requests below find nothing to reload,
    // and unlike D above the domain is not dropped for being absent from the map.
    EXPECT_EQ(cache.domain_hash("OrvixSrv"), OrvixSrv::Hash::value_hash(OrvixSrv::ConstValueRef()));

    write_text_file(root("OrvixSrv") / "s.lua", "return 'server, second'");
    request(json_value(R"({"E": {}})"), "OrvixSrv");
    request(json_value(R"({})"), "OrvixSrv");
    EXPECT_EQ(cached(cache, "OrvixSrv/s.lua"), "return 'server, first'");
}

// Without a directory nothing is listed, so the working directory's files never pass for the domain's.
TEST_F(DomainFilesTest, a_request_without_an_extension_directory_lists_nothing) {
    write_text_file(std::filesystem::current_path() / "stray-domain-file.lua", "return 'stray'");
    refresh_domain_files(cache, json_value(R"({"D": {}})"), request_variables("D", ""));
    std::filesystem::remove(std::filesystem::current_path() / "stray-domain-file.lua");
    EXPECT_TRUE(cache.empty());
    // The domain is still recorded, although nothing was found for it.
    EXPECT_TRUE(cache.domain_hash("D").has_value());

    // No domain named: nothing is loaded or recorded.
    ScriptFileCache other;
    // The opposite case: the directory is given and holds files, but without a domain there is no
    // name to keep them under.
    refresh_domain_files(other, json_value(R"({"D": {}})"), request_variables("", root("D").string()));
    EXPECT_TRUE(other.empty());
    EXPECT_FALSE(other.domain_hash("D").has_value());
}

}  // namespace
}  // namespace OrvixLua::Testing
