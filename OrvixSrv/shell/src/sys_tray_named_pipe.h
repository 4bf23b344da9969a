#pragma once

// The tray's command pipe and the shared server-state pipe. The start-up commit creates them and the host
// releases them when it stops; the pipes themselves come with the process shell.

namespace OrvixSrv {

class SysTrayNamedPipe {
public:
    SysTrayNamedPipe() = default;
    SysTrayNamedPipe(SysTrayNamedPipe const&) = delete;
    SysTrayNamedPipe& operator=(SysTrayNamedPipe const&) = delete;
};

}  // namespace OrvixSrv
