#pragma once

// The server domain's user commands: adding, changing and removing a user (in its authentication extension
// and in the server configuration), the session user's own settings and password, the defaults of new users,
// and the listings of user groups and users.
//
// A user is named by its authentication domain and its name; its settings live under
// USERGROUPUSERS::<domain>::<name> of the server's "default" configuration.

#include "request_engine/command_handler.h"

namespace OrvixSrv {

ErrorValue add_or_change_user_command(CommandHandler& handler, Context const& context,
                                      CommandHandlerRequestPtr const& request, Command& command);
ErrorValue change_user_settings_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const& request, Command& command);
ErrorValue default_auth_extension_command(CommandHandler& handler, Context const& context,
                                          CommandHandlerRequestPtr const& request, Command& command);
ErrorValue default_user_group_command(CommandHandler& handler, Context const& context,
                                      CommandHandlerRequestPtr const& request, Command& command);
ErrorValue remove_user_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                               Command& command);
ErrorValue list_user_groups_command(CommandHandler& handler, Context const& context,
                                    CommandHandlerRequestPtr const& request, Command& command);
ErrorValue list_user_names_command(CommandHandler& handler, Context const& context,
                                   CommandHandlerRequestPtr const& request, Command& command);
ErrorValue list_users_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                              Command& command);

}  // namespace OrvixSrv
