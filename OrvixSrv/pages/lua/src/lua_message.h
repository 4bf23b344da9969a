#pragma once

// The userdata "luaL_Message": scripts read events and messages through it. It owns one heap Event.

#include <lua.hpp>

#include "OrvixSrvExt.h"

namespace OrvixSrv {

// Takes ownership of event (allocated with new) and pushes a "luaL_Message" over it.
void push_event(lua_State* state, Event* event);
// An event node: with a registered owner a copy whose name is the owner's localized text of a Message
// or Alarm payload; without an owner nil.
void push_event_for_owner(lua_State* state, ConstValueRef node);

}  // namespace OrvixSrv
