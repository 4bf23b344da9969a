#include "lua_state_allocator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define ORVIX_LUA_BLOCKS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVIX_LUA_BLOCKS_CHECKED 1
#endif
#endif
#ifdef ORVIX_LUA_BLOCKS_CHECKED
#include <sanitizer/asan_interface.h>
#endif

namespace OrvixSrv {

namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kLuaSmallBlockLimit / kGranule;
// What one state keeps at most; blocks freed beyond it go back to the C allocator, so a script that once
// built a large table does not hold its memory for the life of the state.
constexpr std::size_t kKeptBytesLimit = std::size_t{1} << 20;

struct FreeBlock {
    FreeBlock* next;
};

struct StateMemory {
    FreeBlock* lists[kClasses] = {};
    std::size_t kept_bytes = 0;
    // Bytes of the records taken through take_state_block that the collector has not been told of yet.
    std::size_t unseen_bytes = 0;
    bool closing = false;
    // Warnings start off, as in the stand-alone interpreter; "@on" and "@off" switch them.
    bool warnings_on = false;
    bool warning_continues = false;
};

std::size_t class_of(std::size_t size) { return (size - 1) / kGranule; }
std::size_t class_size(std::size_t index) { return (index + 1) * kGranule; }

// Under the address checker a kept block is poisoned behind its link, so that a use after free inside a
// state is still caught.
void hide_block(void* block, std::size_t size) noexcept {
#ifdef ORVIX_LUA_BLOCKS_CHECKED
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + sizeof(FreeBlock), size - sizeof(FreeBlock));
#else
    (void)block;
    (void)size;
#endif
}

void show_block(void* block, std::size_t size) noexcept {
#ifdef ORVIX_LUA_BLOCKS_CHECKED
    ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
    (void)block;
    (void)size;
#endif
}

void* take_block(StateMemory& memory, std::size_t size) {
    if (size > kLuaSmallBlockLimit) return std::malloc(size);
    std::size_t const index = class_of(size);
    std::size_t const bytes = class_size(index);
    FreeBlock* const block = memory.lists[index];
    if (block == nullptr) return std::malloc(bytes);
    show_block(block, bytes);
    memory.lists[index] = block->next;
    memory.kept_bytes -= bytes;
    return block;
}

void give_block(StateMemory& memory, void* pointer, std::size_t size) {
    if (size > kLuaSmallBlockLimit) {
        std::free(pointer);
        return;
    }
    std::size_t const index = class_of(size);
    std::size_t const bytes = class_size(index);
    if (memory.closing || memory.kept_bytes + bytes > kKeptBytesLimit) {
        std::free(pointer);
        return;
    }
    auto* const block = static_cast<FreeBlock*>(pointer);
    block->next = memory.lists[index];
    memory.lists[index] = block;
    memory.kept_bytes += bytes;
    hide_block(block, bytes);
}

// Lua's allocation function. With no block, old_size tells the kind of object, not a size.
void* allocate(void* data, void* pointer, std::size_t old_size, std::size_t new_size) {
    StateMemory& memory = *static_cast<StateMemory*>(data);
    if (pointer == nullptr) return new_size == 0 ? nullptr : take_block(memory, new_size);
    if (new_size == 0) {
        give_block(memory, pointer, old_size);
        return nullptr;
    }
    bool const old_small = old_size <= kLuaSmallBlockLimit;
    bool const new_small = new_size <= kLuaSmallBlockLimit;
    if (!old_small && !new_small) return std::realloc(pointer, new_size);
    if (old_small && new_small && class_of(old_size) == class_of(new_size)) return pointer;
    void* const moved = take_block(memory, new_size);
    // Failing leaves the old block as it was, as realloc does.
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, pointer, old_size < new_size ? old_size : new_size);
    give_block(memory, pointer, old_size);
    return moved;
}

int panic(lua_State* state) {
    char const* const message =
        lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : "the error is not a string";
    std::fprintf(stderr, "Lua panic: unprotected error in a call to Lua (%s)\n", message);
    std::fflush(stderr);
    return 0;
}

void warn(void* data, char const* message, int continued) {
    StateMemory& memory = *static_cast<StateMemory*>(data);
    if (!memory.warning_continues && message[0] == '@') {
        if (std::strcmp(message, "@on") == 0) memory.warnings_on = true;
        if (std::strcmp(message, "@off") == 0) memory.warnings_on = false;
        return;
    }
    if (memory.warnings_on) {
        if (!memory.warning_continues) std::fputs("Lua warning: ", stderr);
        std::fputs(message, stderr);
        if (continued == 0) {
            std::fputs("\n", stderr);
            std::fflush(stderr);
        }
    }
    memory.warning_continues = continued != 0;
}

// The state's own memory, or null for a state with another allocation function.
StateMemory* memory_of(lua_State* state, lua_Alloc& function, void*& data) noexcept {
    function = lua_getallocf(state, &data);
    return function == allocate ? static_cast<StateMemory*>(data) : nullptr;
}

}  // namespace

lua_State* new_lua_state() {
    auto* const memory = new StateMemory;
    lua_State* const state = lua_newstate(allocate, memory);
    if (state == nullptr) {
        delete memory;
        return nullptr;
    }
    lua_atpanic(state, panic);
    lua_setwarnf(state, warn, memory);
    return state;
}

void* take_state_block(lua_State* state, std::size_t size) noexcept {
    lua_Alloc function = nullptr;
    void* data = nullptr;
    StateMemory* const memory = memory_of(state, function, data);
    // Any allocation function serves: without a block, the old size tells the kind of object.
    void* const block = function(data, nullptr, LUA_TUSERDATA, size);
    if (block != nullptr && memory != nullptr) memory->unseen_bytes += size;
    return block;
}

void give_state_block(lua_State* state, void* block, std::size_t size) noexcept {
    lua_Alloc function = nullptr;
    void* data = nullptr;
    StateMemory* const memory = memory_of(state, function, data);
    // A record that goes before the collector was told of it is no longer owed.
    if (memory != nullptr) memory->unseen_bytes -= size < memory->unseen_bytes ? size : memory->unseen_bytes;
    function(data, block, size, 0);
}

void count_state_blocks(lua_State* state) {
    lua_Alloc function = nullptr;
    void* data = nullptr;
    StateMemory* const memory = memory_of(state, function, data);
    if (memory == nullptr || memory->unseen_bytes < 1024) return;
    // A collector a script stopped stays stopped: a step asked for here would run it all the same.
    if (lua_gc(state, LUA_GCISRUNNING, 0) == 0) return;
    int const kilobytes = static_cast<int>(memory->unseen_bytes / 1024);
    memory->unseen_bytes %= 1024;
    lua_gc(state, LUA_GCSTEP, kilobytes);
}

void close_lua_state(lua_State* state) {
    if (state == nullptr) return;
    void* data = nullptr;
    lua_Alloc const function = lua_getallocf(state, &data);
    if (function != allocate) {
        lua_close(state);
        return;
    }
    auto* const memory = static_cast<StateMemory*>(data);
    memory->closing = true;
    lua_close(state);
    for (std::size_t index = 0; index < kClasses; ++index) {
        for (FreeBlock* block = memory->lists[index]; block != nullptr;) {
            show_block(block, class_size(index));
            FreeBlock* const next = block->next;
            std::free(block);
            block = next;
        }
    }
    delete memory;
}

}  // namespace OrvixSrv
