#pragma once

// The tray's channels to a server and the state pipes that the tray reads:
//
// - "OrvixTrayPipe" + the server's process id (`SysTrayCommandPipe`): the tray, or the service manager
//   stopping an instance, sends "Shutdown" or "Restart"; the server polls for it;
// - "OrvixSrvPipe" + the process id: a running server serves its state object (`SysTrayServerStatePipe`), the
//   service manager the port of its web interface (`SysTrayServiceStatePipe`). The tray finds them all with
//   `Pipe::read_all_messages(state pipe name)`.
//
// A running server makes one `SysTrayNamedPipe` when its start-up commit begins (not in a one-shot run) and
// starts the state pipe, then the command pipe; both run on the host pool and end when it stops.

#include <cstdint>
#include <memory>
#include <string>

#include "named_pipes.h"

namespace OrvixSrv {

class SysTrayCommandPipe final : public InputOutputPipe {
public:
    static constexpr char kShutdown[] = "Shutdown";
    static constexpr char kRestart[] = "Restart";

    SysTrayCommandPipe(std::shared_ptr<IPipeHost> host, std::shared_ptr<Threading> pool)
        : InputOutputPipe(std::move(host), kTrayPipeName, kProcessIdSuffix, std::move(pool)) {}

    // Whole texts only: "shutdown", "Shutdown " or "Restart\n" do nothing, and neither does anything while
    // the host no longer runs.
    void on_message(std::string const& text) override;
};

class SysTrayServerStatePipe final : public ReadOnlyPipe {
public:
    SysTrayServerStatePipe(std::shared_ptr<IPipeHost> host, std::shared_ptr<Threading> pool)
        : ReadOnlyPipe(std::move(host), kServerStatePipeName, kProcessIdSuffix, std::move(pool)) {}

    // The server-state object as JSON (the tray reads its "state": 1 is running); nothing once stopped.
    std::string message() override { return host().server_state_json(); }
};

class SysTrayServiceStatePipe final : public ReadOnlyPipe {
public:
    SysTrayServiceStatePipe(std::shared_ptr<IPipeHost> host, std::shared_ptr<Threading> pool,
                            uint16_t web_interface_port)
        : ReadOnlyPipe(std::move(host), kServerStatePipeName, kProcessIdSuffix, std::move(pool)),
          web_interface_port_(web_interface_port) {}

    // {"webInterfacePort":PORT}
    std::string message() override;

private:
    uint16_t const web_interface_port_;
};

// The pair of tray channels of one server process.
class SysTrayNamedPipe {
public:
    // Both pipes on the host pool.
    explicit SysTrayNamedPipe(std::shared_ptr<IPipeHost> const& host);
    SysTrayNamedPipe(SysTrayNamedPipe const&) = delete;
    SysTrayNamedPipe& operator=(SysTrayNamedPipe const&) = delete;

    // The state pipe first, so that a tray that can send already finds the server. False when the state
    // pipe could not be made (the command pipe is started all the same).
    bool start();

    SysTrayCommandPipe& command_pipe() noexcept { return *command_; }
    SysTrayServerStatePipe& state_pipe() noexcept { return *state_; }

private:
    std::shared_ptr<SysTrayCommandPipe> const command_;
    std::shared_ptr<SysTrayServerStatePipe> const state_;
};

}  // namespace OrvixSrv
