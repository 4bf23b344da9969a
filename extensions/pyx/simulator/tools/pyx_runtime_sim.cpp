// pyx_runtime_sim --description FILE --listen 127.0.0.1:PORT: a simulated message router with the devices and
// runtimes of a description, for the device extension's tests and demos. Prints "listening ADDRESS" and
// "control ADDRESS" once both ports listen (PORT 0 takes a free one); ends with status 0 on SIGTERM or SIGINT.
//
// pyx_runtime_sim --description FILE --write-vmc FILE --runtime NETID:PORT writes the VMC data file of one
// runtime (its symbol and data-type upload) and ends.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "sim_server.h"
#include "sim_upload.h"
#include "simulator.h"

namespace {

// Status 2 stands for a wrong command line, while failures during the work end with 1.
int usage() {
    std::fputs("Usage: pyx_runtime_sim --description FILE --listen 127.0.0.1:PORT|[::1]:PORT\n"
               "       pyx_runtime_sim --description FILE --write-vmc FILE --runtime NETID:PORT\n",
               stderr);
    return 2;
}

// Checks the runtime's address first, then builds the bytes, and opens the file last, so a bad
// address or an unknown runtime leaves an existing file untouched.
int write_vmc(PyxSim::Simulator& simulator, std::string const& file, std::string const& runtime_text) {
    std::size_t const colon = runtime_text.rfind(':');
    std::optional<PyxSim::NetId> const net_id =
        colon == std::string::npos ? std::nullopt : PyxSim::parse_net_id(runtime_text.substr(0, colon));
    char* end = nullptr;
    unsigned long const port =
        colon == std::string::npos ? 0 : std::strtoul(runtime_text.c_str() + colon + 1, &end, 10);
    // `end` stays null when there is no colon, and trailing text such as "851x" leaves it on the
    // 'x'. An empty port parses as 0 and is refused too. The upper limit keeps the later cast to
    // 16 bits exact: 70000 would otherwise become 4464.
    if (!net_id || end == nullptr || *end != 0 || port == 0 || port > 65535) {
        std::fprintf(stderr, "pyx_runtime_sim: --runtime takes NETID:PORT, not '%s'\n", runtime_text.c_str());
        return 2;
    }
    // The bytes are returned by value, so the device and runtime pointers are used inside the
    // callback alone and the file is written after it has ended.
    std::optional<std::vector<uint8_t>> const bytes =
        simulator.with_world([&](PyxSim::World& world) -> std::optional<std::vector<uint8_t>> {
            PyxSim::Device* const device = world.device(*net_id);
            PyxSim::Runtime* const runtime = device ? device->runtime(static_cast<uint16_t>(port)) : nullptr;
            if (runtime == nullptr) return std::nullopt;
            return PyxSim::vmc_file(*runtime);
        });
    if (!bytes) {
        std::fprintf(stderr, "pyx_runtime_sim: the description has no runtime %s\n", runtime_text.c_str());
        return 1;
    }
    std::FILE* const out = std::fopen(file.c_str(), "wb");
    // A short write counts as a failure, and the file is closed before the error is reported.
    if (out == nullptr || std::fwrite(bytes->data(), 1, bytes->size(), out) != bytes->size()) {
        if (out != nullptr) std::fclose(out);
        std::fprintf(stderr, "pyx_runtime_sim: cannot write %s\n", file.c_str());
        return 1;
    }
    // Buffered data may reach the file as late as fclose, so its result decides the status.
    return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string description;
    std::string listen;
    std::string vmc;
    std::string runtime;
    // An option given last, without a value, fails the bounds check and falls through to usage().
    // When an option is repeated, its last value counts.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--description") == 0 && i + 1 < argc) {
            description = argv[++i];
        } else if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            listen = argv[++i];
        } else if (std::strcmp(argv[i], "--write-vmc") == 0 && i + 1 < argc) {
            vmc = argv[++i];
        } else if (std::strcmp(argv[i], "--runtime") == 0 && i + 1 < argc) {
            runtime = argv[++i];
        } else {
            return usage();
        }
    }
    // Giving --listen selects the server even when the two VMC options are present.
    bool const writes_vmc = !vmc.empty() && !runtime.empty() && listen.empty();
    if (description.empty() || (listen.empty() && !writes_vmc)) return usage();

    std::string error;
    std::unique_ptr<PyxSim::Simulator> simulator = PyxSim::Simulator::from_file(description, error);
    if (!simulator) {
        std::fprintf(stderr, "pyx_runtime_sim: %s\n", error.c_str());
        return 1;
    }
    if (writes_vmc) return write_vmc(*simulator, vmc, runtime);
    boost::asio::io_context io;
    // Declared after the simulator and the io_context, so it is destroyed before them.
    PyxSim::SimulatorServer server(*simulator, io);
    std::optional<std::string> const router = server.listen(listen, error);
    // The control port listens on the router's host, on a free port.
    std::string const host = listen.substr(0, listen.rfind(':'));
    // Cutting at the last colon also works for "[::1]:8000", which gives "[::1]:0". If the router
    // could not listen, this step is skipped and `error` keeps the router's message.
    std::optional<std::string> const control = router ? server.listen_control(host + ":0", error) : std::nullopt;
    if (!router || !control) {
        std::fprintf(stderr, "pyx_runtime_sim: %s\n", error.c_str());
        return 1;
    }
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    // Stopping the context makes run() return, which leads to status 0. The signals are registered
    // before the addresses are printed, so a parent process may send SIGTERM as soon as it has
    // read them.
    signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
    std::printf("listening %s\ncontrol %s\n", router->c_str(), control->c_str());
    // Output to a pipe is normally buffered, and a parent waiting for the addresses would see
    // nothing while run() blocks.
    std::fflush(stdout);
    io.run();
    return 0;
}
