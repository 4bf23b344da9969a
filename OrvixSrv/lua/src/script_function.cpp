/*
 * Loads a Lua script, takes the table it returns as a module and calls one named function of it
 * with the elements of a vector. The outcome is reduced to an error value with a text, while the
 * function's own result stays on top of the stack for callers that need it. Loading, pushing the
 * arguments and calling each run so that a Lua error comes back as a status. The caller has to
 * pass an empty stack and clear it afterwards; the variant at the end does both by using a state
 * of its own.
 */
#include "lua/script_function.h"

#include <cstring>

#include "Helper/numbers.h"
#include "lua/lua_guard.h"
#include "lua/orvix_module.h"
#include "lua_state_allocator.h"
#include "lua_value.h"

namespace OrvixSrv {
namespace {

// The part of the source that a failure message quotes.
constexpr std::size_t kScriptExcerptLength = 200;

// Expects the error value on top of the stack and leaves it there. The text has the script name,
// the message and the start of the source, each on a new line; a value that is neither string nor
// number reads as "unexpected".
std::string failure_text(lua_State* state, LuaScript const& script) {
    std::string text = script.name;
    text += '\n';
    text += lua_isstring(state, -1) ? lua_tostring(state, -1) : "unexpected";
    text += '\n';
    text += script.source.substr(0, kScriptExcerptLength);
    return text;
}

struct ArgumentPush {
    ValueRef arguments;
    bool convert = false;
};

bool is_container_type(ValueType type) {
    return type == ValueType::Vector || type == ValueType::Map || type == ValueType::Struct;
}

// Runs in a protected call, so that a push that runs out of memory ends as a Lua error and not in the
// state's panic handler.
int push_arguments(lua_State* state) {
    ArgumentPush const& job = *static_cast<ArgumentPush const*>(lua_touserdata(state, 1));
    lua_pop(state, 1);
    uint64_t const count = job.arguments.type() == ValueType::Vector ? job.arguments.size() : 0;
    for (uint64_t index = 0; index < count; ++index) {
        ValueRef const element = job.arguments[index];
        // Containers are passed as handles even when conversion is asked for; only scalars become
        // plain Lua values.
        if (job.convert && !is_container_type(element.type())) {
            to_lua(state, element, nullptr);
        } else {
            push_child_handle(state, element, nullptr, "");
        }
    }
    return static_cast<int>(count);
}

ResultPair finish(ResultPair& result_out, ResultPair result) {
    result_out = result;
    return result;
}

}  // namespace

ResultPair run_script_function(ResultPair& result_out, lua_State* state, LuaScript const& script,
                               std::string const& function_name, ValueRef arguments, bool convert_arguments) {
    // Text only: a precompiled chunk is not checked by the loader and could break the state. The chunk is
    // named by its own source, as a plain string chunk is.
    char const* const source = script.source.c_str();
    if (luaL_loadbufferx(state, source, std::strlen(source), source, "t") != LUA_OK ||
        lua_pcall(state, 0, LUA_MULTRET, 0) != LUA_OK) {
        return finish(result_out, ResultPair(ErrorValue::SYNTAX, failure_text(state, script)));
    }
    // Gives the table test and failure_text a value to look at when the chunk returned nothing.
    if (lua_gettop(state) == 0) lua_pushnil(state);
    if (!lua_istable(state, -1)) return finish(result_out, ResultPair(ErrorValue::SYNTAX, failure_text(state, script)));
    lua_getfield(state, -1, function_name.c_str());
    if (!lua_isfunction(state, -1)) {
        lua_pop(state, 2);
        return finish(result_out, ResultPair(ErrorValue::LUA_EXEC, script.name + "::" + function_name));
    }
    // Counted by the same rule as in push_arguments: the call below asks for exactly this many
    // results, and Lua would pad with nil or drop values if the two differed.
    uint64_t const count = arguments.type() == ValueType::Vector ? arguments.size() : 0;
    // The limit is tested on the 64-bit count, before the cast to int could cut it. The two extra
    // slots hold the push function and its job pointer.
    if (count > static_cast<uint64_t>(LUAI_MAXSTACK) || !lua_checkstack(state, static_cast<int>(count) + 2)) {
        lua_pop(state, 1);
        return finish(result_out, ResultPair(ErrorValue::LUA_EXEC, script.name + "::" + function_name));
    }
    ArgumentPush job{arguments, convert_arguments};
    lua_pushcfunction(state, guarded<push_arguments>);
    lua_pushlightuserdata(state, &job);
    // The pushed values land right above the function as its arguments. With two of them the stack
    // goes from module, function, push function, job to module, function, first, second.
    if (lua_pcall(state, 1, static_cast<int>(count), 0) != LUA_OK) {
        // The text is built before the pops, which remove the message and the function.
        ResultPair const failed(ErrorValue::SYNTAX, failure_text(state, script));
        lua_pop(state, 2);
        return finish(result_out, failed);
    }
    if (lua_pcall(state, static_cast<int>(count), 1, 0) != LUA_OK) {
        return finish(result_out, ResultPair(ErrorValue::SYNTAX, failure_text(state, script)));
    }
    // Switches on the real type, so the string "5" is a success with that text, while the number 5
    // is taken as an error value.
    switch (lua_type(state, -1)) {
    case LUA_TNUMBER: {
        lua_Integer const code = lua_tointegerx(state, -1, nullptr);
        // Only the low 32 bits count: -1 becomes 4294967295.
        return finish(result_out, ResultPair(static_cast<ErrorValue>(static_cast<uint32_t>(code)),
                                             Strings::double_to_string(lua_tonumber(state, -1), 2, false)));
    }
    case LUA_TSTRING: {
        std::size_t length = 0;
        char const* const text = lua_tolstring(state, -1, &length);
        return finish(result_out, ResultPair(ErrorValue::SUCCESS, std::string(text, length)));
    }
    case LUA_TNIL: return finish(result_out, ResultPair(ErrorValue::SUCCESS, "nil"));
    default: return finish(result_out, ResultPair(ErrorValue::SUCCESS));
    }
}

}  // namespace OrvixSrv

namespace OrvixSrv {

ResultPair run_script_function_in_new_state(LuaScript const& script, std::string const& function_name,
                                            ValueRef arguments, bool convert_arguments) {
    lua_State* state = nullptr;
    create_lua_state(&state, open_orvix_module, false);
    if (state == nullptr) return ResultPair(ErrorValue::UNEXPECTED);
    ResultPair result;
    run_script_function(result, state, script, function_name, arguments, convert_arguments);
    // The result holds its own copy of the text, so it outlives the state. A returned table does
    // not; only the code is left of it.
    close_lua_state(state);
    return result;
}

}  // namespace OrvixSrv
