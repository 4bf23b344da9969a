#pragma once

// The YAML text of one diagnostics message as the logger writes it to its diagnostics files: one item of a
// YAML sequence per message, with the connection a server socket or session message concerns.

#include <string>

#include "OrvixSrvExt.h"

namespace OrvixSrv::SqliteLogger {

// For a server ("OrvixSrv") message: "host: '<address>:<port>'" for a socket message (not
// "SOCKET_ERROR_OPEN"), "socket id: <id>" for a session message, each with its line feed; otherwise "".
std::string connection_context_line(ConstMessageView message);

// The record of a message event with its localized text (empty for none); every line ends with a line feed.
std::string yaml_record(ConstEventView event, std::string const& localized);

}  // namespace OrvixSrv::SqliteLogger
