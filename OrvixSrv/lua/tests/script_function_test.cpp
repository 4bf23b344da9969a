// Calling one function of a script module: what each kind of result, failure and argument becomes.

#include <gtest/gtest.h>

#include <string>

#include "lua/script_function.h"
#include "lua_test_state.h"

namespace OrvixSrv::Testing {
namespace {

// One module source, the function to call in it, and the code and text expected from the call.
struct OutcomeCase {
    char const* source;
    char const* function;
    ErrorValue code;
    char const* text;
};

// A whole number becomes the code, with -1 wrapping to 0xFFFFFFFF, while 2.5 leaves the code at
// SUCCESS. Numbers are written with two decimals, so 5 gives "5.00". No result and nil both read
// "nil", but a table or a boolean gives an empty text. A field that is absent or not a function
// ends in LUA_EXEC with the module and function name as text.
TEST(RunScriptFunction, results_become_a_code_and_a_text) {
    OutcomeCase const cases[] = {
        {"return { f = function() return 5 end }", "f", static_cast<ErrorValue>(5), "5.00"},
        {"return { f = function() return 2.5 end }", "f", ErrorValue::SUCCESS, "2.50"},
        {"return { f = function() return 1 end }", "f", static_cast<ErrorValue>(1), "1.00"},
        {"return { f = function() return -1 end }", "f", static_cast<ErrorValue>(0xFFFFFFFFu), "-1.00"},
        {"return { f = function() return 'done' end }", "f", ErrorValue::SUCCESS, "done"},
        {"return { f = function() end }", "f", ErrorValue::SUCCESS, "nil"},
        {"return { f = function() return nil end }", "f", ErrorValue::SUCCESS, "nil"},
        {"return { f = function() return {} end }", "f", ErrorValue::SUCCESS, ""},
        {"return { f = function() return true end }", "f", ErrorValue::SUCCESS, ""},
        {"return { g = function() end }", "f", ErrorValue::LUA_EXEC, "name::f"},
        {"return { f = 5 }", "f", ErrorValue::LUA_EXEC, "name::f"},
    };
    for (OutcomeCase const& row : cases) {
        SCOPED_TRACE(row.source);
        // A new state for each row, since a call leaves values on the Lua stack.
        LuaState state;
        ResultPair written;
        // The outcome is delivered twice, through the first argument and as the return value, and
        // the checks below hold both to the same code and text. The empty ValueRef stands for a
        // call without arguments.
        ResultPair const result =
            run_script_function(written, state.get(), {"name", row.source}, row.function, ValueRef(), true);
        EXPECT_EQ(result.result(), row.code);
        EXPECT_STREQ(result.text(), row.text);
        EXPECT_EQ(written, result);
        EXPECT_STREQ(written.text(), row.text);
    }
}

TEST(RunScriptFunction, the_module_and_the_result_stay_on_the_stack) {
    LuaState state;
    ResultPair result;
    run_script_function(result, state.get(), {"name", "return { f = function() return 'r' end }"}, "f", ValueRef(),
                        true);
    // Index 1 is the module table and index 2 the function's result, so clearing the stack is left
    // to the caller. The checks below rely on this depth, hence the ASSERT.
    ASSERT_EQ(lua_gettop(state.get()), 2);
    EXPECT_TRUE(lua_istable(state.get(), 1));
    EXPECT_EQ(lua_text(state.get(), 2), "r");
    // A missing function takes the module off the stack with it.
    lua_settop(state.get(), 0);
    run_script_function(result, state.get(), {"name", "return {}"}, "f", ValueRef(), true);
    EXPECT_EQ(lua_gettop(state.get()), 0);
}

// The text has three parts separated by line feeds: script name, error, and at most 200 bytes of
// source. A module that returns a string has that string taken as the error; with no text to show,
// the error reads "unexpected".
TEST(RunScriptFunction, failures_name_the_script_the_error_and_the_start_of_the_source) {
    // The code before the filler is 49 characters long, so the message must end after 151 of the
    // 300 x characters. Level 0 keeps Lua from putting a position before "deep".
    std::string const long_source = "return { f = function() error('deep', 0) end } --" + std::string(300, 'x');
    struct FailureCase {
        std::string source;
        char const* middle;
    } const cases[] = {
        {"return {", "[string \"return {\"]:1: unexpected symbol near <eof>"},
        {"return 'a string'", "a string"},
        {"return", "unexpected"},
        {"error({})", "unexpected"},
        {long_source, "deep"},
    };
    for (FailureCase const& row : cases) {
        SCOPED_TRACE(row.source);
        LuaState state;
        ResultPair result;
        run_script_function(result, state.get(), {"name", row.source}, "f", ValueRef(), true);
        // An error raised inside the called function gives the same code as a source that does not
        // parse.
        EXPECT_EQ(result.result(), ErrorValue::SYNTAX);
        EXPECT_EQ(std::string(result.text()), "name\n" + std::string(row.middle) + "\n" + row.source.substr(0, 200));
    }
}

// The chunk comes from a source that would run and return 1, so the refusal can only be due to its
// binary form.
TEST(RunScriptFunction, a_precompiled_chunk_is_refused) {
    LuaState state;
    ASSERT_EQ(luaL_loadstring(state.get(), "return { f = function() return 1 end }"), LUA_OK);
    std::string bytes;
    // lua_dump hands over the bytes in pieces, which the writer appends to the string; returning 0
    // tells Lua to go on.
    lua_dump(
        state.get(),
        [](lua_State*, void const* data, std::size_t size, void* out) {
            static_cast<std::string*>(out)->append(static_cast<char const*>(data), size);
            return 0;
        },
        &bytes, 0);
    // Takes the compiled function off, so that the call starts on an empty stack.
    lua_settop(state.get(), 0);
    ResultPair result;
    run_script_function(result, state.get(), {"name", bytes}, "f", ValueRef(), true);
    EXPECT_EQ(result.result(), ErrorValue::SYNTAX);
}

TEST(RunScriptFunction, arguments_arrive_in_order_as_plain_values_or_handles) {
    Value arguments;
    arguments.ensure_vector() << Value("text") << Value(3) << Value(true);
    Value map;
    map.ensure_object().insert("k", Value("v"));
    arguments.get_vector() << ConstValueRef(map);
    // The script answers with the Lua types of its arguments joined by commas. Counting with
    // select('#', ...) includes nil arguments, and the extra parentheses keep just one of the
    // values that select returns.
    char const* const source = "return { f = function(...) local t = {} for i = 1, select('#', ...) do"
                               " t[#t + 1] = type((select(i, ...))) end return table.concat(t, ',') end }";
    struct ArgumentCase {
        bool convert;
        // With conversion, text, number and boolean arrive as plain Lua values while the map stays
        // a handle; without it, all four are handles.
        char const* expected;
    } const cases[] = {{true, "string,number,boolean,userdata"}, {false, "userdata,userdata,userdata,userdata"}};
    for (ArgumentCase const& row : cases) {
        SCOPED_TRACE(row.convert);
        LuaState state;
        ResultPair result;
        run_script_function(result, state.get(), {"name", source}, "f", arguments, row.convert);
        EXPECT_EQ(result, ErrorValue::SUCCESS);
        EXPECT_STREQ(result.text(), row.expected);
    }
}

// Conversion is on, yet the map arrives as a handle, so the script has to go through get and value
// to reach "1.2".
TEST(RunScriptFunction, a_handle_argument_reads_the_callers_node) {
    Value arguments;
    Value map;
    map.ensure_object().insert("version", Value("1.2"));
    arguments.ensure_vector() << ConstValueRef(map);
    LuaState state;
    ResultPair result;
    run_script_function(result, state.get(), {"name", "return { f = function(m) return m:get('version'):value() end }"},
                        "f", arguments, true);
    EXPECT_STREQ(result.text(), "1.2");
}

}  // namespace
}  // namespace OrvixSrv::Testing
