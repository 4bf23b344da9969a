#pragma once

// One port's connection to the message router: over TCP to the router that ZTPYX_ROUTER names, or to a router
// attached in the same process.

#include <cstdint>
#include <memory>
#include <string_view>

#include "ZtPyxRouterLink.h"
#include "pyx_wire/frames.h"

namespace ZtPyx {

enum class ExchangeOutcome {
    Answered,
    // No answer within the timeout; the connection stays usable and a late answer is dropped.
    TimedOut,
    // The router is gone or spoke something that is no frame; the connection is of no more use.
    Lost,
};

class RouterConnection {
public:
    virtual ~RouterConnection() = default;
    // Sends the request and waits at most `timeout_ms` for the reply of its invoke id.
    virtual ExchangeOutcome exchange(Wire::Request const& request, Wire::Reply& reply, uint32_t timeout_ms) = 0;
};

// A connection to "127.0.0.1:PORT" or "[::1]:PORT"; null for any other text or when nothing accepts it.
std::unique_ptr<RouterConnection> connect_tcp_router(std::string_view address);
// A connection through an attached in-process router; null when it takes none.
std::unique_ptr<RouterConnection> connect_linked_router(IRouterLink& link);

}  // namespace ZtPyx
