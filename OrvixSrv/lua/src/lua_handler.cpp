#include "lua/lua_handler.h"

#include <utility>

#include "WebSrv/internal_host.h"
#include "lua/lua_guard.h"
#include "lua/lua_require.h"
#include "lua/lua_state_registry.h"
#include "lua_state_allocator.h"
#include "lua_value.h"
#include "objects/json_schema_storage.h"

namespace OrvixLua {

using namespace OrvixSrv;

namespace {

// The state's extra space holds the owner's cancelled flag, so the hook reads it without a lock.
std::atomic<bool>*& cancel_flag_of(lua_State* state) {
    return *static_cast<std::atomic<bool>**>(lua_getextraspace(state));
}

// Runs in the state's own thread every kCancelCheckInstructions instructions. Once the flag is set it
// raises "Canceled" and from then on checks at every instruction, so a script that catches the error with
// its own protected call cannot execute another instruction either.
void cancel_hook(lua_State* state, lua_Debug* debug) {
    if (debug->event != LUA_HOOKCOUNT) return;
    std::atomic<bool>* flag = cancel_flag_of(state);
    if (flag == nullptr || !flag->load(std::memory_order_relaxed)) return;
    lua_sethook(state, cancel_hook, LUA_MASKCOUNT, 1);
    luaL_error(state, "Canceled");
}

// The whole request body on every call; arguments are ignored.
int read_post_data(lua_State* state) {
    // The body lies in the owner's variables, which live as long as the state: the owner is let go before
    // the push, which may raise.
    BinaryView bytes{};
    {
        std::shared_ptr<LuaHandler> const owner = LuaStateRegistry::instance().find(state);
        if (!owner) return 0;
        ConstValueRef const body = ConstValueRef(owner->variables())["POST_DATA"];
        if (body.bound() && body.type() == ValueType::Binary) bytes = body.binary_view();
    }
    luaL_checkstack(state, 1, nullptr);
    lua_pushlstring(state, reinterpret_cast<char const*>(bytes.data), static_cast<std::size_t>(bytes.size));
    return 1;
}

// Scripts write diagnostics to the error stream of their environment; the server shows none of it.
int discard_error_output(lua_State* state) { return lua_gettop(state) > 0 ? 1 : 0; }

}  // namespace

LuaHandler::LuaHandler(IOrvixSrvExtHost* host, ConstValueRef const* variables, Context const& context, bool html_errors,
                       lua_CFunction opener, lua_CFunction cache_loader)
    : host_(host), internal_host_(dynamic_cast<IInternalHost*>(host)), context_(context), html_errors_(html_errors),
      cache_loader_(cache_loader) {
    create_lua_state(&state_, opener, false);
    if (state_ != nullptr) {
        cancel_flag_of(state_) = &cancelled_;
        lua_sethook(state_, cancel_hook, LUA_MASKCOUNT, kCancelCheckInstructions);
    }
    if (variables != nullptr) variables_.set(*variables);
    schema_store_ = std::make_shared<JsonSchemaStorage>();
}

LuaHandler::~LuaHandler() {
    // The finalizers of the state's userdata run while the owner still exists.
    close_lua_state(state_);
    state_ = nullptr;
}

ErrorValue LuaHandler::exec(Command& command) {
    if (host_ == nullptr) return ErrorValue::UNEXPECTED;
    // The host only reads the Context for the length of the call, so the owner's own serves as the copy.
    ErrorValue const called = host_->exec(context_, &command);
    if (called != ErrorValue::SUCCESS) return called;
    ErrorValue const result = command.result();
    if (result == ErrorValue::EXTENSION && command.extension_result() != 0) {
        return static_cast<ErrorValue>(command.extension_result());
    }
    return result;
}

std::string LuaHandler::localize(char const* domain, char const* name, std::optional<std::string> const& p0,
                                 std::optional<std::string> const& p1, std::optional<std::string> const& p2) {
    if (host_ == nullptr) return name;
    Message message;
    message.set_name(name);
    message.set_domain(domain);
    std::optional<std::string> const* parameters[] = {&p0, &p1, &p2};
    char const* const keys[] = {"0", "1", "2"};
    for (int i = 0; i < 3; ++i) {
        if (parameters[i]->has_value()) {
            message.parameters().ensure_object().insert(keys[i], Value(std::string_view(**parameters[i])));
        }
    }
    String const text = host_->localize(context_, &message);
    return text.name();
}

void LuaHandler::push_environment() {
    lua_State* state = state_;
    if (state == nullptr) return;
    luaL_checkstack(state, 4, nullptr);
    lua_newtable(state);
    ValueRef variables(variables_);
    ValueType const type = variables.type();
    if (type == ValueType::Map || type == ValueType::Struct) {
        ObjectView object = variables.get_object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            push_plain_or_handle(state, *it, {});
            lua_setfield(state, -2, it.name());
        }
    }
    ConstValueRef const directory = ConstValueRef(variables_)["CONFIG_DIRECTORY"];
    if (directory.bound() && directory.type() == ValueType::String) {
        lua_pushstring(state, directory.get_string());
        lua_setfield(state, -2, "CGILUA_CONF");
        lua_newtable(state);
        lua_pushcfunction(state, guarded<discard_error_output>);
        lua_setfield(state, -2, "write");
        lua_setfield(state, -2, "error");
        lua_newtable(state);
        lua_pushcfunction(state, guarded<read_post_data>);
        lua_setfield(state, -2, "read");
        lua_setfield(state, -2, "input");
    }
}

ErrorValue LuaHandler::require(char const* module_name) {
    lua_State* state = state_;
    if (state == nullptr) return ErrorValue::UNEXPECTED;
    return require_module(state, module_name, cache_loader_);
}

}  // namespace OrvixLua
