// The runtime owner of one request: its state's libraries and modules, the request environment, require
// through the cache loader, and the body reader that needs its registration.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lua/lua_handler.h"
#include "lua/lua_state_registry.h"
#include "lua/orvix_module.h"
#include "lua_test_state.h"
#include "recording_host.h"

namespace OrvixSrv::Testing {
namespace {

// The tests build handlers over a chosen set of request variables and ask their states questions
// through short scripts. For the environment, the handler pushes a table that becomes the global
// "env" before the script runs. Reading the body also needs a live Registration of the state, so
// tests that expect body text create one first. The last test calls require from C++ and takes the
// module or the error message from the top of the stack.
Value request_variables(bool with_config_directory) {
    Value variables;
    ObjectView object = variables.ensure_object();
    if (with_config_directory) object.insert("CONFIG_DIRECTORY", Value("/srv/config"));
    std::string const body = "a=1&b=2";
    // Stored as Binary because the body reader gives text only for a binary body; a test below
    // replaces it with plain text and gets an empty result.
    object.insert("POST_DATA", Value(Binary{body.size(), reinterpret_cast<uint8_t const*>(body.data())}));
    Value map;
    map.ensure_object().insert("k", Value("x"));
    object.insert("MAP", map);
    // 1 << 40 is 1099511627776, too large for 32 bits. It reaches Lua as a userdata, whereas the 5
    // of NUMBER arrives as a plain Lua integer.
    object.insert("BIG", Value(static_cast<long long>(1) << 40));
    object.insert("TEXT", Value("text"));
    object.insert("NUMBER", Value(5));
    return variables;
}

// A searcher that knows one module, "cached.mod", whose chunk returns the text "from the cache".
int fake_cache_loader(lua_State* state) {
    std::string const name = luaL_checkstring(state, 1);
    // With no result pushed, require takes this searcher as not knowing the name and ends in its
    // "not found" error.
    if (name != "cached.mod") return 0;
    static char const kChunk[] = "return 'from the cache'";
    // The size leaves out the literal's closing zero byte. The chunk is only loaded, not run:
    // require calls the returned function and takes its result as the module.
    luaL_loadbufferx(state, kChunk, sizeof(kChunk) - 1, "=cached", "t");
    return 1;
}

class Handler : public ::testing::Test {
protected:
    std::shared_ptr<OrvixLua::LuaHandler> make(Value const& variables) {
        ConstValueRef const node(variables);
        return std::make_shared<OrvixLua::LuaHandler>(&host_, &node, Context("OrvixLua"), true, open_orvix_module,
                                                      fake_cache_loader);
    }
    // The environment as the global "env".
    static std::string run_with_environment(OrvixLua::LuaHandler& handler, std::string const& code) {
        handler.push_environment();
        lua_setglobal(handler.state(), "env");
        return run_lua(handler.state(), code);
    }

    // A member of the fixture, so it outlives the handlers, which hold its address and are locals
    // of the tests.
    RecordingHost host_;
};

TEST_F(Handler, a_fresh_state_preloads_its_modules_and_bindings) {
    auto handler = make(Value());
    EXPECT_EQ(handler->internal_host(), nullptr) << "a host without the server-internal face";
    // Lua's require also gives true when a module's loader returns no value, so the "rings" case
    // shows only that the module is found.
    struct Case {
        char const* code;
        char const* expected;
    } const cases[] = {
        {"return require('rings')", "true"},
        {"return type(require('lfs').currentdir)", "function"},
        {"return type(require('OrvixSrv').html_escape)", "function"},
        {"return type(Value.new) .. type(Message.name)", "functionfunction"},
        {"return type(string.format) .. type(io.open) .. type(coroutine.create)", "functionfunctionfunction"},
    };
    for (auto const& c : cases) EXPECT_EQ(run_lua(handler->state(), c.code), c.expected) << c.code;
    EXPECT_TRUE(handler->html_errors());
    EXPECT_FALSE(handler->cancelled());
    EXPECT_NE(handler->schema_store(), nullptr);
}

TEST_F(Handler, the_environment_holds_the_variables_and_with_a_config_directory_its_objects) {
    Value const variables = request_variables(true);
    auto handler = make(variables);
    // The body reader finds its owner through the registry; without this line env.input.read would
    // return nothing.
    OrvixLua::LuaStateRegistry::Registration const registration(handler->state(), 3, handler);
    struct Case {
        char const* code;
        char const* expected;
    } const cases[] = {
        {"return env.TEXT .. ' ' .. math.type(env.NUMBER) .. env.NUMBER", "text integer5"},
        {"return type(env.MAP) .. ' ' .. type(env.BIG) .. ' ' .. type(env.POST_DATA)", "userdata userdata userdata"},
        {"return env.MAP:get('k'):value()", "x"},
        {"return env.CGILUA_CONF", "/srv/config"},
        {"return env.input.read(10) .. '|' .. env.input.read()", "a=1&b=2|a=1&b=2"},
        {"return env.error.write('first', 'last')", "last"},
        {"return select('#', env.error.write())", "0"},
    };
    // The body has 7 bytes, so read(10) gives all of it, and the read() after it gives the same
    // text again: reading does not use the body up. error.write hands back its last argument, and
    // with no arguments it returns no value at all.
    for (auto const& c : cases) EXPECT_EQ(run_with_environment(*handler, c.code), c.expected) << c.code;
}

TEST_F(Handler, without_a_config_directory_the_environment_is_the_variables_alone) {
    auto handler = make(request_variables(false));
    // The three absent entries show as "nil" each, run together with the TEXT variable that is
    // still there.
    EXPECT_EQ(run_with_environment(*handler, "return tostring(env.input) .. tostring(env.error) .. "
                                             "tostring(env.CGILUA_CONF) .. env.TEXT"),
              "nilnilniltext");
}

TEST_F(Handler, the_body_reader_gives_nothing_outside_a_registration_and_empty_text_without_a_binary_body) {
    auto handler = make(request_variables(true));
    // select('#') counts results, so "0" means that nothing was returned, not even a nil.
    EXPECT_EQ(run_with_environment(*handler, "return select('#', env.input.read())"), "0");
    Value variables = request_variables(true);
    variables["POST_DATA"] = "text, not binary";
    auto text_body = make(variables);
    // Registered this time, so the empty text can only come from the kind of the body; the
    // brackets make it visible.
    OrvixLua::LuaStateRegistry::Registration const registration(text_body->state(), 4, text_body);
    EXPECT_EQ(run_with_environment(*text_body, "return '[' .. env.input.read() .. ']'"), "[]");
}

TEST_F(Handler, require_asks_the_cache_loader_after_the_preload_table) {
    auto handler = make(Value());
    lua_State* state = handler->state();
    ASSERT_EQ(handler->require("cached.mod"), ErrorValue::SUCCESS);
    EXPECT_EQ(lua_text(state, -1), "from the cache");
    lua_pop(state, 1);
    ASSERT_EQ(handler->require("rings"), ErrorValue::SUCCESS);
    EXPECT_EQ(lua_text(state, -1), "true");
    lua_pop(state, 1);
    // On failure the error message lies where the module would be, so the caller pops one value in
    // either case. Only its beginning is compared, since Lua appends the places it searched.
    ASSERT_EQ(handler->require("no.such.module"), ErrorValue::LUA_EXEC);
    EXPECT_NE(lua_text(state, -1).find("module 'no.such.module' not found"), std::string::npos);
    lua_pop(state, 1);
    // The handler goes through the global "require", which a script can overwrite. Even
    // "cached.mod", loaded successfully above, is then refused.
    EXPECT_EQ(run_lua(state, "require = 5 return 0"), "0");
    ASSERT_EQ(handler->require("cached.mod"), ErrorValue::LUA_EXEC);
    EXPECT_EQ(lua_text(state, -1), "Lua require is not a function");
    lua_pop(state, 1);
}

}  // namespace
}  // namespace OrvixSrv::Testing
