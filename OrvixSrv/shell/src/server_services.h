#pragma once

// What the program hands the host for the parts of the server that lie above it: the request engine's
// command listener and the maker of the tray pipes. The file handler, which answers plain HTTP requests, the
// host makes itself.

#include "host/ext_host.h"

namespace OrvixSrv {

void install_server_services(ExtHost& host);

}  // namespace OrvixSrv
