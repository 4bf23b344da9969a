#pragma once

// The userdata "luaL_Message": scripts read events and messages through it. It owns one heap Event.

#include <lua.hpp>

#include "OrvixSrvExt.h"

namespace OrvixSrv {

// Pushes a "luaL_Message" whose slot is still empty; the caller puts an Event made with new into it, which
// the userdata then owns. Making the userdata may raise, so the caller holds nothing with a destructor yet.
Event** push_event_slot(lua_State* state);
// An event node: with a registered owner a copy whose name is the owner's localized text of a Message
// or Alarm payload; without an owner nil. Raises only before it holds anything with a destructor.
void push_event_for_owner(lua_State* state, ConstValueRef node);

}  // namespace OrvixSrv
