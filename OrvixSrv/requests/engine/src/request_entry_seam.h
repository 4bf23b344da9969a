#pragma once

// STAND-IN, to be replaced by the host's request entry: the three host operations the engine calls that the
// request entry builds (`ExtHost::deliver_answer`, `ExtHost::notify_global_request_listeners` and the
// per-symbol flood check). Until the host has them, these give their plain behaviour: the answer goes to
// every waiting connection of the registry entry, the global listeners are called without the tamper check,
// and no symbol is counted. Once the host has them, each body becomes one call of the host's operation.

#include <cstdint>
#include <memory>
#include <string>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "ext_host.h"
#include "listener_call.h"
#include "request_data.h"

namespace OrvixSrv::RequestEntrySeam {

// Kind 1 answers every waiting connection, kind 2 only those an answer is due; true while a connection
// still wants the request's answers.
inline bool deliver_answer(ExtHost& host, Context const& context, std::shared_ptr<RequestData> const& request,
                           int kind) {
    (void)context;
    if (host.is_stopping()) return false;
    std::optional<RequestEntry> const entry = host.sessions().snapshot_request(request->request_hash);
    if (!entry) return false;
    bool wanted = false;
    bool waiting = false;
    for (auto const& [socket, clients] : entry->clients) {
        for (auto const& [id, client] : clients) {
            if (!client.connection) continue;
            waiting = true;
            if (kind != 1 && !client.needs_answer) continue;
            std::shared_ptr<RequestData> const answer = entry->request ? entry->request : request;
            ErrorValue const sent = client.connection->send_answer(answer);
            if (client.needs_answer) host.sessions().clear_pending_answer(request->request_hash, socket, id);
            if (sent != ErrorValue::SUCCESS) {
                host.sessions().remove_connection(client.connection);
            } else {
                wanted = true;
            }
        }
    }
    return kind == 2 ? waiting : wanted;
}

// True when global request listeners were called.
inline bool notify_global_request_listeners(ExtHost& host, uint32_t request_hash, CommandGroup& group, Context& context,
                                            bool after) {
    std::vector<Listener> const listeners = host.get_listeners(ListenerType::GlobalRequest, nullptr);
    if (listeners.empty()) return false;
    for (Listener const& record : listeners) {
        auto const method = after ? &IOrvixSrvGlobalRequestListener::after_command_group
                                  : &IOrvixSrvGlobalRequestListener::before_command_group;
        gated_call(host, record, method, SyncRef<Context&>(context), SyncRef<uint32_t>(request_hash),
                   SyncRef<CommandGroup&>(group));
    }
    return true;
}

// The flood check of one symbol of a client's read-write request.
inline ResultPair check_symbol_flood_protection(ExtHost&, std::string const&, std::string const&) { return {}; }

}  // namespace OrvixSrv::RequestEntrySeam
