#include "lua/lua_state_registry.h"

#include <utility>

#include "lua/lua_handler.h"

namespace OrvixLua {

LuaStateRegistry& LuaStateRegistry::instance() {
    static LuaStateRegistry registry;
    return registry;
}

std::shared_ptr<LuaHandler> LuaStateRegistry::find(lua_State* state) {
    std::lock_guard<std::mutex> const hold(lock_);
    auto const it = by_state_.find(state);
    return it != by_state_.end() ? it->second : nullptr;
}

std::shared_ptr<LuaHandler> LuaStateRegistry::claim_for_cancel(uint32_t socket_id, std::string_view session_id) {
    std::lock_guard<std::mutex> const hold(lock_);
    auto const it = by_socket_.find(socket_id);
    if (it == by_socket_.end() || !it->second) return nullptr;
    LuaHandler& handler = *it->second;
    if (std::string_view(handler.context().session().id()) != session_id) return nullptr;
    if (!handler.mark_cancelled()) return nullptr;
    return it->second;
}

LuaStateRegistry::Registration::Registration(lua_State* state, uint32_t socket_id,
                                             std::shared_ptr<LuaHandler> const& handler)
    : state_(state), socket_id_(socket_id) {
    LuaStateRegistry& registry = instance();
    {
        std::lock_guard<std::mutex> const hold(registry.lock_);
        registry.by_state_[state] = handler;
    }
    std::shared_ptr<LuaHandler> replaced;
    {
        std::lock_guard<std::mutex> const hold(registry.lock_);
        std::swap(registry.by_socket_[socket_id], replaced);
        registry.by_socket_[socket_id] = handler;
    }
}

LuaStateRegistry::Registration::~Registration() {
    LuaStateRegistry& registry = instance();
    // The references leave the maps under the lock but are let go after it: the last one closes the
    // owner's state, whose finalizers may look the registry up again.
    std::shared_ptr<LuaHandler> by_state;
    std::shared_ptr<LuaHandler> by_socket;
    {
        std::lock_guard<std::mutex> const hold(registry.lock_);
        auto const it = registry.by_state_.find(state_);
        if (it != registry.by_state_.end()) {
            by_state = std::move(it->second);
            registry.by_state_.erase(it);
        }
    }
    {
        std::lock_guard<std::mutex> const hold(registry.lock_);
        auto const it = registry.by_socket_.find(socket_id_);
        // A later request of the same connection may have put its own owner there; that one stays.
        if (it != registry.by_socket_.end() && it->second && it->second->state() == state_) {
            by_socket = std::move(it->second);
            registry.by_socket_.erase(it);
        }
    }
}

OrvixSrv::ErrorValue cancel_running_script(OrvixSrv::Context const& context) {
    OrvixSrv::Session const& session = context.session();
    // Claiming sets the owner's flag; the state's own count hook sees it and raises "Canceled" in the
    // state's thread, so no other thread ever touches the running state.
    std::shared_ptr<LuaHandler> const handler =
        LuaStateRegistry::instance().claim_for_cancel(session.socket_id(), session.id());
    (void)handler;
    return OrvixSrv::ErrorValue::SUCCESS;
}

}  // namespace OrvixLua
