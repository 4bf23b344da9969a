/*
 * Exposes server events to Lua scripts as userdata, each holding one pointer to a heap copy of an
 * Event. push_event_for_owner creates the userdata, then fills its slot with a copy whose name the
 * owner's host has localized. The methods fetch that pointer through check_event and read it by
 * way of small helpers that tolerate a null event or a payload that is no message. The userdata
 * owns the copy until message_gc deletes it. register_message_binding has to run on a state first,
 * since it creates the metatable that both the type check and the new userdata look up.
 */
#include "lua_message.h"

#include <memory>
#include <string>
#include <type_traits>

#include "Helper/text_escapes.h"
#include "lua/lua_guard.h"
#include "lua/lua_handler.h"
#include "lua/lua_state_registry.h"
#include "lua_value.h"

namespace OrvixSrv {

namespace {

// message_session_id pushes while it holds a view of the event's session, which a long jump may skip.
static_assert(std::is_trivially_destructible_v<ConstSessionView>);

// Raises a Lua error unless argument 1 is a userdata of this metatable. The result may be null, so
// callers test it; the one stack place reserved here covers the single value each method pushes.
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

// What the methods read of the message, each in a frame of its own, so that no view is held while they push.
char const* domain_of(Event const* event) {
    // The message's own domain wins over the event's; a null event gives an empty string.
    ConstMessageView const message = message_of(event);
    if (message.bound()) return message.domain();
    return event != nullptr ? event->domain() : "";
}

// On false, time is left untouched and the caller pushes nil instead of a number.
bool time_raised_of(Event const* event, double& time) {
    ConstMessageView const message = message_of(event);
    if (!message.bound()) return false;
    time = milliseconds(message.time_raised());
    return true;
}

// Without a message payload the severity is 1.0, which therefore also holds for alarms.
double severity_of(Event const* event) {
    ConstMessageView const message = message_of(event);
    return message.bound() ? static_cast<double>(message.severity()) : 1.0;
}

int message_name(lua_State* state) {
    Event* event = check_event(state);
    lua_pushstring(state, event != nullptr ? event->name() : "");
    return 1;
}

int message_domain(lua_State* state) {
    Event* event = check_event(state);
    lua_pushstring(state, domain_of(event));
    return 1;
}

int message_session_id(lua_State* state) {
    Event* event = check_event(state);
    lua_pushstring(state, event != nullptr ? static_cast<Event const*>(event)->session().id() : "");
    return 1;
}

int message_time_raised(lua_State* state) {
    Event* event = check_event(state);
    double time = 0;
    if (time_raised_of(event, time)) {
        lua_pushnumber(state, time);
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

int message_severity(lua_State* state) {
    Event* event = check_event(state);
    lua_pushnumber(state, severity_of(event));
    return 1;
}

int message_gc(lua_State* state) {
    auto** slot = static_cast<Event**>(luaL_checkudata(state, 1, kMessageMetatable));
    // Clearing the slot after the delete turns a second call into a no-op, as scripts can reach
    // "__gc" by name through "__index".
    delete *slot;
    *slot = nullptr;
    return 0;
}

luaL_Reg const kMessageMethods[] = {
    {"name", guarded<message_name>},
    {"domain", guarded<message_domain>},
    {"sessionId", guarded<message_session_id>},
    {"timeRaised", guarded<message_time_raised>},
    {"timeReceived", guarded<message_time_received>},
    {"severity", guarded<message_severity>},
    {"__gc", guarded<message_gc>},
    {nullptr, nullptr},
};

}  // namespace

void register_message_binding(lua_State* state) {
    luaL_newmetatable(state, kMessageMetatable);
    luaL_setfuncs(state, kMessageMethods, 0);
    // The metatable serves as its own "__index", so event:name() finds the methods in it. The copy
    // is consumed here and the original by lua_setglobal, leaving the stack as it was.
    lua_pushvalue(state, -1);
    lua_setfield(state, -2, "__index");
    lua_setglobal(state, "Message");
}

Event** push_event_slot(lua_State* state) {
    auto** slot = static_cast<Event**>(lua_newuserdatauv(state, sizeof(Event*), 1));
    *slot = nullptr;
    // The slot must be null before this: from here on the collector may run message_gc, which
    // deletes whatever the slot holds.
    luaL_setmetatable(state, kMessageMetatable);
    return slot;
}

namespace {

// The owner's copy of the event for the slot, its name localized; null without an owner.
Event* localized_event(lua_State* state, ConstValueRef node) {
    std::shared_ptr<OrvixLua::LuaHandler> const owner = OrvixLua::LuaStateRegistry::instance().find(state);
    if (!owner) return nullptr;
    // The unique_ptr frees the copy if localization throws; release() hands it to the caller's
    // slot.
    auto event = std::make_unique<Event>(node.get_event());
    ConstValueRef const payload = event->payload();
    IOrvixSrvExtHost* host = owner->host();
    if (host != nullptr) {
        // Other payload types, or an owner without a host, keep the event's original name.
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
    return event.release();
}

}  // namespace

void push_event_for_owner(lua_State* state, ConstValueRef node) {
    // The userdata first: the owner and the texts of the copy exist only while nothing raises.
    Event** const slot = push_event_slot(state);
    *slot = localized_event(state, node);
    // The nil takes the userdata's place, [userdata, nil] becoming [nil], so exactly one value is
    // left either way.
    if (*slot == nullptr) {
        lua_pushnil(state);
        lua_replace(state, -2);
    }
}

}  // namespace OrvixSrv
