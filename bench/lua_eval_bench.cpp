// A script's eval of 50 symbol reads: the script, loaded once into a state that has a runtime owner, calls
// the module's eval with a table of 50 symbol names, each command runs through the owner's host and each read
// value comes back to the script as a value handle. For comparison the same 50 commands run through the
// host's exec from C++, each read value taken out of its command: what eval costs above the commands
// themselves. The ratio lines give the peer's time divided by ours, for two hosts:
//   - a host whose exec only answers every read with the same small object, as a configuration read would:
//     what the binding itself costs;
//   - the server's own host, whose exec runs each read through the request engine (access check, dispatch,
//     the collection of the answer) to the domain's stored configuration, whose entries are that object:
//     what a script pays against C++ in the server.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>

#include "OrvixSrvExt.h"
#include "bench_ratio.h"
#include "config/domain_data.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "lua/lua_handler.h"
#include "lua/lua_state_registry.h"
#include "lua/orvix_module.h"
#include "null_host.h"
#include "objects/json_schema.h"
#include "request_engine/command_handler.h"

namespace {

using namespace OrvixSrv;

constexpr int kReads = 50;

Value answer_object() {
    Value answer;
    ObjectView const members = ValueRef(answer).ensure_object();
    members.insert("value", Value(42));
    members.insert("unit", Value("bar"));
    return answer;
}

class BenchHost : public Testing::NullHost {
public:
    using NullHost::exec;
    ErrorValue exec(Context const&, Command* command) override {
        command->set_read_value(answer_);
        command->set_server_result(ErrorValue::SUCCESS);
        return ErrorValue::SUCCESS;
    }

private:
    Value answer_ = answer_object();
};

std::vector<std::string> symbol_names() {
    std::vector<std::string> names;
    for (int i = 0; i < kReads; ++i) names.push_back("Plant.Config::LINE" + std::to_string(i));
    return names;
}

void run_script_eval(benchmark::State& state, IOrvixSrvExtHost& host) {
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

void run_host_exec(benchmark::State& state, IOrvixSrvExtHost& host) {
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

void BM_ScriptEval(benchmark::State& state) {
    BenchHost host;
    run_script_eval(state, host);
}
BENCHMARK(BM_ScriptEval);

void BM_HostExec(benchmark::State& state) {
    BenchHost host;
    run_host_exec(state, host);
}
BENCHMARK(BM_HostExec);

// The server's host with the request engine as its exec runner and a server configuration that needs no
// login and maps "Plant.Config" onto the configuration of the initialised domain "Plant", which holds the
// 50 entries the bench reads, each the small object.
struct ServerBench {
    ServerBench() {
        seed(
            kServerDomain, server_schema_key("orvix:server"),
            R"({"REQUIREAUTH": 0, "SYMBOLS": {"Plant.Config": {"ACCESS": 3, "DOMAIN": "Plant", "MAPPING": "Config"}}})");
        Value lines;
        ObjectView const entries = ValueRef(lines).ensure_object();
        for (int i = 0; i < kReads; ++i) entries.insert("LINE" + std::to_string(i), answer_object());
        seed("Plant", SchemaKey{"orvix:plant", "Plant"}, lines);
        Testing::add_online_domain(host, "Plant");
        host.requests().set_exec_runner(handler);
        // The reads must reach the configuration and bring the entry back, or the bench measures a refusal.
        Context context("OrvixLua");
        Command command(symbol_names().front().c_str());
        ErrorValue const result = host.requests().exec(context, &command);
        if (result != ErrorValue::SUCCESS || command.result() != ErrorValue::SUCCESS ||
            !ConstValueRef(command.read_value()).contains("unit")) {
            std::fprintf(stderr, "the server's exec did not answer the read: %d %d\n", static_cast<int>(result),
                         static_cast<int>(command.result()));
            std::abort();
        }
    }
    ~ServerBench() { host.threading().stop(5000, false); }

    template <typename Config>
    void seed(char const* name, SchemaKey const& key, Config const& config) {
        Testing::seed_domain_or_abort(host, name, key, R"({"type": "object", "additionalProperties": true})", config);
    }

    ExtHost host{&Testing::no_signing_key};
    std::shared_ptr<CommandHandler> handler = std::make_shared<CommandHandler>(host);
};

ServerBench& server_bench() {
    static ServerBench bench;
    return bench;
}

void BM_ServerScriptEval(benchmark::State& state) { run_script_eval(state, server_bench().host); }
BENCHMARK(BM_ServerScriptEval);

void BM_ServerExec(benchmark::State& state) { run_host_exec(state, server_bench().host); }
BENCHMARK(BM_ServerExec);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::run(argc, argv,
                            {{"eval of 50 symbol reads", "exec from C++", "BM_ScriptEval", "BM_HostExec"},
                             {"eval of 50 symbol reads through the server's host", "exec from C++",
                              "BM_ServerScriptEval", "BM_ServerExec"}});
}
