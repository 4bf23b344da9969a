#include "module_loader.h"

#include <exception>
#include <iostream>
#include <string>

namespace OrvixLua {

using OrvixSrv::ErrorValue;

namespace {

// Our own dumps are made from text, and text is all a source may be.
constexpr char kTextOnly[] = "t";
constexpr char kBinaryOnly[] = "b";

// Appends a dumped piece; a failed allocation stops the dump instead of unwinding through Lua's C frames.
int append_bytes(lua_State*, void const* piece, size_t size, void* target) {
    try {
        auto& bytes = *static_cast<std::vector<uint8_t>*>(target);
        auto const* const begin = static_cast<uint8_t const*>(piece);
        bytes.insert(bytes.end(), begin, begin + size);
        return 0;
    } catch (std::exception const&) {
        return 1;
    }
}

struct WholeBuffer {
    char const* data;
    size_t size;
    bool given = false;
};

// Hands the whole buffer over at once, then the end.
char const* read_whole(lua_State*, void* data, size_t* size) {
    auto& buffer = *static_cast<WholeBuffer*>(data);
    if (buffer.given) {
        *size = 0;
        return nullptr;
    }
    buffer.given = true;
    *size = buffer.size;
    return buffer.data;
}

void dump_stack(lua_State* state) {
    int const top = lua_gettop(state);
    std::cout << "total in stack " << top << "\n";
    for (int slot = 1; slot <= top; ++slot) {
        dump_lua_value(state, slot, true);
        std::cout << "\n";
    }
    std::cout << "\n";
    std::cout.flush();
}

}  // namespace

int cache_loader_for(lua_State* state, ScriptFileCache& cache) {
    // May raise Lua's argument error, so nothing with a destructor exists yet.
    size_t length = 0;
    char const* const argument = luaL_checklstring(state, 1, &length);
    std::string name(argument, length);
    for (char& c : name) {
        if (c == '.') c = '/';
    }
    return cache.load_module(state, name);
}

int cache_loader(lua_State* state) { return cache_loader_for(state, ScriptFileCache::instance()); }

int compile_chunk(lua_State* state, char const* chunk_name, std::string_view source, std::vector<uint8_t>& bytecode) {
    lua_State* const compiler = luaL_newstate();
    if (compiler == nullptr) return LUA_ERRMEM;
    int status = luaL_loadbufferx(compiler, source.data(), source.size(), chunk_name, kTextOnly);
    if (status == LUA_OK) {
        bytecode.clear();
        // A failed dump can only be a failed allocation of ours.
        if (lua_dump(compiler, &append_bytes, &bytecode, 0) != 0) {
            bytecode.clear();
            status = LUA_ERRMEM;
        } else {
            status = load_bytecode(state, chunk_name, bytecode);
            // The caller's state holds the message; the dump below shows the separate state.
            if (status != LUA_OK) lua_pop(state, 1);
        }
    }
    if (status != LUA_OK) dump_stack(compiler);
    lua_close(compiler);
    return status;
}

int load_bytecode(lua_State* state, char const* chunk_name, std::vector<uint8_t> const& bytecode) {
    WholeBuffer buffer{reinterpret_cast<char const*>(bytecode.data()), bytecode.size()};
    return lua_load(state, &read_whole, &buffer, chunk_name, kBinaryOnly);
}

void dump_lua_value(lua_State* state, int slot, bool with_index) {
    slot = lua_absindex(state, slot);
    if (with_index) std::cout << slot << " ";
    switch (lua_type(state, slot)) {
    case LUA_TBOOLEAN: std::cout << "boolean " << (lua_toboolean(state, slot) ? "true" : "false") << " "; break;
    case LUA_TNUMBER:
        // lua_tonumber leaves the slot as it is, which a key under lua_next needs.
        std::cout << "number: " << lua_tonumber(state, slot) << " ";
        break;
    case LUA_TSTRING: std::cout << "string: '" << lua_tostring(state, slot) << "' "; break;
    case LUA_TTABLE:
        if (!with_index) break;
        lua_pushnil(state);
        while (lua_next(state, slot) != 0) {
            dump_lua_value(state, -1, false);
            std::cout << "\t";
            dump_lua_value(state, -2, false);
            std::cout << "\n";
            lua_pop(state, 1);
        }
        break;
    default: std::cout << luaL_typename(state, slot) << " "; break;
    }
}

}  // namespace OrvixLua
