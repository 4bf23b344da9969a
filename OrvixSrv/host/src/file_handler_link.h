#pragma once

// The file handler's view of the host: the server configuration, the start-up flags, the session manager,
// the host pool, the schema store and the gated listener calls.

#include <memory>

#include "files/file_handler_host.h"

namespace OrvixSrv {

class ExtHost;

std::unique_ptr<IFileHandlerHost> make_file_handler_link(ExtHost& host);

}  // namespace OrvixSrv
