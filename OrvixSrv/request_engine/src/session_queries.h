#pragma once

// The server domain's questions about the caller's session and the commands that act on sessions: who the
// user is, whether a login is needed, what the user may do with a symbol, the server's state for the session,
// keeping the session alive, ending sessions and ending one of the connection's symbol subscriptions.

#include "request_engine/command_handler.h"

namespace OrvixSrv {

ErrorValue force_logout_command(CommandHandler& handler, Context const& context,
                                CommandHandlerRequestPtr const& request, Command& command);
ErrorValue get_current_user_command(CommandHandler& handler, Context const& context,
                                    CommandHandlerRequestPtr const& request, Command& command);
ErrorValue heartbeat_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                             Command& command);
ErrorValue is_auth_required_command(CommandHandler& handler, Context const& context,
                                    CommandHandlerRequestPtr const& request, Command& command);
ErrorValue get_symbol_access_command(CommandHandler& handler, Context const& context,
                                     CommandHandlerRequestPtr const& request, Command& command);
ErrorValue get_server_information_command(CommandHandler& handler, Context const& context,
                                          CommandHandlerRequestPtr const& request, Command& command);
ErrorValue unsubscribe_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                               Command& command);

// The listing of the server's domains: every domain the server configuration names, with its state, and the
// server's own. A guest that must log in sees only what the login page needs.
ErrorValue list_domains_command(CommandHandler& handler, Context const& context,
                                CommandHandlerRequestPtr const& request, Command& command);

}  // namespace OrvixSrv
