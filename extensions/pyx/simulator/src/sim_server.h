#pragma once

// The simulator over TCP: the router's port, where every connection is one port of a client, and the control
// port, which takes one JSON operation per line. Both listen on a loopback address only (the simulator asks
// nobody who they are) and run on one I/O context.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "simulator.h"

namespace PyxSim {

class SimulatorServer {
public:
    SimulatorServer(Simulator& simulator, boost::asio::io_context& io);
    ~SimulatorServer();

    // "127.0.0.1:PORT" or "[::1]:PORT" (0 for a free port); the bound address as the same text, or nullopt with
    // a text.
    std::optional<std::string> listen(std::string_view address, std::string& error);
    std::optional<std::string> listen_control(std::string_view address, std::string& error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace PyxSim
