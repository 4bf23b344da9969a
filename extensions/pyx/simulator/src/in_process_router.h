#pragma once

// The simulator as a router in the test's own process: attached to the client library with
// ZtPyxAttachRouter, it answers every port without sockets, and an answer later than a port's timeout counts
// as not come without anybody waiting for it.

#include <atomic>
#include <memory>

#include "ZtPyxRouterLink.h"
#include "simulator.h"

namespace PyxSim {

class InProcessRouter final : public ZtPyx::IRouterLink {
public:
    explicit InProcessRouter(Simulator& simulator) : simulator_(simulator) {}
    std::unique_ptr<ZtPyx::IRouterConnection> connect() override;
    // While false the router takes no connection, as a router that does not run.
    void set_accepting(bool accepting) { accepting_ = accepting; }

private:
    Simulator& simulator_;
    std::atomic<bool> accepting_{true};
};

}  // namespace PyxSim
