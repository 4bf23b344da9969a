#pragma once

// The server domain's commands on the caller's session and on the server process: the listing of the active
// sessions, the session's locale, the localization of a text, and the restart and shutdown of the server.

#include "request_engine/command_handler.h"

namespace OrvixSrv {

ErrorValue list_active_sessions_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const& request, Command& command);
ErrorValue set_locale_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                              Command& command);
ErrorValue localize_text_command(CommandHandler& handler, Context const& context,
                                 CommandHandlerRequestPtr const& request, Command& command);
ErrorValue restart_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                           Command& command);
ErrorValue shutdown_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                            Command& command);

}  // namespace OrvixSrv
