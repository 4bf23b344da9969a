// The boundary between scripts and the C++ of the registered functions: a failed allocation on either side
// and an exception of the host end as Lua errors that the script's pcall sees, and no argument a script
// passes takes a registered function anywhere but to a result or a Lua error. Under the sanitizers a long
// jump over a C++ frame that holds a text or a value shows as a leak.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "lua/lua_guard.h"
#include "lua/lua_handler.h"
#include "lua/lua_state_registry.h"
#include "lua_test_state.h"
#include "recording_host.h"

namespace OrvixSrv::Testing {
namespace {

// Wraps a state's allocation function: once `budget` allocations or growths have been served, every further
// one fails, as on a full heap, until the budget is lifted; frees and shrinks always pass. The state's own
// function is put back when the wrapper goes, before the state is closed.
class FailingAllocations {
public:
    explicit FailingAllocations(lua_State* state) : state_(state) {
        inner_ = lua_getallocf(state, &inner_data_);
        lua_setallocf(state, &allocate, this);
    }
    ~FailingAllocations() { lua_setallocf(state_, inner_, inner_data_); }
    FailingAllocations(FailingAllocations const&) = delete;
    FailingAllocations& operator=(FailingAllocations const&) = delete;

    void fail_after(long budget) { budget_ = budget; }
    void lift() { budget_ = -1; }
    bool failed() const { return failed_; }

private:
    static void* allocate(void* data, void* block, std::size_t old_size, std::size_t new_size) {
        auto* self = static_cast<FailingAllocations*>(data);
        // Without a block, old_size names the kind of object, not a size.
        bool const grows = new_size > 0 && (block == nullptr || new_size > old_size);
        if (grows && self->budget_ >= 0) {
            if (self->budget_ == 0) {
                self->failed_ = true;
                return nullptr;
            }
            --self->budget_;
        }
        return self->inner_(self->inner_data_, block, old_size, new_size);
    }

    lua_State* state_;
    lua_Alloc inner_ = nullptr;
    void* inner_data_ = nullptr;
    long budget_ = -1;
    bool failed_ = false;
};

// The binding's functions with texts longer than a short-string buffer, so that a text left behind by a
// long jump is a leak: member lookups, a converted map, pushed results, copies and a write.
constexpr char kBindingWork[] = R"(
local o = require('OrvixSrv')
local v = o.json_from_string('{"a member name longer than sixteen bytes": '
    .. '{"an inner member name, also long": [1, 2, "three"], "when": 5}}')
local m = v:get('a member name longer than sixteen bytes')
local inner = m:get('an inner member name, also long')
local t = m:value()
local e = o.html_escape('<a text that needs escaping & is longer than sixteen bytes>')
local j = o.json_string(v)
local g = o.escape_for_gsub('100% of a long text with "quotes" in it')
local c = Value.new(v)
c:get('a member name longer than sixteen bytes'):set('a replacement text longer than sixteen bytes')
return #j + #e + #g + inner:size() + t['when']:value()
)";

// Runs kBindingWork inside a pcall of its own with `budget` allocations allowed: the text of what came back
// ("true <sum>", "false <message>"), or "error <message>" when the failure reached the caller.
std::string run_with_budget(long budget, bool& failed) {
    LuaState lua(false);
    lua_State* const state = lua.get();
    std::string const chunk = std::string("return pcall(function() ") + kBindingWork + " end)";
    EXPECT_EQ(luaL_loadbufferx(state, chunk.data(), chunk.size(), "=work", "t"), LUA_OK);
    FailingAllocations failing(state);
    failing.fail_after(budget);
    int const status = lua_pcall(state, 0, 2, 0);
    failing.lift();
    failed = failing.failed();
    if (status != LUA_OK) return "error " + lua_text(state, -1);
    return lua_text(state, -2) + " " + lua_text(state, -1);
}

TEST(LuaGuard, every_failed_allocation_inside_a_call_ends_as_a_lua_error) {
    bool failed = false;
    std::string const complete = run_with_budget(-1, failed);
    ASSERT_EQ(complete.rfind("true ", 0), 0u) << complete;
    // Each budget fails one allocation further on, the record blocks of the handles among them; the sweep
    // ends with the first run that needs no more than it was given.
    constexpr long kBudgetCeiling = 20000;
    long budget = 0;
    for (; budget < kBudgetCeiling; ++budget) {
        std::string const outcome = run_with_budget(budget, failed);
        if (!failed) {
            EXPECT_EQ(outcome, complete);
            break;
        }
        // The script's pcall caught it, or the failure reached the caller before or after that pcall ran; a
        // stack that could not grow reports itself so. Lua lets a few growths fail quietly (its string
        // table keeps its size), and then the run may still complete.
        bool const lua_error = outcome.starts_with("false ") || outcome.starts_with("error ");
        std::string const message = lua_error ? outcome.substr(6) : std::string();
        EXPECT_TRUE(outcome == complete ||
                    (lua_error && (message == "not enough memory" || message.starts_with("stack overflow"))))
            << "budget " << budget << ": " << outcome;
    }
    EXPECT_LT(budget, kBudgetCeiling);
    EXPECT_GT(budget, 10);
}

// A host that throws from every call, as C++ below a registered function may.
class ThrowingHost : public RecordingHost {
public:
    String localize(Context const&, ILocalizable*) override { throw std::runtime_error("localization failed"); }
    ErrorValue exec(Context const&, Command*) override { throw std::runtime_error("the host refused the call"); }
    ErrorValue exec(Context&, CommandGroup*) override { throw std::runtime_error("the host refused the call"); }
};

class ThrowingOwner : public ::testing::Test {
protected:
    ThrowingOwner() {
        handler_ = std::make_shared<OrvixLua::LuaHandler>(&host_, nullptr, Context("OrvixLua"), false,
                                                          open_orvix_module, nullptr);
        registration_ = std::make_unique<OrvixLua::LuaStateRegistry::Registration>(handler_->state(), 9, handler_);
    }
    ~ThrowingOwner() override {
        registration_.reset();
        handler_.reset();
    }
    std::string run(std::string const& code) { return run_lua(handler_->state(), code); }

    ThrowingHost host_;
    std::shared_ptr<OrvixLua::LuaHandler> handler_;
    std::unique_ptr<OrvixLua::LuaStateRegistry::Registration> registration_;
};

TEST_F(ThrowingOwner, an_exception_below_a_function_is_the_lua_error_of_the_call) {
    LuaCase const cases[] = {
        {"return select(2, pcall(o.eval, {'SYMBOL'}))", "the host refused the call"},
        {"return select(2, pcall(o.eval, {{symbol = 'SYMBOL', writeValue = {a = 1}}}, true))",
         "the host refused the call"},
        {"return select(2, pcall(o.update, 'Dom', 'default', 'A', 1))", "the host refused the call"},
        {"return select(2, pcall(o.delete_value, 'Dom', 'default', 'A'))", "the host refused the call"},
        {"return select(2, pcall(o.get_localized_string, 'NAME', 'Dom', 'p'))", "localization failed"},
        {"return select(2, pcall(o.check_init_password))", "the host refused the call"},
        // The state goes on after each of them.
        {"return o.html_escape('<')", "&#60;"},
    };
    ASSERT_EQ(run("o = require('OrvixSrv') return 1"), "1");
    for (LuaCase const& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
}

// Every function of the module and both bindings, called with each list of arguments that none of them
// takes: each call ends as a result or as a Lua error with a text.
constexpr char kBadArgumentSweep[] = R"(
local o = require('OrvixSrv')
local lists = {
    {}, {nil}, {1}, {-1.5}, {'text'}, {true}, {{}}, {io.stdout}, {print},
    {io.stdout, io.stdout}, {'a', 'b', 'c', io.stdout}, {'a', 'b', 'c', {io.stdout}},
    {{{writeValue = io.stdout}}}, {{'x', 5}}, {io.stdout, 'key', io.stdout},
}
local calls, raised, bad = 0, 0, {}
local function sweep(where, functions)
    for name, f in pairs(functions) do
        if type(f) == 'function' and name ~= 'println' then
            for _, arguments in ipairs(lists) do
                calls = calls + 1
                local ok, err = pcall(f, table.unpack(arguments, 1, 4))
                if not ok then
                    raised = raised + 1
                    if type(err) ~= 'string' then bad[#bad + 1] = where .. '.' .. name end
                end
            end
        end
    end
end
sweep('OrvixSrv', o)
sweep('Value', Value)
sweep('Message', Message)
if #bad > 0 then return table.concat(bad, ' ') end
return (calls > 0 and raised > 0 and raised < calls) and 'ok' or (calls .. ' ' .. raised)
)";

TEST(LuaGuard, registered_functions_given_bad_arguments_end_as_results_or_lua_errors) {
    for (bool const light : {false, true}) {
        LuaState lua(light);
        EXPECT_EQ(lua.run(kBadArgumentSweep), "ok") << (light ? "light" : "full");
    }
}

TEST(LuaGuard, argument_errors_keep_lua_s_own_text) {
    LuaState lua(false);
    LuaCase const cases[] = {
        {"return select(2, pcall(Value.get, 1))", "bad argument #1 to '?' (luaL_Value expected, got number)"},
        {"return select(2, pcall(Value.set, io.stdout, 1))", "bad argument #1 to '?' (luaL_Value expected, got FILE*)"},
        {"return select(2, pcall(Message.name, {}))", "bad argument #1 to '?' (luaL_Message expected, got table)"},
        {"return select(2, pcall(require('OrvixSrv').json_string, 'x'))",
         "bad argument #1 to 'OrvixSrv.json_string' (luaL_Value expected, got string)"},
    };
    for (LuaCase const& c : cases) EXPECT_EQ(lua.run(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace OrvixSrv::Testing
