#include "lua_state_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace OrvixSrv {
namespace {

std::string run(lua_State* state, char const* source) {
    if (luaL_dostring(state, source) != LUA_OK) {
        std::string error = lua_tostring(state, -1);
        lua_pop(state, 1);
        return "error: " + error;
    }
    std::string const result = lua_isstring(state, -1) ? lua_tostring(state, -1) : "";
    lua_settop(state, 0);
    return result;
}

// Blocks move between size classes as strings, tables and closures grow past the kept sizes and shrink
// back; the collector frees them in batches and the next objects reuse them. Whatever the mix, what the
// script reads back is what it wrote.
TEST(LuaStateAllocator, ObjectsOfEverySizeKeepTheirContentThroughReuse) {
    lua_State* const state = new_lua_state();
    ASSERT_NE(state, nullptr);
    luaL_openlibs(state);
    EXPECT_EQ(run(state, R"(
        local check = 0
        for round = 1, 20 do
            local kept = {}
            for i = 1, 500 do
                local text = string.rep(string.char(65 + i % 26), i % 300)
                local t = {}
                for j = 1, i % 40 do t[j] = j * round end
                kept[i] = {text = text, t = t, f = function() return i + round end}
            end
            for i = 1, 500, 7 do
                local k = kept[i]
                if #k.text ~= i % 300 or #k.t ~= i % 40 or k.f() ~= i + round then error("damaged at " .. i) end
                if #k.t > 0 and k.t[#k.t] ~= #k.t * round then error("table damaged at " .. i) end
                check = check + #k.text
            end
            kept = nil
            collectgarbage()
        end
        return tostring(check)
    )"),
              "185280");
    close_lua_state(state);
}

TEST(LuaStateAllocator, RecordBlocksComeBackToTheState) {
    lua_State* const state = new_lua_state();
    ASSERT_NE(state, nullptr);
    // A block given back is the first one of its size handed out again; one larger than the kept sizes
    // goes straight back to the C allocator and still round-trips.
    void* const first = take_state_block(state, 200);
    ASSERT_NE(first, nullptr);
    give_state_block(state, first, 200);
    void* const again = take_state_block(state, 193);
    EXPECT_EQ(again, first);
    give_state_block(state, again, 193);
    void* const large = take_state_block(state, 4 * kLuaSmallBlockLimit);
    ASSERT_NE(large, nullptr);
    give_state_block(state, large, 4 * kLuaSmallBlockLimit);
    close_lua_state(state);

    // A state of the stock allocator serves records too and is simply closed.
    lua_State* const plain = luaL_newstate();
    void* const block = take_state_block(plain, 64);
    ASSERT_NE(block, nullptr);
    give_state_block(plain, block, 64);
    close_lua_state(plain);
}

// Records taken for handles are memory the collector would not see: told of them, it runs as it would for
// Lua's own allocations and finalizes the garbage it has, without a single allocation by the script; a
// collector the script stopped is not started by them.
TEST(LuaStateAllocator, RecordBlocksDriveTheCollectorUnlessItIsStopped) {
    struct Case {
        char const* setup;
        bool finalized;
    };
    for (Case const& c : {Case{"collectgarbage()", true}, Case{"collectgarbage() collectgarbage('stop')", false}}) {
        SCOPED_TRACE(c.setup);
        lua_State* const state = new_lua_state();
        ASSERT_NE(state, nullptr);
        luaL_openlibs(state);
        std::string const script =
            std::string(c.setup) + " setmetatable({}, {__gc = function() finalized = true end}) return 'ok'";
        ASSERT_EQ(run(state, script.c_str()), "ok");
        // Far more than the live heap, taken and counted in the steps a script's reads would take them.
        std::vector<void*> records;
        for (int i = 0; i < 4000; ++i) {
            records.push_back(take_state_block(state, 200));
            ASSERT_NE(records.back(), nullptr);
            if (i % 50 == 49) count_state_blocks(state);
        }
        lua_getglobal(state, "finalized");
        EXPECT_EQ(lua_toboolean(state, -1) != 0, c.finalized);
        lua_pop(state, 1);
        EXPECT_EQ(lua_gc(state, LUA_GCISRUNNING, 0) != 0, c.finalized);
        for (void* record : records) give_state_block(state, record, 200);
        close_lua_state(state);
    }
}

TEST(LuaStateAllocator, WarningsStartOffAndFollowTheControlMessages) {
    lua_State* const state = new_lua_state();
    ASSERT_NE(state, nullptr);
    luaL_openlibs(state);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(state, "warn('hidden')"), "");
    EXPECT_EQ(run(state, "warn('@on') warn('first ', 'part') warn('@off') warn('hidden again')"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lua warning: first part\n");
    close_lua_state(state);
}

}  // namespace
}  // namespace OrvixSrv
