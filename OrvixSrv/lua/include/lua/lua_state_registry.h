#pragma once

// The process-wide registry of running Lua states. A Lua-facing function finds the runtime owner of its
// state here, and a cancel for a connection finds the script that runs for it. Entries hold shared
// references, so an owner stays alive while any thread still uses it.

#include <lua.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "OrvixSrvExt.h"

namespace OrvixLua {

class LuaHandler;

class LuaStateRegistry {
public:
    // Built on first use; lives until the process (or the module holding it) ends.
    static LuaStateRegistry& instance();

    LuaStateRegistry(LuaStateRegistry const&) = delete;
    LuaStateRegistry& operator=(LuaStateRegistry const&) = delete;

    // The owner of exactly that state, or none.
    std::shared_ptr<LuaHandler> find(lua_State* state);
    // The running owner of the socket when its session id is session_id and it was not cancelled yet; its
    // cancelled flag is set on the way out, so only one caller ever receives it.
    std::shared_ptr<LuaHandler> claim_for_cancel(uint32_t socket_id, std::string_view session_id);

    // Enters an owner under its state and its connection for the lifetime of the object.
    class Registration {
    public:
        Registration(lua_State* state, uint32_t socket_id, std::shared_ptr<LuaHandler> const& handler);
        ~Registration();
        Registration(Registration const&) = delete;
        Registration& operator=(Registration const&) = delete;

    private:
        lua_State* state_;
        uint32_t socket_id_;
    };

private:
    LuaStateRegistry() = default;

    std::mutex lock_;  // guards both maps; nothing is called out while it is held
    std::map<uint32_t, std::shared_ptr<LuaHandler>> by_socket_;
    std::map<lua_State*, std::shared_ptr<LuaHandler>> by_state_;
};

// Stops the script that runs for the context's connection and session; SUCCESS also when none runs.
OrvixSrv::ErrorValue cancel_running_script(OrvixSrv::Context const& context);

}  // namespace OrvixLua
