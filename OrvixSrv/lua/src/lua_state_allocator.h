#pragma once

#include <lua.hpp>

#include <cstddef>

namespace OrvixSrv {

// A state whose small blocks (userdata, strings, tables, closures up to kLuaSmallBlockLimit bytes) come from
// free lists of its own. Scripts make and drop such blocks by the thousand, a handle for every value read,
// and the collector frees them in batches far larger than the C allocator's per-thread cache, so every one
// of them would otherwise take the allocator's slow path twice. A state is only ever used by one thread at
// a time, so its lists need no lock. Null when no state could be made.
lua_State* new_lua_state();

// Closes a state made by new_lua_state and gives its kept blocks back; a state made by luaL_newstate is
// only closed.
void close_lua_state(lua_State* state);

// A block from the state's allocator for a C++ record that lives and dies with the state's objects (a
// handle's record, freed by its userdata's finalizer): it comes from and goes back to the state's free
// lists. Null when there is no memory; give it back with the size it was taken with, through the same
// state (or a thread of it) before the state closes.
void* take_state_block(lua_State* state, std::size_t size) noexcept;
void give_state_block(lua_State* state, void* block, std::size_t size) noexcept;

// The collector counts only what Lua itself allocates, so a handle looks to it like the few bytes of its
// userdata while its record holds several times that: left alone, it lets thousands of dead handles pile
// up between cycles, far more than the free lists and the value library's block cache keep, and each new
// handle then goes to the C allocator for its record and its value's blocks. This tells the collector of
// the records taken since the last call as if Lua had allocated them, which may run a step of it and the
// finalizers due. Call it only where a Lua error may be raised; a stopped collector is left stopped.
void count_state_blocks(lua_State* state);

// Blocks of up to this many bytes are kept for reuse.
inline constexpr unsigned kLuaSmallBlockLimit = 256;

}  // namespace OrvixSrv
