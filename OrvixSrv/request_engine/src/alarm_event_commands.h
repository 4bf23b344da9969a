#pragma once

// The server domain's commands that act on events: the confirmation of an alarm, and an event a client
// raises, with the side effects of the reload of a domain's language texts and of a project publish.

#include "request_engine/command_handler.h"

namespace OrvixSrv {

ErrorValue confirm_alarm_command(CommandHandler& handler, Context const& context,
                                 CommandHandlerRequestPtr const& request, Command& command);
ErrorValue create_event_command(CommandHandler& handler, Context const& context,
                                CommandHandlerRequestPtr const& request, Command& command);

}  // namespace OrvixSrv
