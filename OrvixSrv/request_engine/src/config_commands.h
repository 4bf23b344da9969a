#pragma once

// The server domain's configuration commands: the read of a whole configuration (named ones completed over
// "default" on request), its export through the domain's export listener and the import of one exported
// entry; the named configurations (listed, renamed, written, added to and taken out of the list); the
// removal of a value from a list entry; and the copy and rename of an entry, which below VIRTUALDIRECTORIES
// copies or moves the files of a virtual directory instead.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "request_engine/command_handler.h"

namespace OrvixSrv {

ErrorValue get_configuration_command(CommandHandler& handler, Context const& context,
                                     CommandHandlerRequestPtr const& request, Command& command);
ErrorValue export_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command);
ErrorValue import_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command);
ErrorValue list_configurations_command(CommandHandler& handler, Context const& context,
                                       CommandHandlerRequestPtr const& request, Command& command);
ErrorValue rename_configuration_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const& request, Command& command);
ErrorValue set_configuration_command(CommandHandler& handler, Context const& context,
                                     CommandHandlerRequestPtr const& request, Command& command);
ErrorValue add_to_configuration_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const& request, Command& command);
ErrorValue delete_configuration_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const& request, Command& command);
ErrorValue remove_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command);
ErrorValue remove_from_configuration_command(CommandHandler& handler, Context const& context,
                                             CommandHandlerRequestPtr const& request, Command& command);
ErrorValue rename_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command);
ErrorValue copy_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                        Command& command);

// The shared work of Rename (`copy` false) and Copy: the entry at "old" of the write value is written at
// "new" and, for a rename, removed at "old", in one transaction that the caller's write access must allow
// for both paths; below VIRTUALDIRECTORIES the files of a virtual directory are moved or copied instead.
ErrorValue copy_or_rename(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command, bool copy);

// Import with the symbol of an extension's own data import, to which an entry of exactly that symbol is
// handed over as it stands; none when `hand_over` is empty. The command uses the server's setting.
ErrorValue import_entry(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                        Command& command, std::string_view hand_over);

// The member's text when it is a String.
std::optional<std::string> string_member(ConstValueRef object, char const* name);
// The caller's request record, or `fallback` (which grants nothing) when the handler runs without one.
RequestData& request_record(CommandHandlerRequestPtr const& request, RequestData& fallback);

// How long Export waits for a domain's export listener: 30 s unless changed (tests wait less).
inline constexpr std::chrono::milliseconds kExportListenerLimit{30000};
std::chrono::milliseconds export_listener_limit();
void set_export_listener_limit(std::chrono::milliseconds limit);

}  // namespace OrvixSrv
