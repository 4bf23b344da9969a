// pyx_runtime_sim --description FILE --listen 127.0.0.1:PORT: a simulated message router with the devices and
// runtimes of a description, for the device extension's tests and demos. Prints "listening ADDRESS" and
// "control ADDRESS" once both ports listen (PORT 0 takes a free one); ends with status 0 on SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "sim_server.h"
#include "simulator.h"

namespace {

int usage() {
    std::fputs("Usage: pyx_runtime_sim --description FILE --listen 127.0.0.1:PORT|[::1]:PORT\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string description;
    std::string listen;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--description") == 0 && i + 1 < argc) {
            description = argv[++i];
        } else if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            listen = argv[++i];
        } else {
            return usage();
        }
    }
    if (description.empty() || listen.empty()) return usage();

    std::string error;
    std::unique_ptr<PyxSim::Simulator> simulator = PyxSim::Simulator::from_file(description, error);
    if (!simulator) {
        std::fprintf(stderr, "pyx_runtime_sim: %s\n", error.c_str());
        return 1;
    }
    boost::asio::io_context io;
    PyxSim::SimulatorServer server(*simulator, io);
    std::optional<std::string> const router = server.listen(listen, error);
    // The control port listens on the router's host, on a free port.
    std::string const host = listen.substr(0, listen.rfind(':'));
    std::optional<std::string> const control = router ? server.listen_control(host + ":0", error) : std::nullopt;
    if (!router || !control) {
        std::fprintf(stderr, "pyx_runtime_sim: %s\n", error.c_str());
        return 1;
    }
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
    std::printf("listening %s\ncontrol %s\n", router->c_str(), control->c_str());
    std::fflush(stdout);
    io.run();
    return 0;
}
