#pragma once

// The server domain's Login and Logout commands. A client's JSON request is logged in by its Login step before
// any command runs (the step marks its Login command answered); these rows serve the requests that come
// without that step, and the Logout of every request.

#include "request_engine/command_handler.h"

namespace OrvixSrv {

ErrorValue login_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                         Command& command);
ErrorValue logout_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command);

}  // namespace OrvixSrv
