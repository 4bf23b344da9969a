// `require` through the script file cache on a bare Lua state: which cached file a module name finds, how
// the source is read, and what a failure leaves on the stack.

#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>
#include <vector>

#include "fake_script_runtime.h"
#include "lua_test_files.h"
#include "module_loader.h"
#include "script_file_cache.h"

namespace OrvixLua::Testing {
namespace {

using OrvixSrv::ErrorValue;
using OrvixSrv::File::FileContent;

// Drives the module loader with files stored in a ScriptFileCache, without a server. Lua calls a
// loader with nothing but its state, so the fixture publishes its cache through this pointer and
// tested_loader picks it up there. Tests store sources by path, call require_module and read the
// module's value or the error message from the top of the stack. A Lua state remembers the modules
// it has loaded, while the cache outlives the state, so tests that need a second lookup open a new
// state on the same cache. The last test needs no cache and checks the stack dump by its printed
// text.
ScriptFileCache* tested_cache = nullptr;

// Has the signature Lua expects of a C function: the returned int is the number of results left on
// the stack. It may run only while a fixture exists, since the pointer is null otherwise.
int tested_loader(lua_State* state) { return cache_loader_for(state, *tested_cache); }

// size has to match data. Copying by iterators keeps zero bytes, which the bytecode test relies
// on.
FileContent file_of(std::string const& text) {
    FileContent file;
    file.data.assign(text.begin(), text.end());
    file.size = file.data.size();
    return file;
}

class ModuleLoaderTest : public ::testing::Test {
protected:
    // The cache member is already constructed when this body runs, so its address can be published
    // before the state that will use it is opened.
    ModuleLoaderTest() {
        fake_runtime().reset();
        tested_cache = &cache;
        state = luaL_newstate();
        luaL_openlibs(state);
    }
    // Closes the state while the cache can still be reached, as closing may run Lua finalizers.
    // The cache itself is destroyed after this body.
    ~ModuleLoaderTest() override {
        lua_close(state);
        tested_cache = nullptr;
        fake_runtime().reset();
    }

    void store(std::string const& name, std::string const& text) { cache.store(name, file_of(text)); }

    // The module's value as a text, or the error message after "error: ".
    std::string require_text(char const* module) {
        // Either outcome leaves one value on the stack, the module's value or the message, so a
        // single pop balances it. The text is copied before the pop because Lua may free the
        // string afterwards. A value that is neither string nor number is reported by its type
        // name, such as "table".
        ErrorValue const result = require_module(state, module, &tested_loader);
        std::string const text = lua_isstring(state, -1) ? lua_tostring(state, -1) : luaL_typename(state, -1);
        lua_pop(state, 1);
        return result == ErrorValue::SUCCESS ? text : "error: " + text;
    }

    // Runs a chunk in the state and answers its one result as a text.
    std::string run(char const* code) {
        // The chunk must return exactly one value: with none, the code below would read and pop
        // something that is not the chunk's, and with several, the rest would stay on the stack.
        if (luaL_dostring(state, code) != LUA_OK) {
            std::string const message = lua_tostring(state, -1);
            lua_pop(state, 1);
            return "error: " + message;
        }
        std::string const text = lua_isstring(state, -1) ? lua_tostring(state, -1) : luaL_typename(state, -1);
        lua_pop(state, 1);
        return text;
    }

    ScriptFileCache cache;
    lua_State* state = nullptr;
};

// Each name is stored in several places with different texts, so the answer tells which file was
// found. For "m" in domain D the file D/m.lua wins over m.lua, while domain E has no such file and
// falls back to the root. For "o", which is missing at the root, cgilua/ wins over wsapi/ and
// lua/.
TEST_F(ModuleLoaderTest, a_module_name_finds_the_file_it_names_by_the_rules_of_the_search) {
    store("m.lua", "return 'root m'");
    store("D/m.lua", "return 'D m'");
    store("a/b.lua", "return 'archive a.b'");
    store("D/b.lua", "return 'D b'");
    store("z.lua", "");
    store("wsapi/z.lua", "return 'wsapi z'");
    store("D/e.lua", "");
    store("e.lua", "return 'root e'");
    store("cgilua/o.lua", "return 'cgilua o'");
    store("wsapi/o.lua", "return 'wsapi o'");
    store("lua/o.lua", "return 'lua o'");
    store("lua/p.lua", "return 'lua p'");
    // The three bytes EF BB BF are the UTF-8 byte order mark, which Lua's compiler rejects in a
    // buffer, so the loader has to drop them. The last escape ends before "return" because r is no
    // hex digit.
    store("bom.lua", "\xEF\xBB\xBFreturn 'without the mark'");
    store("crlf.lua", "local x = 'crlf'\r\nreturn x\r\n");

    struct Case {
        char const* module;
        char const* domain;  // null: the state belongs to no request
        char const* expected;
    };
    Case const cases[] = {
        {"m", "D", "D m"},
        {"m", "E", "root m"},
        {"m", nullptr, "root m"},
        // A domain's files are cached without subfolders, so a dotted name never finds one.
        {"a.b", "D", "archive a.b"},
        // An empty file counts as missing, in the domain and at the root.
        {"z", nullptr, "wsapi z"},
        {"e", "D", "root e"},
        {"o", nullptr, "cgilua o"},
        {"p", nullptr, "lua p"},
        {"bom", nullptr, "without the mark"},
        {"crlf", nullptr, "crlf"},
        {"absent", "D", "error: module 'absent' not found"},
    };
    for (Case const& c : cases) {
        // A new state for each case, because require answers a repeated name from package.loaded:
        // the second "m" would still give 'D m' without any search.
        lua_close(state);
        state = luaL_newstate();
        luaL_openlibs(state);
        if (c.domain != nullptr) fake_runtime().set_state_domain(state, c.domain);
        std::string const answered = require_text(c.module);
        // Only the start is compared, as Lua appends details of the search to the message.
        if (std::string(c.expected).starts_with("error: ")) {
            EXPECT_TRUE(answered.starts_with(c.expected)) << c.module << ": " << answered;
        } else {
            EXPECT_EQ(answered, c.expected) << c.module << " in " << (c.domain ? c.domain : "no domain");
        }
        // Drops the domain set for this state, so a following case without a domain does not
        // inherit it.
        fake_runtime().reset();
    }
}

TEST_F(ModuleLoaderTest, the_shipped_modules_load_from_a_packed_data_archive) {
    ScratchDirectory directory;
    ASSERT_TRUE(directory.valid());
    // The modules travel the whole way here: packed into OrvixSrv.dat, found through
    // CONFIG_DIRECTORY and read into the cache by load_data_archive.
    write_archive(directory / "OrvixSrv.dat", shipped_lua_files());
    OrvixSrv::Value variables;
    variables.ensure_object().insert("CONFIG_DIRECTORY", OrvixSrv::Value(directory.path().c_str()));
    load_data_archive(cache, variables);

    ASSERT_EQ(require_module(state, "wsapi.common", &tested_loader), ErrorValue::SUCCESS);
    ASSERT_TRUE(lua_istable(state, -1));
    // Takes the module's table off the stack and gives it a global name, so the chunks passed to
    // run can reach it.
    lua_setglobal(state, "common");
    EXPECT_EQ(run("return type(common.body_iterator)"), "function");
    // The plus sign in a query stands for a space, so b=x+y reads as "x y"; the repeated key a
    // must not disturb it.
    EXPECT_EQ(run("return common.parse_query('a=1&b=x+y&a=2').b"), "x y");

    ASSERT_EQ(require_module(state, "wsapi.hmisrv", &tested_loader), ErrorValue::SUCCESS);
    ASSERT_TRUE(lua_istable(state, -1));
    lua_setglobal(state, "hmisrv");
    EXPECT_EQ(run("return type(hmisrv.run)"), "function");
}

// The searcher sits behind the preload table, so a preloaded module is not looked for in the cache.
TEST_F(ModuleLoaderTest, the_cache_is_searched_after_the_preload_table) {
    store("pre.lua", "return 'from the cache'");
    ASSERT_EQ(run("package.preload['pre'] = function() return 'preloaded' end return 'set'"), "set");
    EXPECT_EQ(require_text("pre"), "preloaded");
    // Lua counts searchers from 1 and the preload searcher holds the first slot, so slot 2 is the
    // next to be asked. This is checked after require_text, whose require_module call receives the
    // loader.
    EXPECT_EQ(run("return tostring(package.searchers[2] == cache_loader)"), "true");
}

TEST_F(ModuleLoaderTest, require_that_is_not_a_function_leaves_its_message) {
    store("m.lua", "return 'm'");
    // Scripts can overwrite the global require, so require_module has to check its type and report
    // LUA_EXEC with a message and not call the number.
    ASSERT_EQ(run("require = 42 return 'replaced'"), "replaced");
    EXPECT_EQ(require_module(state, "m", &tested_loader), ErrorValue::LUA_EXEC);
    ASSERT_TRUE(lua_isstring(state, -1));
    EXPECT_STREQ(lua_tostring(state, -1), "Lua require is not a function");
    lua_pop(state, 1);
}

TEST_F(ModuleLoaderTest, a_module_that_raises_leaves_its_error_message) {
    // Level 0 keeps Lua from putting a file and line before the message, so the text can be
    // compared in full.
    store("raises.lua", "error('module failed', 0)");
    EXPECT_EQ(require_text("raises"), "error: module failed");
}

// A source is text: the compiler's message goes to standard output and the module counts as not found.
TEST_F(ModuleLoaderTest, a_source_that_does_not_compile_or_is_bytecode_is_not_found) {
    store("broken.lua", "return (");
    ASSERT_EQ(run("return 'x'"), "x");
    ASSERT_EQ(luaL_dostring(state, "return string.dump(function() return 'bytecode' end)"), LUA_OK);
    size_t length = 0;
    // The length is needed because bytecode contains zero bytes. The pointer is good only while
    // the string is on the stack, so the file is stored before the pop.
    char const* const dumped = lua_tolstring(state, -1, &length);
    store("binary.lua", std::string(dumped, length));
    lua_pop(state, 1);

    for (char const* module : {"broken", "binary"}) {
        ::testing::internal::CaptureStdout();
        std::string const answered = require_text(module);
        std::string const printed = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(answered.starts_with(std::string("error: module '") + module + "' not found")) << answered;
        // The dump begins with the number of stack values, then slot 1 with its type; the message
        // itself follows the quote and is not compared.
        EXPECT_TRUE(printed.starts_with("total in stack 1\n1 string: '")) << printed;
    }
}

// The bytecode of a file goes when the file is stored again, so the next state loads the new source.
TEST_F(ModuleLoaderTest, a_file_stored_again_replaces_its_compiled_module) {
    store("v.lua", "return 'first'");
    EXPECT_EQ(require_text("v"), "first");
    lua_close(state);
    state = luaL_newstate();
    luaL_openlibs(state);
    // The second state has to load the module again, this time from a cache that has already
    // served it.
    EXPECT_EQ(require_text("v"), "first");

    store("v.lua", "return 'second'");
    // The open state would go on answering 'first' from its own package.loaded, so the new source
    // is visible only to a new state.
    lua_close(state);
    state = luaL_newstate();
    luaL_openlibs(state);
    EXPECT_EQ(require_text("v"), "second");
}

TEST_F(ModuleLoaderTest, the_loader_takes_a_number_as_its_name_and_refuses_other_types) {
    store("12.lua", "return 'twelve'");
    lua_pushcfunction(state, &tested_loader);
    lua_setglobal(state, "loader");
    // The loader returns the compiled chunk without running it, hence the second pair of
    // parentheses. The number 12 becomes the name "12" and finds 12.lua.
    EXPECT_EQ(run("return loader(12)()"), "twelve");
    EXPECT_TRUE(run("local ok, message = pcall(loader, {}) return message").ends_with("(string expected, got table)"));
    // A name without a file gives no results at all, not an error, which leaves the decision to
    // require.
    EXPECT_EQ(run("return select('#', loader('none'))"), "0");
}

TEST(LuaStackDump, values_are_written_by_type_with_tables_only_at_the_top_level) {
    lua_State* const state = luaL_newstate();
    lua_pushboolean(state, 1);
    lua_pushnumber(state, 2.5);
    lua_pushstring(state, "text");
    lua_newtable(state);
    lua_pushstring(state, "value");
    // With the value on top, the table is at -2; setting the field pops the value, so the table is
    // left on top as slot 4.
    lua_setfield(state, -2, "key");
    lua_pushnil(state);
    ::testing::internal::CaptureStdout();
    for (int slot = 1; slot <= 5; ++slot) dump_lua_value(state, slot, true);
    // With false the table in slot 4 prints nothing, so the expected text ends with slot 5. With
    // true it printed the value, a tab, the key and a newline. The table has one entry because Lua
    // does not define the order in which several would come.
    dump_lua_value(state, 4, false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "1 boolean true 2 number: 2.5 3 string: 'text' 4 string: 'value' \tstring: 'key' \n5 nil ");
    lua_close(state);
}

}  // namespace
}  // namespace OrvixLua::Testing
