#pragma once

// How `require` finds modules in the script file cache, and the compilation whose bytecode the cache keeps.
// Sources and script files only ever load as text; the only binary chunks a state ever loads are the cache's
// own dumps, made in this process from text that compiled.

#include <cstdint>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "OrvixSrvExt.h"
#include "lua/lua_require.h"
#include "script_file_cache.h"

namespace OrvixLua {

// The searcher over the process-wide cache: takes its first argument as a module name (a number is
// converted, any other type raises Lua's argument error), turns every '.' into '/' and answers what
// `ScriptFileCache::load_module` gives.
int cache_loader(lua_State* state);
// The same over another cache.
int cache_loader_for(lua_State* state, ScriptFileCache& cache);

// Compiles `source` as text in a state of its own, dumps the function into `bytecode` (debug information
// kept) and loads that bytecode into `state`, where it is left on the stack. Answers the Lua status, 0 on
// success; on a failure the separate state's stack goes to standard output.
int compile_chunk(lua_State* state, char const* chunk_name, std::string_view source, std::vector<uint8_t>& bytecode);

// Loads bytecode that `compile_chunk` made; only binary chunks are accepted. Answers the Lua status.
int load_bytecode(lua_State* state, char const* chunk_name, std::vector<uint8_t> const& bytecode);

// Writes the value at `slot` to standard output for the stack dump of a failed compilation: with the slot
// number in front when `with_index` is set, a table's entries only then.
void dump_lua_value(lua_State* state, int slot, bool with_index);

}  // namespace OrvixLua
