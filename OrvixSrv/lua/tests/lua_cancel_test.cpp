// Running states and their cancellation: the registry's two keys, the claim that only one cancel wins, and
// scripts that loop forever, also behind their own protected calls, stopping once cancelled.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lua/lua_handler.h"
#include "lua/lua_state_registry.h"
#include "lua/orvix_module.h"
#include "lua_test_state.h"
#include "patience.h"

namespace OrvixSrv::Testing {
namespace {

using OrvixLua::LuaHandler;
using OrvixLua::LuaStateRegistry;

// The first cases drive the state registry directly: a scoped Registration enters a handler, and
// the tests look it up by Lua state or claim it by socket id and session id. The loop cases go
// through run_and_cancel, where a worker thread runs the script while the test thread cancels it
// by the same two ids. The registry is one shared instance, so each test registers under socket
// ids of its own and no claim can meet another test's handler.
Context request_context(char const* session_id, uint32_t socket_id) {
    Context context("OrvixLua");
    context.session().set_id(session_id);
    context.session().set_socket_id(socket_id);
    return context;
}

// The handler gets no host, no request variables and no cache loader; these tests need only its
// state and the ids in its context.
std::shared_ptr<LuaHandler> make_handler(Context const& context) {
    return std::make_shared<LuaHandler>(nullptr, nullptr, context, false, open_orvix_module, nullptr);
}

TEST(LuaStateRegistry, finds_registered_states_only_for_the_time_of_their_registration) {
    Context const context = request_context("S", 41);
    auto handler = make_handler(context);
    EXPECT_EQ(LuaStateRegistry::instance().find(handler->state()), nullptr);
    {
        LuaStateRegistry::Registration const registration(handler->state(), 41, handler);
        EXPECT_EQ(LuaStateRegistry::instance().find(handler->state()), handler);
        // Looked up while another state is registered, so a find that gave back whatever entry it
        // holds would fail here.
        LuaState outside;
        EXPECT_EQ(LuaStateRegistry::instance().find(outside.get()), nullptr);
    }
    EXPECT_EQ(LuaStateRegistry::instance().find(handler->state()), nullptr);
    EXPECT_EQ(LuaStateRegistry::instance().claim_for_cancel(41, "S"), nullptr) << "a finished request is not found";
    EXPECT_FALSE(handler->cancelled());
}

TEST(LuaStateRegistry, a_claim_needs_the_same_session_and_succeeds_once) {
    Context const context = request_context("session-1", 42);
    auto handler = make_handler(context);
    LuaStateRegistry::Registration const registration(handler->state(), 42, handler);
    LuaStateRegistry& registry = LuaStateRegistry::instance();
    // Three near misses: another session, a session that merely begins with the right one, and the
    // right session on another socket. None of them may set the cancelled flag, which the next
    // check confirms.
    EXPECT_EQ(registry.claim_for_cancel(42, "session-2"), nullptr);
    EXPECT_EQ(registry.claim_for_cancel(42, "session-1x"), nullptr);
    EXPECT_EQ(registry.claim_for_cancel(43, "session-1"), nullptr);
    EXPECT_FALSE(handler->cancelled());
    // The claim itself marks the handler as cancelled; no further call is needed for the flag.
    EXPECT_EQ(registry.claim_for_cancel(42, "session-1"), handler);
    EXPECT_TRUE(handler->cancelled());
    EXPECT_EQ(registry.claim_for_cancel(42, "session-1"), nullptr);
    // The handler is still registered but already claimed, so this takes the path of a lost claim.
    // The line after it takes the path where nothing is registered under the socket, and both
    // report SUCCESS.
    EXPECT_EQ(OrvixLua::cancel_running_script(context), ErrorValue::SUCCESS) << "a second cancel changes nothing";
    EXPECT_EQ(OrvixLua::cancel_running_script(request_context("none", 99)), ErrorValue::SUCCESS);
}

TEST(LuaStateRegistry, the_end_of_an_earlier_request_leaves_the_later_one_of_its_connection_cancellable) {
    Context const context = request_context("S", 44);
    auto first = make_handler(context);
    auto second = make_handler(context);
    // Held by pointer so that the earlier registration can end before the later one; plain locals
    // would end in the opposite order.
    auto earlier = std::make_unique<LuaStateRegistry::Registration>(first->state(), 44, first);
    LuaStateRegistry::Registration const later(second->state(), 44, second);
    // Both registrations share socket 44. Ending the first must remove its state key but leave the
    // socket key, which by now belongs to the second; a removal by socket number alone would make
    // the claim below come back empty.
    earlier.reset();
    EXPECT_EQ(LuaStateRegistry::instance().find(first->state()), nullptr);
    EXPECT_EQ(LuaStateRegistry::instance().claim_for_cancel(44, "S"), second);
}

// Runs code in a registered owner on its own thread, cancels it from this one and gives the run's result.
std::string run_and_cancel(std::string const& code, uint32_t socket_id) {
    Context const context = request_context("loop", socket_id);
    auto handler = make_handler(context);
    LuaStateRegistry::Registration const registration(handler->state(), socket_id, handler);
    std::promise<void> started;
    std::future<void> const running = started.get_future();
    // Declared last on purpose: the future of std::async waits for its thread when destroyed, so
    // the thread is over before the promise, the registration and the handler it uses go away.
    std::future<std::string> result = std::async(std::launch::async, [&] {
        // A lambda without captures converts to lua_CFunction, so the promise travels as a light
        // userdata upvalue. A second set_value would throw, so a script may call started() only
        // once, before its loop.
        lua_CFunction const signal = [](lua_State* state) -> int {
            static_cast<std::promise<void>*>(lua_touserdata(state, lua_upvalueindex(1)))->set_value();
            return 0;
        };
        lua_pushlightuserdata(handler->state(), &started);
        lua_pushcclosure(handler->state(), signal, 1);
        lua_setglobal(handler->state(), "started");
        return run_lua(handler->state(), code);
    });
    running.wait();
    // started() is called before the loop begins; the pause lets the script get into it, so that
    // the cancel meets a running loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A wait of zero only asks for the status. Timeout means the script is still running, so one
    // that ended by itself cannot pass as cancelled.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << code;
    EXPECT_EQ(OrvixLua::cancel_running_script(context), ErrorValue::SUCCESS);
    if (result.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "not cancelled: " << code;
        // Returning would destroy the future, which would wait forever for a script that never
        // stops; ending the process turns a hang into a visible failure.
        std::abort();
    }
    EXPECT_TRUE(handler->cancelled());
    return result.get();
}

TEST(LuaCancel, a_script_that_loops_forever_stops_with_canceled) {
    // A pcall or a coroutine catches an error raised inside it and the outer loop goes on, so a
    // cancellation that raised its error only once would be swallowed by these scripts.
    struct Case {
        char const* name;
        char const* code;
    } const cases[] = {
        {"bare loop", "started() while true do end"},
        {"loop inside pcall", "started() while true do pcall(function() while true do end end) end"},
        {"loop of failing pcalls", "started() while true do pcall(error, 'x') end"},
        {"loop in a coroutine", "started() local co = coroutine.wrap(function() while true do end end) co()"},
        {"coroutine resumed again and again",
         "started() while true do coroutine.resume(coroutine.create(function() while true do end end)) end"},
    };
    uint32_t socket = 50;
    for (auto const& c : cases) {
        std::string const result = run_and_cancel(c.code, socket++);
        EXPECT_NE(result.find("Canceled"), std::string::npos) << c.name << ": " << result;
    }
}

// Nobody cancels here, so the 100000 rounds must finish with the exact count and no error.
TEST(LuaCancel, an_uncancelled_state_runs_long_loops_to_their_end) {
    auto handler = make_handler(request_context("S", 60));
    EXPECT_EQ(run_lua(handler->state(), "local n = 0 for i = 1, 100000 do n = n + 1 end return n"), "100000");
}

}  // namespace
}  // namespace OrvixSrv::Testing
