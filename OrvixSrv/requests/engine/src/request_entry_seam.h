#pragma once

// The three host operations of the request entry that the engine calls (`ExtHost::deliver_answer`,
// `ExtHost::notify_global_request_listeners` and the per-symbol flood check), each one call of the host.

#include <cstdint>
#include <memory>
#include <string>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "ext_host.h"
#include "request_data.h"

namespace OrvixSrv::RequestEntrySeam {

// Kind 1 answers every waiting connection, kind 2 only those an answer is due; true while a connection
// still wants the request's answers.
inline bool deliver_answer(ExtHost& host, Context const& context, std::shared_ptr<RequestData> const& request,
                           int kind) {
    return host.deliver_answer(context, request, kind);
}

// True when global request listeners were called.
inline bool notify_global_request_listeners(ExtHost& host, uint32_t request_hash, CommandGroup& group, Context& context,
                                            bool after) {
    return host.notify_global_request_listeners(request_hash, group, context, after);
}

// The flood check of one symbol of a client's read-write request.
inline ResultPair check_symbol_flood_protection(ExtHost& host, std::string const& client, std::string const& symbol) {
    return host.check_symbol_flood_protection(client, symbol);
}

}  // namespace OrvixSrv::RequestEntrySeam
