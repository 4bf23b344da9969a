#pragma once

// What the program hands the host for the parts of the server that lie above it: the request engine's
// command listener and the file host that answers plain HTTP requests.

#include "host/ext_host.h"

namespace OrvixSrv {

// The project's files are served from this folder of the working directory.
inline constexpr char kProjectDirectory[] = "project";
// CHUNKSIZE's default: the file host is made before the stored configuration is read.
inline constexpr int64_t kProjectChunkSize = 1048576;

void install_server_services(ExtHost& host);

}  // namespace OrvixSrv
