/*
 * Lets Lua scripts read one event through a userdata whose block holds a single Event pointer.
 * push_event wraps an event it is handed, push_event_for_owner first builds a copy with a
 * localized name, and the script methods fetch the pointer back through check_event. Domain, raise
 * time and severity come from a Message payload where there is one. register_message_binding has
 * to run on a state before events are pushed there, because the type check rests on the metatable
 * it creates.
 */
#include "lua_message.h"

#include <string>

#include "Helper/text_escapes.h"
#include "lua_handler.h"
#include "lua_state_registry.h"
#include "lua_value.h"

namespace OrvixSrv {

namespace {

// Raises a Lua error when argument 1 is another kind of value. The result is null once __gc has
// run on the userdata, so callers test it before use. The stack slot for their one result is
// reserved here as well.
Event* check_event(lua_State* state) {
    auto** slot = static_cast<Event**>(luaL_checkudata(state, 1, kMessageMetatable));
    luaL_checkstack(state, 1, nullptr);
    return *slot;
}

// The message of an event whose payload is one; unbound otherwise.
ConstMessageView message_of(Event const* event) {
    if (event == nullptr) return {};
    ConstValueRef const payload = event->payload();
    if (payload.type() != ValueType::Message) return {};
    return payload.get_message();
}

double milliseconds(Timestamp const& time) { return static_cast<double>(time.milliseconds()); }

int message_name(lua_State* state) {
    Event* event = check_event(state);
    lua_pushstring(state, event != nullptr ? event->name() : "");
    return 1;
}

// The domain of a Message payload wins over the event's own.
int message_domain(lua_State* state) {
    Event* event = check_event(state);
    ConstMessageView const message = message_of(event);
    if (message.bound()) {
        lua_pushstring(state, message.domain());
    } else {
        lua_pushstring(state, event != nullptr ? event->domain() : "");
    }
    return 1;
}

int message_session_id(lua_State* state) {
    Event* event = check_event(state);
    lua_pushstring(state, event != nullptr ? static_cast<Event const*>(event)->session().id() : "");
    return 1;
}

int message_time_raised(lua_State* state) {
    Event* event = check_event(state);
    ConstMessageView const message = message_of(event);
    if (message.bound()) {
        lua_pushnumber(state, milliseconds(message.time_raised()));
    } else {
        lua_pushnil(state);
    }
    return 1;
}

int message_time_received(lua_State* state) {
    Event* event = check_event(state);
    lua_pushnumber(state, event != nullptr ? milliseconds(event->time_received()) : 0.0);
    return 1;
}

// Without a Message payload, so for an Alarm too, the severity is 1.
int message_severity(lua_State* state) {
    Event* event = check_event(state);
    ConstMessageView const message = message_of(event);
    lua_pushnumber(state, message.bound() ? static_cast<double>(message.severity()) : 1.0);
    return 1;
}

int message_gc(lua_State* state) {
    auto** slot = static_cast<Event**>(luaL_checkudata(state, 1, kMessageMetatable));
    // Scripts can call __gc themselves, as it is reachable through __index; the nulled slot makes
    // a second run delete nothing.
    delete *slot;
    *slot = nullptr;
    return 0;
}

luaL_Reg const kMessageMethods[] = {
    {"name", message_name},
    {"domain", message_domain},
    {"sessionId", message_session_id},
    {"timeRaised", message_time_raised},
    {"timeReceived", message_time_received},
    {"severity", message_severity},
    {"__gc", message_gc},
    {nullptr, nullptr},
};

}  // namespace

void register_message_binding(lua_State* state) {
    luaL_newmetatable(state, kMessageMetatable);
    luaL_setfuncs(state, kMessageMethods, 0);
    // The metatable is its own __index, so event:name() finds its function in it; the global
    // "Message" is this same table.
    lua_pushvalue(state, -1);
    lua_setfield(state, -2, "__index");
    lua_setglobal(state, "Message");
}

void push_event(lua_State* state, Event* event) {
    auto** slot = static_cast<Event**>(lua_newuserdatauv(state, sizeof(Event*), 1));
    *slot = event;
    // The slot is filled before this call: from here on __gc deletes whatever pointer it holds.
    luaL_setmetatable(state, kMessageMetatable);
}

void push_event_for_owner(lua_State* state, ConstValueRef node) {
    std::shared_ptr<OrvixLua::LuaHandler> const owner = OrvixLua::LuaStateRegistry::instance().find(state);
    if (!owner) {
        lua_pushnil(state);
        return;
    }
    auto* event = new Event(node.get_event());
    ConstValueRef const payload = event->payload();
    IOrvixSrvExtHost* host = owner->host();
    // Without a host, or with a payload of another type, the copy keeps the name it came with.
    if (host != nullptr) {
        if (payload.type() == ValueType::Message) {
            ConstMessageView view = payload.get_message();
            String const text = host->localize(owner->context(), &view);
            event->set_name(Encoding::html_escape_numeric(text.name()).c_str());
        } else if (payload.type() == ValueType::Alarm) {
            ConstAlarmView view = payload.get_alarm();
            String const text = host->localize(owner->context(), &view);
            event->set_name(Encoding::html_escape_numeric(text.name()).c_str());
        }
    }
    push_event(state, event);
}

}  // namespace OrvixSrv
