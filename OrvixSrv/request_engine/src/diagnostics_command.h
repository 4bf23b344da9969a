#pragma once

// The server domain's Diagnostics command: a snapshot of the running server's counters and states for
// monitoring and support.

#include <chrono>

#include "OrvixSrv/Time.h"
#include "request_engine/command_handler.h"

namespace OrvixSrv {

ErrorValue diagnostics_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                               Command& command);

// The times the snapshot reports carry no fraction of a second: a time is cut back to its second, a
// duration to the seconds it has completed.
Timestamp whole_seconds(Timestamp time) noexcept;
Timespan whole_seconds(std::chrono::nanoseconds span) noexcept;

}  // namespace OrvixSrv
