#pragma once

// Lua access to Value trees: the userdata "luaL_Value" (a handle on one node), its full and light
// metatables, the conversion of nodes into Lua values, and the creation of the states that carry them.
//
// A handle does not keep a pointer to its node. A child handle finds its node again from its parent on every
// use, by the member name or index it was reached under, so an insertion that moves the nodes of a map or
// vector never leaves a handle pointing at freed memory. Every handle below a root is listed in that root;
// when a node is removed or replaced through any handle of the tree, the handles at and below it are marked
// detached and read as no node from then on.

#include <lua.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/value_types.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv {

// The member name or vector index under which a child handle was reached.
struct LuaValueStep {
    bool is_index = false;
    uint64_t index = 0;
    std::string key;  // the exact member name looked up (already decoded)
};

struct LuaValueHandle {
    LuaValueHandle* parent = nullptr;
    bool has_parent = false;
    Value* owned = nullptr;  // the value the handle owns, kept in the same block as the record
    ValueRef node;           // roots only: the node the root stands for; children resolve through the parent
    uint64_t count = 0;
    std::string name;
    ValueType cached_type = ValueType::Null;
    bool cached_type_valid = false;

    LuaValueStep step;                     // children only
    bool detached = false;                 // its node was removed or replaced through another handle
    LuaValueHandle* root = nullptr;        // the handle whose node this one is found from (itself for a root)
    std::vector<LuaValueHandle*> members;  // roots only: every live handle found from this root
    uint64_t epoch = 0;                    // roots only: counts the changes that moved or freed members

    // The node now, or an unbound reference when it no longer exists.
    ValueRef resolve() const noexcept;
};

// A node with named members (a Map or a Struct); false for an unbound reference.
inline bool is_object_node(ConstValueRef node) { return node.bound() && is_object_type(node.type()); }

// Registry names of the metatables.
inline constexpr char kValueMetatable[] = "luaL_Value";
inline constexpr char kMessageMetatable[] = "luaL_Message";
inline constexpr char kMapIteratorMetatable[] = "luaL_MapIterator";

// push_value flag: the handle takes the caller's value (which is left Null) instead of referring to it.
inline constexpr int kPushOwn = 2;

// A new state with every standard library, "lfs", "OrvixSrv" (opener, or a loader giving nothing when
// opener is null) and "rings" preloaded, and the Message and Value metatables registered (the light
// Value table when light is true). opener is registered as it is given, so a function with C++ of its own
// comes wrapped (guarded<F>, lua_guard.h). The caller closes the state with close_lua_state; state_out is null
// when no state could be made.
void create_lua_state(lua_State** state_out, lua_CFunction opener, bool light);

// The Message and Value bindings of a state made elsewhere.
void register_message_binding(lua_State* state);
void register_value_binding(lua_State* state, bool light);

// Pushes the two upvalues that let the functions of the binding reach the Value metatable at index
// directly (see luaL_setfuncs) and returns their number. Functions registered with them must not use
// their first two upvalues for anything else.
int push_binding_upvalues(lua_State* state, int metatable);

// A handle on value (with kPushOwn it takes the value, leaving the caller's Null); a parent is only kept
// alive by it, the handle stands on value's own node. push_value and push_taken serve callers that hold C++
// objects: they never raise a Lua error, and throw LuaErrorPending (lua_guard.h) or std::bad_alloc instead.
int push_value(lua_State* state, Value& value, LuaValueHandle* parent, std::string_view name, int flags);
// A new root handle owning what source held; source is left Null. The same as push_value with kPushOwn of
// a Value taken out of source, without the moves in between.
int push_taken(lua_State* state, ValueRef source);
// count handles without a value, made in one protected call, for a caller that gives each its value later
// with take_into: a loop that makes a handle per step saves a protected call per handle. The finalizer skips
// a handle that never got its value. Throws LuaErrorPending where the plain pushes would have raised.
void push_empty_slots(lua_State* state, int count);
// The handle at index, made by push_empty_slots and not yet given a value, becomes the owner of what source
// held; source is left Null. Never raises; throws std::bad_alloc before it changes anything.
void take_into(lua_State* state, int index, ValueRef source);
// The pushes below may raise a Lua error, so their caller holds nothing with a destructor; they throw
// std::bad_alloc when the record of a handle cannot be made.
//
// A handle on node, not owned: a root on node when parent is null; otherwise node is the parent's member or
// element under name, and the handle finds it again by that name (decimal for a vector) on every use.
void push_child_handle(lua_State* state, ValueRef node, LuaValueHandle* parent, std::string_view name);
// Scalars as plain Lua values, every other node as a root handle referring into a value the caller owns.
void push_plain_or_handle(lua_State* state, ValueRef node, std::string_view name);
// Exactly one Lua value for node; handle becomes the parent of the child handles it makes.
void to_lua(lua_State* state, ValueRef node, LuaValueHandle* handle);

// The handle of a "luaL_Value" argument; raises the Lua argument error for anything else.
LuaValueHandle* check_value_handle(lua_State* state, int index);
// The handle when the value at index is a "luaL_Value" userdata, else null (never raises).
LuaValueHandle* test_value_handle(lua_State* state, int index);

}  // namespace OrvixSrv
