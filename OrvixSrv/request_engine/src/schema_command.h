#pragma once

// The server domain's schema command: the schema of a configured symbol, of a member path below it, or of
// a definition of a schema namespace named by its reference, for a client that builds its views from them.

#include "request_engine/command_handler.h"

namespace OrvixSrv {

ErrorValue get_schema_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                              Command& command);

}  // namespace OrvixSrv
