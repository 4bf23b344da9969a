#pragma once

// What the listener-call machinery needs of the host: its state, its pool and its listeners. The host object
// implements it; tests give a small fake.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "config/listener.h"
#include "host/host_state.h"

namespace OrvixSrv {

class IListenerHost {
public:
    IListenerHost() = default;
    IListenerHost(IListenerHost const&) = delete;
    IListenerHost& operator=(IListenerHost const&) = delete;
    virtual ~IListenerHost() = default;

    virtual HostState host_state() const = 0;
    // The I/O context of the host pool, where pooled listener calls are posted.
    virtual std::shared_ptr<boost::asio::io_context> pool_context() const = 0;
    // Copies of the records of one type: for a null domain those of initialised domains and of no domain,
    // else those filed under that domain's listener key.
    virtual std::vector<Listener> get_listeners(ListenerType type, char const* domain) const = 0;
    // SHUTDOWNTIMEOUT: how long an unload or a shutdown call waits for the calls still inside a domain.
    virtual std::chrono::milliseconds shutdown_timeout() const = 0;
};

}  // namespace OrvixSrv
