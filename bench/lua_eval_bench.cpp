// A script's eval of 50 symbol reads: the script, loaded once into a state that has a runtime owner, calls
// the module's eval with a table of 50 symbol names, each command runs through the owner's host and each read
// value comes back to the script as a value handle. For comparison the same 50 commands run through the
// host's exec from C++, each read value taken out of its command: what eval costs above the commands
// themselves. The host answers every read with the same small object, as a configuration read would. The
// ratio line gives the peer's time divided by ours.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>

#include "OrvixSrvExt.h"
#include "bench_ratio.h"
#include "lua_handler.h"
#include "lua_state_registry.h"
#include "null_host.h"
#include "orvix_module.h"

namespace {

using namespace OrvixSrv;

constexpr int kReads = 50;

class BenchHost : public Testing::NullHost {
public:
    BenchHost() {
        ObjectView const members = answer_.ensure_object();
        members.insert("value", Value(42));
        members.insert("unit", Value("bar"));
    }
    using NullHost::exec;
    ErrorValue exec(Context const&, Command* command) override {
        command->set_read_value(answer_);
        command->set_server_result(ErrorValue::SUCCESS);
        return ErrorValue::SUCCESS;
    }

private:
    Value answer_;
};

std::vector<std::string> symbol_names() {
    std::vector<std::string> names;
    for (int i = 0; i < kReads; ++i) names.push_back("Plant.Config::LINE" + std::to_string(i));
    return names;
}

void BM_ScriptEval(benchmark::State& state) {
    BenchHost host;
    Context context("OrvixLua");
    context.session().set_id("session-1");
    auto const owner =
        std::make_shared<OrvixLua::LuaHandler>(&host, nullptr, context, false, &open_orvix_module, nullptr);
    OrvixLua::LuaStateRegistry::Registration const registration(owner->state(), 1, owner);
    lua_State* const lua = owner->state();
    std::string source = "local o = require('OrvixSrv')\nlocal names = {";
    for (std::string const& name : symbol_names()) source += "'" + name + "', ";
    source += "}\nreturn function() return select('#', o.eval(names)) end\n";
    if (luaL_loadbufferx(lua, source.data(), source.size(), "=bench", "t") != LUA_OK ||
        lua_pcall(lua, 0, 1, 0) != LUA_OK || !lua_isfunction(lua, -1)) {
        state.SkipWithError("the script does not load");
        return;
    }
    int const function = lua_gettop(lua);
    lua_Integer results = 0;
    for (auto _ : state) {
        lua_pushvalue(lua, function);
        if (lua_pcall(lua, 0, 1, 0) != LUA_OK) {
            state.SkipWithError("eval failed");
            break;
        }
        results = lua_tointeger(lua, -1);
        lua_pop(lua, 1);
    }
    if (results != kReads) state.SkipWithError("eval did not answer every read");
    lua_settop(lua, 0);
}
BENCHMARK(BM_ScriptEval);

void BM_HostExec(benchmark::State& state) {
    BenchHost host;
    Context context("OrvixLua");
    context.session().set_id("session-1");
    std::vector<std::string> const names = symbol_names();
    for (auto _ : state) {
        for (std::string const& name : names) {
            Command command(name.c_str());
            host.exec(context, &command);
            Value read;
            command.read_value().swap(read);
            benchmark::DoNotOptimize(read);
        }
    }
}
BENCHMARK(BM_HostExec);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::run(argc, argv, {{"eval of 50 symbol reads", "exec from C++", "BM_ScriptEval", "BM_HostExec"}});
}
