// One ".lua" script request that builds a 1 KB body, run through the Lua extension's execute (loaded with
// dlopen as the server loads it: the cache brought up to date, a handler with its own state, the request
// environment, "wsapi.common" from the cache's bytecode, the registration for cancellation, the answer on a
// connection that takes it without sending). For comparison the same script runs in a fresh luaL_newstate
// state per request with the standard libraries, loaded from its bytecode (compiled once, as our cache
// keeps it), its `run` called with an environment of the same variables and its body iterator drained into
// a string: what a program embedding Lua at its best does when every request must have a state of its own.
// The ratio lines give the peer's time divided by ours.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "Helper/binary_data.h"
#include "Helper/compression.h"
#include "OrvixSrvExt.h"
#include "bench_ratio.h"
#include "null_connection.h"
#include "null_host.h"
#include "tar_test_archive.h"

namespace {

using namespace OrvixSrv;

// 16 pieces of 64 bytes.
constexpr char kScript[] =
    "return { run = function(env)\n"
    "  local parts = {}\n"
    "  for i = 1, 16 do parts[i] = string.rep('x', 63) .. '\\n' end\n"
    "  local i = 0\n"
    "  return 200, { ['Content-Type'] = 'text/plain' }, function() i = i + 1 return parts[i] end\n"
    "end }\n";

class BenchHost : public Testing::NullHost {
public:
    using NullHost::register_listener;
    ErrorValue register_listener(Context const&, IOrvixSrvListener*, char const*, Value const*) override {
        return ErrorValue::SUCCESS;
    }
};

std::string read_text(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(std::filesystem::path const& path, std::string const& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The data archive with the script helpers, and the script beside it.
std::filesystem::path const& directory() {
    static std::filesystem::path const made = [] {
        std::filesystem::path const path =
            std::filesystem::temp_directory_path() / ("orvix_lua_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::string const common = read_text(std::filesystem::path(ORVIX_LUA_DATA_DIR) / "wsapi/common.lua");
        std::vector<uint8_t> const tar = Testing::tar_archive({{"wsapi/common.lua", common}});
        std::vector<uint8_t> packed;
        Compression::deflate({tar.size(), tar.data()}, &packed, 6, Compression::kGzipWindowBits, 0);
        std::ofstream out(path / "OrvixSrv.dat", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(packed.data()), static_cast<std::streamsize>(packed.size()));
        write_text(path / "bench.lua", kScript);
        return path;
    }();
    return made;
}

Value request_variables() {
    Value variables;
    ObjectView const members = variables.ensure_object();
    members.insert("CONFIG_DIRECTORY", Value(directory().string().c_str()));
    members.insert("REQUEST_METHOD", Value("GET"));
    members.insert("QUERY_STRING", Value(""));
    members.insert("REQUEST_URI", Value("/bench.lua"));
    members.insert("SERVER_OPCODE", Value(1));
    return variables;
}

void BM_Execute(benchmark::State& state) {
    void* const library = dlopen(ORVIX_LUA_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        state.SkipWithError("OrvixLua.so does not load");
        return;
    }
    auto const create = reinterpret_cast<ExtCreateFunction>(dlsym(library, kExtCreateEntry));
    BenchHost host;
    IOrvixSrvExt* extension = nullptr;
    create(&host, &extension);
    Context own;
    own.set_domain("OrvixLua");
    extension->init(own, Value());
    auto* const listener = dynamic_cast<IOrvixSrvScriptListener*>(extension);
    Testing::NullConnection connection(5, "session-5");
    Context caller;
    caller.set_domain("OrvixLua");
    caller.session().set_socket_id(5);
    caller.session().set_id("session-5");
    std::string const script = (directory() / "bench.lua").string();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Value variables = request_variables();
        BinaryData response;
        response.set_file_name(script);
        if (listener->execute(caller, &connection, variables, &response) != ErrorValue::SUCCESS ||
            response.status_code() != 200) {
            state.SkipWithError("the script did not run");
            break;
        }
        bytes = response.body().size();
        benchmark::DoNotOptimize(response.body().data());
    }
    if (bytes != 1024) state.SkipWithError("the body is not 1 KB");
    delete extension;
}
BENCHMARK(BM_Execute);

int append_chunk(lua_State*, void const* piece, size_t size, void* chunk) {
    static_cast<std::string*>(chunk)->append(static_cast<char const*>(piece), size);
    return 0;
}

// The script compiled once; empty when it does not compile.
std::string precompiled_script() {
    std::string chunk;
    lua_State* const lua = luaL_newstate();
    if (luaL_loadbufferx(lua, kScript, sizeof kScript - 1, "=bench", "t") != LUA_OK ||
        lua_dump(lua, &append_chunk, &chunk, 0) != 0) {
        chunk.clear();
    }
    lua_close(lua);
    return chunk;
}

void BM_FreshState(benchmark::State& state) {
    Value const variables = request_variables();
    std::string const chunk = precompiled_script();
    if (chunk.empty()) {
        state.SkipWithError("the script does not compile");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        lua_State* const lua = luaL_newstate();
        luaL_openlibs(lua);
        bool ran = luaL_loadbufferx(lua, chunk.data(), chunk.size(), "=bench", "b") == LUA_OK &&
                   lua_pcall(lua, 0, 1, 0) == LUA_OK && lua_istable(lua, -1);
        std::string body;
        int32_t status = 0;
        if (ran) {
            lua_getfield(lua, -1, "run");
            lua_newtable(lua);
            ConstObjectView const members = ConstValueRef(variables).get_object();
            for (auto it = members.begin(); it != members.end(); ++it) {
                ConstValueRef const value = *it;
                if (value.type() == ValueType::String) {
                    lua_pushstring(lua, value.get_string());
                } else {
                    lua_pushinteger(lua, value.get_int64());
                }
                lua_setfield(lua, -2, it.name());
            }
            ran = lua_pcall(lua, 1, 3, 0) == LUA_OK;
        }
        if (ran) {
            status = static_cast<int32_t>(lua_tointeger(lua, -3));
            for (;;) {
                lua_pushvalue(lua, -1);
                if (lua_pcall(lua, 0, 1, 0) != LUA_OK || lua_isnil(lua, -1)) break;
                size_t length = 0;
                char const* const piece = lua_tolstring(lua, -1, &length);
                body.append(piece, length);
                lua_pop(lua, 1);
            }
        }
        lua_close(lua);
        if (!ran || status != 200) {
            state.SkipWithError("the script did not run");
            break;
        }
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    if (bytes != 1024) state.SkipWithError("the body is not 1 KB");
}
BENCHMARK(BM_FreshState);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::run(
        argc, argv,
        {{"script request with a 1 KB body", "fresh luaL_newstate precompiled", "BM_Execute", "BM_FreshState"}});
}
