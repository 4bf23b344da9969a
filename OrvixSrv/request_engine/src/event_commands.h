#pragma once

// The server domain's event commands: the event list of the default event extension and the event
// subscriptions of the caller's connection.

#include "request_engine/command_handler.h"

namespace OrvixSrv {

ErrorValue list_events_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                               Command& command);
ErrorValue subscribe_events_command(CommandHandler& handler, Context const& context,
                                    CommandHandlerRequestPtr const& request, Command& command);
ErrorValue unsubscribe_events_command(CommandHandler& handler, Context const& context,
                                      CommandHandlerRequestPtr const& request, Command& command);
ErrorValue update_events_subscription_command(CommandHandler& handler, Context const& context,
                                              CommandHandlerRequestPtr const& request, Command& command);

}  // namespace OrvixSrv
