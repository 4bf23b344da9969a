#pragma once

#include <memory>

#include "named_pipes.h"

namespace OrvixSrv {

class ExtHost;
class SysTrayNamedPipe;

// The pipes' view of the program's one host object.
std::shared_ptr<IPipeHost> make_ext_host_pipe_host(ExtHost& host);

// Makes the server's tray pipes over the host and starts them (the start-up commit's maker).
std::shared_ptr<SysTrayNamedPipe> start_server_tray_pipes(ExtHost& host);

}  // namespace OrvixSrv
